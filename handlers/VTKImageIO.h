#pragma once

#include "handlers/mended_handler.h"
#include "handlers/raw_pixel_data.h"
#include "writing/slab_output.h"

#include "itkVTKImageIO.h"

namespace lamello {

// ITK 5.2 ignores the stream state after reading VTK point data, binary or
// ASCII: a file cut short reads as zeros where data is missing. This one
// refuses a file that holds fewer bytes (binary) or values (ASCII) after the
// header than the header promises. ASCII data that the handler reads
// through a stream also turns a token that is no number ("1OO") into zeros
// from there on, and casts a value its type cannot hold (999 as
// unsigned_char becomes 231): this one refuses both. The handler also reads
// the header again, switching the process's locale, to read binary data:
// this one reads binary scalars and colours straight from where they lie.
// Its streamed writer copies and swaps each slab and writes it at its
// offset; this one writes binary grey volumes slab by slab with the same
// header, as the other slab writers do, and so also as one of several
// processes.
class VTKImageIO : public SlabbedWriter<itk::VTKImageIO>, public RawPixelReader {
public:
  LAMELLO_MENDED_HANDLER(VTKImageIO, itk::VTKImageIO);
  void ReadImageInformation() override;
  void Read(void* buffer) override;

protected:
  bool writesSlabs() const override;
  std::unique_ptr<SlabFile> startVolume(const void* firstPlane) override;
  bool storesBigEndian() const override { return true; }
};

} // namespace lamello
