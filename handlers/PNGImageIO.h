#pragma once

#include "handlers/mended_handler.h"
#include "itkPNGImageIO.h"

namespace lamello {

// libpng aborts the process on a PNG cut short before its image data, or
// whose chunks before it are malformed: ITK 5.2's reads leave it no way
// back, and each opens the file again, after the last look at it. This one
// walks the file's chunks up to the first image data first and refuses a
// file that does not hold them whole; then it reads the header, and later
// decodes the image, each from one opening of the file, in ITK's way (the
// same transformations, fields and pixels), under an error handler of its
// own: a fault is refused in libpng's words, and an image that is no longer
// the one its header described as changed.
class PNGImageIO : public itk::PNGImageIO {
public:
  LAMELLO_MENDED_HANDLER(PNGImageIO, itk::PNGImageIO);
  void ReadImageInformation() override;
  void Read(void* buffer) override;
};

} // namespace lamello
