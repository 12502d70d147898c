/*
 * Decodes RLE frames, tidies the unused high bits of 16-bit pixels and hands out a per-thread JPEG
 * 2000 watch. decodeRleFrame checks the header and offset table, then has unpackSegment spread
 * each segment over its own byte position in the interleaved output. The public functions do not
 * call one another, and the watch is the only state kept between calls.
 */
#include "handlers/dicom_pixel_data.h"

#include <cstring>

namespace lamello {
namespace {

// Unpacks one PackBits segment into every `stride`-th byte of `out` until
// `count` bytes are out; the bytes of the segment after that are padding.
bool unpackSegment(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out,
                   std::size_t count, std::size_t stride) {
  std::size_t done = 0;
  while (done < count) {
    if (in == end) {
      return false;
    }
    const auto control = static_cast<std::int8_t>(*in++);
    if (control >= 0) {
      const std::size_t run = std::size_t(control) + 1;
      // A run that would pass `count` fails the segment instead of being cut, so nothing is
      // written past the output.
      if (run > count - done || run > std::size_t(end - in)) {
        return false;
      }
      for (std::size_t i = 0; i < run; ++i) {
        out[(done + i) * stride] = in[i];
      }
      in += run;
      done += run;
    } else if (control != -128) {
      // Unsigned wraparound gives the repeat length: a control of -3 yields 4 copies of the next
      // byte. A control of -128 matches neither branch and is skipped.
      const std::size_t run = 1 - std::size_t(control);
      if (run > count - done || in == end) {
        return false;
      }
      const std::uint8_t value = *in++;
      if (stride == 1) {
        std::memset(out + done, value, run);
      } else {
        for (std::size_t i = 0; i < run; ++i) {
          out[(done + i) * stride] = value;
        }
      }
      done += run;
    }
  }
  return true;
}

} // namespace

bool decodeRleFrame(const std::uint8_t* frame, std::size_t length, std::size_t pixels,
                    unsigned samples, unsigned bytesPerSample, std::uint8_t* out) {
  constexpr std::size_t headerBytes = 64;
  const unsigned segments = samples * bytesPerSample;
  // GDCM lays 16-bit RGB out in an order of its own.
  if (length < headerBytes || segments == 0 || segments > 15 || bytesPerSample > 2 ||
      (samples > 1 && bytesPerSample > 1) || littleEndian32(frame) != segments ||
      littleEndian32(frame + 4) != headerBytes) {
    return false;
  }
  const std::size_t stride = segments;
  for (unsigned s = 0; s < segments; ++s) {
    const std::size_t begin = littleEndian32(frame + 4 + 4 * s);
    // A segment ends where the next begins, the last one at the frame's end. The limit of 15
    // segments keeps these reads inside the header.
    const std::size_t end = s + 1 < segments ? littleEndian32(frame + 8 + 4 * s) : length;
    if (begin < headerBytes || begin > end || end > length) {
      return false;
    }
    // Segment s holds byte s % bytesPerSample of sample s / bytesPerSample,
    // counting from the most significant byte.
    const unsigned sample = s / bytesPerSample;
    // With 16-bit samples, segment 0 lands on byte 1 and segment 1 on byte 0.
    const unsigned byte = bytesPerSample - 1 - s % bytesPerSample;
    if (!unpackSegment(frame + begin, frame + end, out + sample * bytesPerSample + byte, pixels,
                       stride)) {
      return false;
    }
  }
  return true;
}

// `bitsStored` must lie in 1 to 16 for the shifts to be valid. With 12 signed bits the mask is
// 0x0fff and the sign bit 0x0800, so 0x0801 becomes 0xf801, which is -2047.
void keepStoredBits(std::uint16_t* values, std::size_t count, unsigned bitsStored, bool isSigned) {
  const auto mask = static_cast<std::uint16_t>(0xffffu >> (16 - bitsStored));
  if (isSigned) {
    const auto sign = static_cast<std::uint16_t>(1u << (bitsStored - 1));
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<std::uint16_t>(values[i] & mask);
      values[i] = value & sign ? static_cast<std::uint16_t>(value | ~mask) : value;
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      values[i] &= mask;
    }
  }
}

Jpeg2000Watch& jpeg2000Watch() {
  thread_local Jpeg2000Watch watch;
  return watch;
}

} // namespace lamello
