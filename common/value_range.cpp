#include "common/value_range.h"

#include "common/component_types.h"

namespace lamello {
namespace {

// Two plain running extremes, which the compiler vectorises, where
// std::minmax_element compares and branches value by value. As there, a NaN
// after the first value is never taken.
template <typename T> ValueRange rangeOfValues(const void* buffer, std::size_t count) {
  const T* values = static_cast<const T*>(buffer);
  if (count == 0) {
    return {};
  }
  T lowest = values[0];
  T highest = values[0];
  for (std::size_t i = 1; i < count; ++i) {
    lowest = values[i] < lowest ? values[i] : lowest;
    highest = values[i] > highest ? values[i] : highest;
  }
  return {static_cast<double>(lowest), static_cast<double>(highest)};
}

} // namespace

std::optional<ValueRange> rangeOf(const void* buffer, itk::IOComponentEnum type,
                                  std::size_t count) {
  if (type == itk::IOComponentEnum::UCHAR) {
    return std::nullopt;
  }
  return visitComponentType(
      type, [&](auto component) { return rangeOfValues<decltype(component)>(buffer, count); });
}

} // namespace lamello
