#pragma once

#include "itkCommonEnums.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lamello {

// The lowest and highest value that a slice's pixels hold, component by
// component, before the library casts them to the volume's type, and how
// many are NaN, which no integer type holds. Where every value is NaN, the
// lowest is +inf and the highest -inf.
struct ValueRange {
  double lowest = 0;
  double highest = 0;
  std::uint64_t nans = 0;
  bool fitsIn(double low, double high) const {
    return nans == 0 && lowest >= low && highest <= high;
  }
  // Both slices' values.
  ValueRange with(const ValueRange& other) const;
  // "from L to H", with the NaN counted apart.
  std::string seen() const;
};

// The range of `count` components of `type` at `buffer`; none for unsigned
// 8-bit components, which always fit, and for types the cast does not take.
std::optional<ValueRange> rangeOf(const void* buffer, itk::IOComponentEnum type, std::size_t count);

// A handler that keeps the range of the last pixels it read.
class KeepsValueRange {
public:
  const std::optional<ValueRange>& lastRange() const { return lastRange_; }

protected:
  ~KeepsValueRange() = default;
  std::optional<ValueRange> lastRange_;
};

} // namespace lamello
