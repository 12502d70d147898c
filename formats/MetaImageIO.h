#pragma once

#include "itkMetaImageIO.h"

namespace lamello {

// MetaIO only warns "data not read completely" when element data runs
// short, and ITK 5.2 goes on with zeros where data is missing. This one
// refuses local, detached and compressed data that holds (or inflates to)
// less than the header promises. For compressed data MetaIO prints
// "Uncompress failed" at most and keeps what it inflated: this one refuses
// data that zlib finds damaged, its checksum included.
class MetaImageIO : public itk::MetaImageIO {
public:
  itkTypeMacro(MetaImageIO, itk::MetaImageIO);
  void Read(void* buffer) override;
};

} // namespace lamello
