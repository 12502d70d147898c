#pragma once

#include "writing/slab_output.h"

#include "itkBioRadImageIO.h"

#include <memory>

namespace lamello {

// ITK 5.2's BioRad handler writes the volume whole. This one writes 8-bit
// volumes to .pic in slabs of whole planes, after the 76-byte header that
// the library's writer writes for the first plane alone, with the plane
// count and the file name set to the volume's: the same bytes as a
// whole-volume write.
class BioRadImageIO : public SlabbedWriter<itk::BioRadImageIO> {
public:
  itkTypeMacro(BioRadImageIO, itk::BioRadImageIO);

private:
  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;
};

} // namespace lamello
