#pragma once

#include "itkGDCMImageIO.h"

namespace lamello {

// GDCM reads a DICOM file whose Pixel Data element is cut short, keeps what
// is there and only warns "Incomplete Pixel Data" through its trace stream;
// ITK 5.2 goes on with zeros where data is missing. This one watches that
// stream while it reads and refuses the slice on that warning, and on the
// one for pixel data shorter than the image the header describes. GDCM's other
// warnings are benign on intact files and pass through untouched.
class GDCMImageIO : public itk::GDCMImageIO {
public:
  itkTypeMacro(GDCMImageIO, itk::GDCMImageIO);
  void Read(void* buffer) override;
};

} // namespace lamello
