#pragma once

#include "itkImage.h"

#include <cstdint>

namespace lamello::bench {

using SliceImage = itk::Image<std::uint8_t, 2>;

// A deterministic photo-like 8-bit slice, number `z` of a series: smooth
// shading, an object with a sharp edge that moves from slice to slice, and
// fine noise, so that codecs work as they do on real images.
SliceImage::Pointer makeSlice(unsigned side, unsigned z);

} // namespace lamello::bench
