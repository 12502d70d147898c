/*
 * Finds the extremes and NaN count of a pixel buffer, and merges and prints such ranges. rangeOf
 * selects the C++ type and has rangeOfValues scan the buffer once. Results of several slices
 * combine through with().
 */
#include "common/value_range.h"

#include "common/component_types.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <type_traits>

namespace lamello {
namespace {

// Two plain running extremes, which the compiler vectorises, where
// std::minmax_element compares and branches value by value. A NaN is never
// taken: floating-point extremes start from the infinities.
template <typename T> ValueRange rangeOfValues(const void* buffer, std::size_t count) {
  const T* values = static_cast<const T*>(buffer);
  // Returns 0 to 0 without NaN; values[0] below needs at least one value.
  if (count == 0) {
    return {};
  }
  constexpr bool floating = std::is_floating_point_v<T>;
  T lowest = floating ? std::numeric_limits<T>::infinity() : values[0];
  T highest = floating ? -std::numeric_limits<T>::infinity() : values[0];
  std::uint64_t nans = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Comparisons with NaN are false, so the running extreme stays: NaN, 3 gives a lowest of 3.
    lowest = values[i] < lowest ? values[i] : lowest;
    highest = values[i] > highest ? values[i] : highest;
    if constexpr (floating) {
      nans += values[i] != values[i] ? 1 : 0;
    }
  }
  return {static_cast<double>(lowest), static_cast<double>(highest), nans};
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

ValueRange ValueRange::with(const ValueRange& other) const {
  // An all-NaN range (+inf, -inf) leaves the other's extremes unchanged.
  return {std::min(lowest, other.lowest), std::max(highest, other.highest), nans + other.nans};
}

std::string ValueRange::seen() const {
  std::ostringstream text;
  // Fails when every value was NaN, leaving just "4 NaN"; otherwise "from 0 to 7, and 2 NaN".
  if (lowest <= highest) {
    text << "from " << lowest << " to " << highest << (nans > 0 ? ", and " : "");
  }
  if (nans > 0) {
    text << nans << " NaN";
  }
  return text.str();
}

} // namespace lamello
