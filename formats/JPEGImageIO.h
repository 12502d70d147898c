#pragma once

#include "itkJPEGImageIO.h"

namespace lamello {

// libjpeg decodes a JPEG cut short or corrupt to the end, filling the rest
// with grey, and reports the loss only as a warning, which ITK 5.2 drops
// unseen. This one keeps libjpeg's data-loss warnings of the decode and
// refuses the slice when there was one; other warnings stay harmless.
class JPEGImageIO : public itk::JPEGImageIO {
public:
  itkTypeMacro(JPEGImageIO, itk::JPEGImageIO);
  void Read(void* buffer) override;
};

} // namespace lamello
