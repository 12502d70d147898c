#pragma once

#include "slab_output.h"

#include "itkBioRadImageIO.h"

#include <memory>

namespace lamello {

// ITK 5.2's BioRad handler writes the volume whole. This one writes 8-bit
// volumes to .pic in slabs of whole planes, after the 76-byte header that
// the library's writer writes for the first plane alone, with the plane
// count and the file name set to the volume's: the same bytes as a
// whole-volume write.
class BioRadImageIO : public itk::BioRadImageIO {
public:
  itkTypeMacro(BioRadImageIO, itk::BioRadImageIO);
  bool CanStreamWrite() override;
  void Write(const void* buffer) override;

private:
  bool writesSlabs() const;
  // Writes the header and returns the file the planes follow in.
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane);

  SlabWriter slabs_;
};

} // namespace lamello
