#pragma once

#include "common/value_map.h"

#include "itkImage.h"
#include "itkUnaryFunctorImageFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lamello {

// What a slice value (as the library converts it to double) becomes in a
// volume of TPixel under a shift or a window. Integer types take the nearest
// value, clamped to the type; a window spans an integer type's whole range
// and 0 to 1 of a floating-point one.
template <typename TPixel> TPixel mappedValue(const ValueMap& map, double value) {
  using Limits = std::numeric_limits<TPixel>;
  constexpr bool integer = Limits::is_integer;
  if (std::isnan(value)) {
    return integer ? Limits::lowest() : Limits::quiet_NaN();
  }
  double low = Limits::lowest();
  double high = Limits::max();
  if (map.kind == ValueMap::Kind::shift) {
    value = std::floor(std::ldexp(value, -static_cast<int>(map.bits)));
  } else {
    low = integer ? low : 0.0;
    high = integer ? high : 1.0;
    // A series of one value takes the low end.
    const double fraction = map.high > map.low ? (value - map.low) / (map.high - map.low) : 0.0;
    value = low + fraction * (high - low);
    value = integer ? std::round(value) : value;
  }
  return static_cast<TPixel>(std::clamp(value, low, high));
}

template <typename TPixel> struct ValueMapping {
  ValueMap map;
  TPixel operator()(double value) const { return mappedValue<TPixel>(map, value); }
  bool operator==(const ValueMapping& other) const {
    return map.kind == other.map.kind && map.bits == other.map.bits && map.low == other.map.low &&
           map.high == other.map.high;
  }
  bool operator!=(const ValueMapping& other) const { return !(*this == other); }
};

// The pipeline step that maps a volume read as double into TPixel.
template <typename TPixel>
using ValueMappingFilter =
    itk::UnaryFunctorImageFilter<itk::Image<double, 3>, itk::Image<TPixel, 3>,
                                 ValueMapping<TPixel>>;

} // namespace lamello
