#pragma once

#include <string>

namespace lamello {

// Under a limit of the process's address space or data (a batch system's
// memory limit, ulimit -v), makes the decoding threads share one malloc
// arena: glibc reserves 64 MiB of address space for each arena it adds, and
// a few threads' reservations alone would pass such a limit. Called first.
void fitMallocToMemoryLimits();

// Under such a limit, the words that a report of an allocation that failed
// adds. Empty otherwise. Async-signal-safe.
const char* memoryLimitNote();

// The same words where the run's address space came to half the limit or
// more: a codec that runs out of memory often says only that it failed, or
// crashes. Async-signal-safe.
const char* memoryLimitNoteIfNear();

// The same words for a failure that speaks of memory or allocation, or one
// that came near the limit; empty for others (a checksum error far from it).
std::string memoryLimitNoteFor(const std::string& failure);

} // namespace lamello
