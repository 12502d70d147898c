#include "handlers/BMPImageIO.h"

#include "common/refusals.h"
#include "handlers/pixel_data_checks.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace lamello {
namespace {

std::uint32_t littleEndian(const unsigned char* bytes, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

constexpr long uncompressed = 0;
constexpr long rle8 = 1;
constexpr long rle4 = 2;
constexpr long bitFields = 3;

// Walks a run-length stream of `width` × `height` pixels (two per byte for
// RLE4) and says what is wrong with it, if anything: a run, a literal or a
// jump that leaves the image, or a stream that ends before its
// end-of-bitmap mark. Rows may run on to their padding: ImageMagick encodes
// the padding bytes of every row too.
std::string faultOfRunLengths(const std::string& stream, std::uint64_t pixels, std::uint64_t height,
                              bool fourBits) {
  const std::uint64_t rowBytes = ((fourBits ? (pixels + 1) / 2 : pixels) + 3) / 4 * 4;
  const std::uint64_t width = fourBits ? 2 * rowBytes : rowBytes;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::size_t at = 0;
  const auto beyond = [&](std::uint64_t count) { return y >= height || count > width - x; };
  while (at + 2 <= stream.size()) {
    const auto count = static_cast<unsigned char>(stream[at]);
    const auto value = static_cast<unsigned char>(stream[at + 1]);
    const std::size_t pair = at;
    at += 2;
    if (count > 0) {
      if (beyond(count)) {
        return "a run at byte " + std::to_string(pair) + " leaves the image";
      }
      x += count;
    } else if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      return "";
    } else if (value == 2) {
      if (at + 2 > stream.size()) {
        break;
      }
      const auto dx = static_cast<unsigned char>(stream[at]);
      const auto dy = static_cast<unsigned char>(stream[at + 1]);
      at += 2;
      if (dx > width - x || (y + dy >= height && (dy > 0 || dx > 0))) {
        return "a jump at byte " + std::to_string(pair) + " leaves the image";
      }
      x += dx;
      y += dy;
    } else {
      // Literal pixels, padded to a whole number of 16-bit words.
      const std::size_t bytes = fourBits ? (value + 1u) / 2 : value;
      if (beyond(value)) {
        return "literal pixels at byte " + std::to_string(pair) + " leave the image";
      }
      at += (bytes + 1) / 2 * 2;
      if (at > stream.size()) {
        break;
      }
      x += value;
    }
  }
  return "its run-length data ends before the end-of-bitmap mark";
}

} // namespace

void BMPImageIO::Read(void* buffer) {
  if (GetBMPCompression() == rle8 || GetBMPCompression() == rle4) {
    unsigned char header[14] = {};
    std::ifstream in(GetFileName(), std::ios::binary);
    in.read(reinterpret_cast<char*>(header), sizeof header);
    in.seekg(littleEndian(header + 10, 4));
    const std::string stream{std::istreambuf_iterator<char>(in), {}};
    const std::string fault =
        faultOfRunLengths(stream, GetDimensions(0), GetDimensions(1), GetBMPCompression() == rle4);
    if (!fault.empty()) {
      refuseSlice(GetFileName(), "is damaged: " + fault);
    }
  }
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
