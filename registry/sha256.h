#pragma once

#include <cstddef>
#include <string>

namespace lamello {

// The SHA-256 digest of `size` bytes, in lower-case hexadecimal, as
// sha256sum and CMake's file(SHA256) print it.
std::string sha256(const void* bytes, std::size_t size);

} // namespace lamello
