#pragma once

#include "writing/slab_output.h"

#include "itkNiftiImageIO.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lamello {

// Two faults of ITK 5.2's NIfTI handler:
// - it does not notice when the NIfTI library reads less data than the
//   header promises (.nii, .hdr/.img, gzipped or not): the rest reads as
//   zeros. This one asks the NIfTI library for the data file, its offset and
//   the volume size, and refuses a data file that holds (or inflates to)
//   less;
// - it writes the volume whole, and deflates .gz outputs on one thread. This
//   one writes 8-bit volumes to .nii, .hdr/.img and their .gz forms in slabs
//   of whole planes, the .gz forms deflated on every thread into one gzip
//   member. The header is the one the library's writer writes for the
//   volume's first plane alone, with its plane count set to the volume's:
//   the same bytes as a whole-volume write.
class NiftiImageIO : public SlabbedWriter<itk::NiftiImageIO> {
public:
  itkTypeMacro(NiftiImageIO, itk::NiftiImageIO);

  void Read(void* buffer) override;

private:
  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;
};

} // namespace lamello
