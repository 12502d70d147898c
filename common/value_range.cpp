#include "common/value_range.h"

#include "common/component_types.h"

#include <algorithm>

namespace lamello {
namespace {

template <typename T> ValueRange rangeOfValues(const void* buffer, std::size_t count) {
  const T* values = static_cast<const T*>(buffer);
  if (count == 0) {
    return {};
  }
  const auto [lowest, highest] = std::minmax_element(values, values + count);
  return {static_cast<double>(*lowest), static_cast<double>(*highest)};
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
