#pragma once

#include <string>

namespace lamello {

// Under a limit of the process's address space or data (a batch system's
// memory limit, ulimit -v), makes the decoding threads share one malloc
// arena: glibc reserves 64 MiB of address space for each arena it adds, and
// a few threads' reservations alone would pass such a limit. Called first.
void fitMallocToMemoryLimits();

// Under such a limit, the words that a failure report adds: a codec that
// runs out of memory often says only that it failed. Empty otherwise.
// Async-signal-safe.
const char* memoryLimitNote();

// The same words for a failure that may have come of the limit: one whose
// words speak of memory or allocation, or one in a run whose address space
// came to half the limit or more. Empty for others (a checksum error).
std::string memoryLimitNoteFor(const std::string& failure);

} // namespace lamello
