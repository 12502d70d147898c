#pragma once

#include "itkBMPImageIO.h"

namespace lamello {

// ITK 5.2 reads BMP rows without checking the reads: a file cut short gives
// zeros where its rows are missing. This one refuses a file that does not
// hold the header's offset plus every padded row.
class BMPImageIO : public itk::BMPImageIO {
public:
  itkTypeMacro(BMPImageIO, itk::BMPImageIO);
  void Read(void* buffer) override;
};

} // namespace lamello
