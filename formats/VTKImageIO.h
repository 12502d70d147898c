#pragma once

#include "itkVTKImageIO.h"

namespace lamello {

// ITK 5.2 ignores the stream state after reading VTK point data, binary or
// ASCII: a file cut short reads as zeros where data is missing. This one
// refuses a file that holds fewer bytes (binary) or values (ASCII) after the
// header than the header promises.
class VTKImageIO : public itk::VTKImageIO {
public:
  itkTypeMacro(VTKImageIO, itk::VTKImageIO);
  void Read(void* buffer) override;
};

} // namespace lamello
