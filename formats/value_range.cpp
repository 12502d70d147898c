/*
 * Finds the lowest and highest of count values in a buffer by picking the C++ type that matches
 * ITK's component type. An empty buffer gives a default ValueRange, while a type without a case
 * gives nullopt.
 */
#include "value_range.h"

#include <algorithm>
#include <cstdint>

namespace lamello {
namespace {

template <typename T> ValueRange rangeOfValues(const void* buffer, std::size_t count) {
  const T* values = static_cast<const T*>(buffer);
  if (count == 0) {
    return {};
  }
  const auto [lowest, highest] = std::minmax_element(values, values + count);
  // 64-bit integers beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992.
  return {static_cast<double>(*lowest), static_cast<double>(*highest)};
}

} // namespace

std::optional<ValueRange> rangeOf(const void* buffer, itk::IOComponentEnum type,
                                  std::size_t count) {
  using Type = itk::IOComponentEnum;
  switch (type) {
  case Type::CHAR:
    // Plain char is unsigned on some platforms, so the sign is spelled out.
    return rangeOfValues<signed char>(buffer, count);
  case Type::USHORT:
    return rangeOfValues<std::uint16_t>(buffer, count);
  case Type::SHORT:
    return rangeOfValues<std::int16_t>(buffer, count);
  case Type::UINT:
    return rangeOfValues<std::uint32_t>(buffer, count);
  case Type::INT:
    return rangeOfValues<std::int32_t>(buffer, count);
  case Type::ULONG:
    return rangeOfValues<unsigned long>(buffer, count);
  case Type::LONG:
    return rangeOfValues<long>(buffer, count);
  case Type::ULONGLONG:
    return rangeOfValues<unsigned long long>(buffer, count);
  case Type::LONGLONG:
    return rangeOfValues<long long>(buffer, count);
  case Type::FLOAT:
    return rangeOfValues<float>(buffer, count);
  case Type::DOUBLE:
    return rangeOfValues<double>(buffer, count);
  default:
    // Unsigned 8-bit data ends here too, having no case above.
    return std::nullopt;
  }
}

} // namespace lamello
