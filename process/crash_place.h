#pragma once

#include <cstddef>
#include <cstdint>

namespace lamello {

// The file name (without its folder) of the object mapped at `address` (the
// executable or a shared library), from /proc/self/maps, into `name`; false
// where none is found. Async-signal-safe: a crash backstop tells with it
// where the fault was.
bool objectAt(std::uintptr_t address, char* name, std::size_t size);

// The instruction address that the signal `context` (a ucontext_t) stopped
// at; 0 where this machine's context is not known here.
std::uintptr_t faultAddress(const void* context);

} // namespace lamello
