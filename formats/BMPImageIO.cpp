#include "BMPImageIO.h"

#include "pixel_data_checks.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace lamello {
namespace {

std::uint32_t littleEndian(const unsigned char* bytes, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

} // namespace

void BMPImageIO::Read(void* buffer) {
  // Run-length encoded rows have no fixed size; the codec checks those itself.
  constexpr long uncompressed = 0;
  constexpr long bitFields = 3;
  if (GetBMPCompression() == uncompressed || GetBMPCompression() == bitFields) {
    // The handler keeps the data offset and bit depth to itself; both sit at
    // fixed places of the file header and the info header that follows it.
    unsigned char header[30] = {};
    std::ifstream(GetFileName(), std::ios::binary).read(reinterpret_cast<char*>(header), 30);
    const std::uint32_t dataOffset = littleEndian(header + 10, 4);
    const bool os2Header = littleEndian(header + 14, 4) == 12;
    const std::uint32_t bitsPerPixel = littleEndian(header + (os2Header ? 24 : 28), 2);
    const std::uintmax_t rowBytes = (GetDimensions(0) * std::uintmax_t{bitsPerPixel} + 31) / 32 * 4;
    requirePixelData(GetFileName(), bytesFrom(GetFileName(), dataOffset),
                     rowBytes * GetDimensions(1));
  }
  itk::BMPImageIO::Read(buffer);
}

} // namespace lamello
