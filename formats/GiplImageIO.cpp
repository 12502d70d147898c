#include "GiplImageIO.h"

#include "pixel_data_checks.h"

#include <string>

namespace lamello {

void GiplImageIO::Read(void* buffer) {
  constexpr std::uintmax_t headerSize = 256;
  const std::string fileName = GetFileName();
  // The same rule the handler uses to decide that a file is compressed.
  const bool gzipped = fileName.size() > 3 && fileName.compare(fileName.size() - 3, 3, ".gz") == 0;
  requireDataAfter(fileName, headerSize, GetImageSizeInBytes(), gzipped);
  itk::GiplImageIO::Read(buffer);
}

} // namespace lamello
