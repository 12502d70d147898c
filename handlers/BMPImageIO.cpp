#include "handlers/BMPImageIO.h"

#include "common/refusals.h"
#include "handlers/pixel_data_checks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// Walks a run-length stream of `pixels` × `height` pixels (two per byte for
// RLE4) and says what is wrong with it, if anything: a run, a literal or a
// jump that leaves the image, or a stream that ends before its
// end-of-bitmap mark. Rows may run on to their padding: ImageMagick encodes
// the padding bytes of every row too. Given `indices`, of `pixels` ×
// `height`, it also decodes an RLE8 stream into them, one palette index per
// pixel, the rows in the file's order, the padding's pixels dropped; a
// pixel that no run sets keeps its index.
std::string walkRunLengths(const std::string& stream, std::uint64_t pixels, std::uint64_t height,
                           bool fourBits, std::vector<std::uint8_t>* indices = nullptr) {
  const std::uint64_t rowBytes = ((fourBits ? (pixels + 1) / 2 : pixels) + 3) / 4 * 4;
  const std::uint64_t width = fourBits ? 2 * rowBytes : rowBytes;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::size_t at = 0;
  const auto beyond = [&](std::uint64_t count) { return y >= height || count > width - x; };
  const auto set = [&](std::uint64_t column, unsigned char index) {
    if (indices != nullptr && column < pixels) {
      (*indices)[y * pixels + column] = index;
    }
  };
  while (at + 2 <= stream.size()) {
    const auto count = static_cast<unsigned char>(stream[at]);
    const auto value = static_cast<unsigned char>(stream[at + 1]);
    const std::size_t pair = at;
    at += 2;
    if (count > 0) {
      if (beyond(count)) {
        return "a run at byte " + std::to_string(pair) + " leaves the image";
      }
      for (std::size_t i = 0; i < count; ++i) {
        set(x + i, value);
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
      if (at + (bytes + 1) / 2 * 2 > stream.size()) {
        break;
      }
      for (std::size_t i = 0; i < value && !fourBits; ++i) {
        set(x + i, static_cast<unsigned char>(stream[at + i]));
      }
      at += (bytes + 1) / 2 * 2;
      x += value;
    }
  }
  return "its run-length data ends before the end-of-bitmap mark";
}

} // namespace

void BMPImageIO::Read(void* buffer) {
  // The handler keeps the data offset and bit depth to itself; both sit at
  // fixed places of the file header and the info header that follows it.
  unsigned char header[30] = {};
  std::ifstream in(GetFileName(), std::ios::binary);
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const std::uint32_t dataOffset = littleEndian(header + 10, 4);
  if (GetBMPCompression() == rle8 || GetBMPCompression() == rle4) {
    in.clear();
    in.seekg(dataOffset);
    const std::string stream{std::istreambuf_iterator<char>(in), {}};
    const bool fourBits = GetBMPCompression() == rle4;
    // The library's RLE8 decoder writes a row's padding pixels too: into
    // the next row, and past the end of the image after the last.
    const bool decodes = !fourBits && readsThroughPalette();
    std::vector<std::uint8_t> indices(decodes ? GetDimensions(0) * GetDimensions(1) : 0);
    const std::string fault = walkRunLengths(stream, GetDimensions(0), GetDimensions(1), fourBits,
                                             decodes ? &indices : nullptr);
    if (!fault.empty()) {
      refuseSlice(GetFileName(), "is damaged: " + fault);
    }
    if (decodes) {
      mapThroughPalette(indices.data(), GetDimensions(0), true, buffer);
      return;
    }
  }
  if (GetBMPCompression() == uncompressed || GetBMPCompression() == bitFields) {
    const bool os2Header = littleEndian(header + 14, 4) == 12;
    const std::uint32_t bitsPerPixel = littleEndian(header + (os2Header ? 24 : 28), 2);
    const std::uintmax_t rowBytes = (GetDimensions(0) * std::uintmax_t{bitsPerPixel} + 31) / 32 * 4;
    requirePixelData(GetFileName(), bytesFrom(GetFileName(), dataOffset),
                     rowBytes * GetDimensions(1));
    if (GetBMPCompression() == uncompressed && !os2Header && bitsPerPixel == 8 &&
        readsThroughPalette()) {
      std::vector<std::uint8_t> rows(rowBytes * GetDimensions(1));
      in.clear();
      in.seekg(dataOffset);
      in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
      if (in.gcount() != static_cast<std::streamsize>(rows.size())) {
        refuseSlice(GetFileName(), "is damaged: its pixel data ends before the image does");
      }
      // A positive height stores the rows from the bottom up.
      const bool bottomUp = static_cast<std::int32_t>(littleEndian(header + 22, 4)) > 0;
      mapThroughPalette(rows.data(), rowBytes, bottomUp, buffer);
      return;
    }
  }
  itk::BMPImageIO::Read(buffer);
}

bool BMPImageIO::readsThroughPalette() const {
  const std::size_t colours = GetColorPalette().size();
  return colours > 0 && colours <= 256 &&
         (GetNumberOfComponents() == 1 || GetNumberOfComponents() == 3) &&
         GetIORegion().GetNumberOfPixels() == GetDimensions(0) * GetDimensions(1);
}

void BMPImageIO::mapThroughPalette(const std::uint8_t* rows, std::size_t rowBytes, bool bottomUp,
                                   void* buffer) const {
  // What the library gives for each index: the index itself where it reads
  // the image as indices and a palette, or the palette's grey or colour,
  // black past the palette's end.
  const PaletteType& palette = GetColorPalette();
  std::array<std::array<std::uint8_t, 3>, 256> table{};
  for (unsigned i = 0; i < table.size(); ++i) {
    if (GetIsReadAsScalarPlusPalette()) {
      table[i][0] = static_cast<std::uint8_t>(i);
    } else if (i < palette.size()) {
      // The library keeps each entry's bytes as the file stores them, blue
      // first, under the names red to blue.
      table[i] = {palette[i].GetBlue(), palette[i].GetGreen(), palette[i].GetRed()};
    }
  }
  const std::size_t width = GetDimensions(0);
  const std::size_t height = GetDimensions(1);
  const unsigned components = GetNumberOfComponents();
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rows + rowBytes * (bottomUp ? height - 1 - y : y);
    for (std::size_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 3>& value = table[row[x]];
      std::copy(value.begin(), value.begin() + components, out);
      out += components;
    }
  }
}

} // namespace lamello
