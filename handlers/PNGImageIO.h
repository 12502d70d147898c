#pragma once

#include "itkPNGImageIO.h"

namespace lamello {

// libpng aborts the process on a PNG cut short before its image data, or
// whose chunks before it are malformed: ITK 5.2's header read leaves it no
// way back (a cut inside the data is reported as the library's error). This
// one walks the file's chunks up to the first image data first, and refuses
// a file that does not hold them whole, then reads them with libpng under
// an error handler of its own and refuses the file with libpng's words.
class PNGImageIO : public itk::PNGImageIO {
public:
  itkTypeMacro(PNGImageIO, itk::PNGImageIO);
  void ReadImageInformation() override;
};

} // namespace lamello
