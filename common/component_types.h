#pragma once

#include "common/volume_type.h"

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
  std::optional<decltype(visit(std::uint8_t{}))> result;
  if (visitVolumeComponent(type, [&](auto component) { result = visit(component); })) {
    return result;
  }
  using Type = itk::IOComponentEnum;
  switch (type) {
  case Type::ULONG:
    return visit(static_cast<unsigned long>(0));
  case Type::LONG:
    return visit(long{});
  case Type::ULONGLONG:
    return visit(static_cast<unsigned long long>(0));
  case Type::LONGLONG:
    return visit(static_cast<long long>(0));
  default:
    return std::nullopt;
  }
}

} // namespace lamello
