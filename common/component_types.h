#pragma once

#include "itkCommonEnums.h"

#include <cstdint>
#include <optional>

namespace lamello {

// Calls `visit` with a value of the C++ type that holds components of
// `type`, and returns what it returns; none for a type without one (complex
// and unknown components).
template <typename Visit>
auto visitComponentType(itk::IOComponentEnum type, Visit&& visit)
    -> std::optional<decltype(visit(std::uint8_t{}))> {
  using Type = itk::IOComponentEnum;
  switch (type) {
  case Type::UCHAR:
    return visit(std::uint8_t{});
  case Type::CHAR:
    return visit(std::int8_t{});
  case Type::USHORT:
    return visit(std::uint16_t{});
  case Type::SHORT:
    return visit(std::int16_t{});
  case Type::UINT:
    return visit(std::uint32_t{});
  case Type::INT:
    return visit(std::int32_t{});
  case Type::ULONG:
    return visit(static_cast<unsigned long>(0));
  case Type::LONG:
    return visit(long{});
  case Type::ULONGLONG:
    return visit(static_cast<unsigned long long>(0));
  case Type::LONGLONG:
    return visit(static_cast<long long>(0));
  case Type::FLOAT:
    return visit(float{});
  case Type::DOUBLE:
    return visit(double{});
  default:
    return std::nullopt;
  }
}

} // namespace lamello
