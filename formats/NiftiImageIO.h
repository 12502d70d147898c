#pragma once

#include "itkNiftiImageIO.h"

namespace lamello {

// ITK 5.2 does not notice when the NIfTI library reads less data than the
// header promises (.nii, .hdr/.img, gzipped or not): the rest reads as zeros.
// This one asks the NIfTI library for the data file, its offset and the
// volume size, and refuses a data file that holds (or inflates to) less.
class NiftiImageIO : public itk::NiftiImageIO {
public:
  itkTypeMacro(NiftiImageIO, itk::NiftiImageIO);
  void Read(void* buffer) override;
};

} // namespace lamello
