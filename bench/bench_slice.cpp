/*
 * Computes a grey test slice from its side and number alone, pixel by pixel in row order, so the
 * same arguments give the same bytes.
 */
#include "bench_slice.h"

#include <cmath>
#include <cstdint>

namespace lamello::bench {

SliceImage::Pointer makeSlice(unsigned side, unsigned z) {
  const auto slice = SliceImage::New();
  slice->SetRegions(SliceImage::SizeType{{side, side}});
  slice->Allocate();
  std::uint32_t noise = 2463534242u ^ (z * 2654435761u);
  std::uint8_t* pixel = slice->GetBufferPointer();
  const double s = side;
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      // Xorshift steps carry one state through the whole slice, so the noise depends on the order
      // of the loops.
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const double u = x / s, v = y / s, w = z * 0.02;
      // Shading spans 30 to 150; with the disc's 70 and noise of -8 to 8, values stay within 22 to
      // 228.
      double value = 90 + 60 * std::sin(6.0 * u + w) * std::cos(4.0 * v - w);
      const double dx = u - 0.5 - 0.2 * std::sin(w), dy = v - 0.5;
      if (dx * dx + dy * dy < 0.08) {
        value += 70; // an object with a sharp edge
      }
      value += static_cast<int>(noise % 17) - 8;
      *pixel++ = static_cast<std::uint8_t>(std::fmin(255.0, std::fmax(0.0, value)));
    }
  }
  return slice;
}

} // namespace lamello::bench
