#pragma once

#include "handlers/mended_handler.h"
#include "itkJPEGImageIO.h"

namespace lamello {

// Faults of ITK 5.2's JPEG handler:
// - libjpeg decodes a JPEG cut short or corrupt to the end, filling the rest
//   with grey, and reports the loss only as a warning, which ITK drops
//   unseen (and prints the first warning to standard output);
// - on a JPEG whose header is cut short, its CanReadFile frees memory it
//   never allocated, which crashes or corrupts the heap. This one reads the
//   header with an error manager of its own first and declines a file whose
//   header libjpeg cannot read, as the handler means to;
// - its Read jumps through a clobbered pointer on some JPEGs cut inside the
//   scan, and opens the file again, after the last look at it.
// This one's Read takes the file's bytes in one read, refuses them unless an
// end-of-image marker follows the first scan, as in every whole JPEG, and
// decodes those bytes under an error manager of its own, refusing the slice
// on libjpeg's error or data-loss warning, or where the image is no longer
// the one its header described.
class JPEGImageIO : public itk::JPEGImageIO {
public:
  LAMELLO_MENDED_HANDLER(JPEGImageIO, itk::JPEGImageIO);
  bool CanReadFile(const char* fileName) override;
  void Read(void* buffer) override;
};

} // namespace lamello
