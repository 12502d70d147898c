#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lamello {

// DICOM's little-endian 32-bit lengths, offsets and tags.
inline std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
         std::uint32_t(bytes[3]) << 24;
}

// One frame of DICOM RLE Lossless: a 64-byte header giving the number of
// segments and their offsets, then one PackBits segment per byte of each
// sample, the most significant byte first. Decodes `pixels` pixels of
// `samples` samples of `bytesPerSample` (1 or 2) bytes into `out`,
// interleaved and little-endian, as GDCM decodes them. False where the frame
// is not one this decoder knows (16-bit samples of colour pixels among
// them) or its segments do not fill the frame; `out` then holds no promised
// value.
bool decodeRleFrame(const std::uint8_t* frame, std::size_t length, std::size_t pixels,
                    unsigned samples, unsigned bytesPerSample, std::uint8_t* out);

// The image that a JPEG 2000 decode on this thread must hold, while the
// library's read decodes a slice on it.
struct Jpeg2000Watch {
  bool watching = false;
  unsigned width = 0;
  unsigned height = 0;
  std::optional<std::string> fault;
};

// This thread's watch, kept in the executable for the DICOM plugin: a
// plugin keeps no thread-local variable of its own (see handlers/CMakeLists).
Jpeg2000Watch& jpeg2000Watch();

// Clears the bits above the `bitsStored` low bits of 16-bit values (they may
// hold overlays), or for signed values extends the sign bit into them.
void keepStoredBits(std::uint16_t* values, std::size_t count, unsigned bitsStored, bool isSigned);

} // namespace lamello
