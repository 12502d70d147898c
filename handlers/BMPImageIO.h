#pragma once

#include "itkBMPImageIO.h"

namespace lamello {

// ITK 5.2 reads BMP rows without checking the reads: a file cut short gives
// zeros where its rows are missing. This one refuses a file that does not
// hold the header's offset plus every padded row. Its run-length decoder
// trusts the stream: runs and jumps past the image write past the buffer,
// and a stream cut short leaves rows unwritten. This one walks an RLE8 or
// RLE4 stream first and refuses it unless every run, literal and jump stays
// inside the image and the stream reaches its end-of-bitmap mark.
class BMPImageIO : public itk::BMPImageIO {
public:
  itkTypeMacro(BMPImageIO, itk::BMPImageIO);
  void Read(void* buffer) override;
};

} // namespace lamello
