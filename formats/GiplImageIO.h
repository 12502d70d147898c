#pragma once

#include "itkGiplImageIO.h"

namespace lamello {

// ITK 5.2 drops the result of its GIPL data read: a file cut short reads as
// zeros where data is missing. This one refuses a file whose data, after the
// 256-byte header (inflated, for .gz), is shorter than the header promises.
class GiplImageIO : public itk::GiplImageIO {
public:
  itkTypeMacro(GiplImageIO, itk::GiplImageIO);
  void Read(void* buffer) override;
};

} // namespace lamello
