#include "GiplImageIO.h"

#include "pixel_data_checks.h"

#include <string>

namespace lamello {

void GiplImageIO::Read(void* buffer) {
  constexpr std::uintmax_t headerSize = 256;
  const std::string fileName = GetFileName();
  const std::uintmax_t promised = GetImageSizeInBytes();
  // The same rule the handler uses to decide that a file is compressed.
  if (fileName.size() > 3 && fileName.compare(fileName.size() - 3, 3, ".gz") == 0) {
    Inflated held = inflateFrom(fileName, 0, headerSize + promised);
    held.bytes = held.bytes > headerSize ? held.bytes - headerSize : 0;
    requireInflatedData(fileName, held, promised);
  } else {
    requirePixelData(fileName, bytesFrom(fileName, headerSize), promised);
  }
  itk::GiplImageIO::Read(buffer);
}

} // namespace lamello
