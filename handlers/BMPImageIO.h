#pragma once

#include "handlers/mended_handler.h"
#include "itkBMPImageIO.h"

#include <cstddef>
#include <cstdint>

namespace lamello {

// ITK 5.2 reads BMP rows without checking the reads: a file cut short gives
// zeros where its rows are missing. This one refuses a file that does not
// hold the header's offset plus every padded row. Its run-length decoder
// trusts the stream: runs and jumps past the image write past the buffer,
// and a stream cut short leaves rows unwritten. This one walks an RLE8 or
// RLE4 stream first and refuses it unless every run, literal and jump stays
// inside the image and the stream reaches its end-of-bitmap mark. Its RLE8
// decoder also writes the pixels of each row's padding, which ImageMagick
// encodes: into the next row, and past the image after the last; this one
// decodes RLE8 itself. And the library looks each pixel of an 8-bit
// palette image up through the palette on its own, a row at a time through
// the file stream: this one reads the rows at once and maps them through a
// table of what each of the 256 indices gives.
class BMPImageIO : public itk::BMPImageIO {
public:
  LAMELLO_MENDED_HANDLER(BMPImageIO, itk::BMPImageIO);
  void Read(void* buffer) override;

private:
  // Whether the whole image is asked for, of palette indices as this one
  // maps them.
  bool readsThroughPalette() const;
  // Maps rows of one index per pixel, `rowBytes` apart, into `buffer`.
  void mapThroughPalette(const std::uint8_t* rows, std::size_t rowBytes, bool bottomUp,
                         void* buffer) const;
};

} // namespace lamello
