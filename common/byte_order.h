#pragma once

#include "itkCommonEnums.h"

#include <cstddef>

namespace lamello {

// Turns the `bytes` of components of `type` at `components` between this
// machine's byte order and the one given (the same swap either way); one-byte
// components and orders that match are left as they are.
void swapBetweenMachineAnd(bool bigEndian, itk::IOComponentEnum type, void* components,
                           std::size_t bytes);

} // namespace lamello
