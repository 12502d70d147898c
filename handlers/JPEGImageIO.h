#pragma once

#include "itkJPEGImageIO.h"

namespace lamello {

// Two faults of ITK 5.2's JPEG handler:
// - libjpeg decodes a JPEG cut short or corrupt to the end, filling the rest
//   with grey, and reports the loss only as a warning, which ITK drops
//   unseen. This one keeps libjpeg's data-loss warnings of the decode and
//   refuses the slice when there was one; other warnings stay harmless;
// - on a JPEG whose header is cut short, its CanReadFile frees memory it
//   never allocated, which crashes or corrupts the heap. This one reads the
//   header with an error manager of its own first and declines a file whose
//   header libjpeg cannot read, as the handler means to;
// - its Read jumps through a clobbered pointer on some JPEGs cut inside the
//   scan. This one refuses, before decoding, a file that has no end-of-image
//   marker after its first scan, as every whole JPEG has.
class JPEGImageIO : public itk::JPEGImageIO {
public:
  itkTypeMacro(JPEGImageIO, itk::JPEGImageIO);
  bool CanReadFile(const char* fileName) override;
  void Read(void* buffer) override;
};

} // namespace lamello
