#pragma once

#include "handlers/mended_handler.h"
#include "handlers/raw_pixel_data.h"
#include "writing/slab_output.h"

#include "itkNrrdImageIO.h"

#include <cstdint>
#include <memory>

namespace lamello {

// ITK 5.2's NRRD handler writes the volume whole. This one writes raw grey
// volumes to .nrrd, and to .nhdr with its .raw, in slabs of whole planes,
// so that memory stays flat. The header is the one teem writes through the
// library's handler for the volume's first plane alone, with the plane
// count set to the volume's (and, for .nhdr, the data file named as the
// output's): the same bytes as a whole-volume write.
// It also reads the header again, through teem's process-wide state, to read
// the pixels: this one reads the raw data of a .nrrd straight from where it
// lies.
class NrrdImageIO : public SlabbedWriter<itk::NrrdImageIO>, public RawPixelReader {
public:
  LAMELLO_MENDED_HANDLER(NrrdImageIO, itk::NrrdImageIO);
  void ReadImageInformation() override;
  void Read(void* buffer) override;

private:
  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;
};

} // namespace lamello
