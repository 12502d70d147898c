#pragma once

#include "handlers/mended_handler.h"
#include "writing/slab_output.h"

#include "itkBioRadImageIO.h"

#include <memory>

namespace lamello {

// ITK 5.2's BioRad handler reads the 76-byte header of a file cut inside
// it into memory it never fills (the spacing read from there may not even
// be a number): this one refuses such a file. It writes the volume whole:
// this one writes grey volumes to .pic in slabs of whole planes, after the
// header that the library's writer writes for the first plane alone, with
// the plane count and the file name set to the volume's: the same bytes as
// a whole-volume write.
class BioRadImageIO : public SlabbedWriter<itk::BioRadImageIO> {
public:
  LAMELLO_MENDED_HANDLER(BioRadImageIO, itk::BioRadImageIO);

  void ReadImageInformation() override;

private:
  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;
};

} // namespace lamello
