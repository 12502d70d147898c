/*
 * Looks for a finite soft limit on address space, then on data; the first one found caps malloc at
 * one arena and is written into the note that failure reports read later.
 */
#include "process/memory_limit.h"

#include <cstdio>
#include <initializer_list>
#include <malloc.h>
#include <sys/resource.h>

namespace lamello {
namespace {

char note[160];

} // namespace

void fitMallocToMemoryLimits() {
  const struct {
    int resource;
    const char* name;
  } limits[] = {{RLIMIT_AS, "RLIMIT_AS"}, {RLIMIT_DATA, "RLIMIT_DATA"}};
  for (const auto& limit : limits) {
    struct rlimit value {};
    if (::getrlimit(limit.resource, &value) == 0 && value.rlim_cur != RLIM_INFINITY) {
      ::mallopt(M_ARENA_MAX, 1);
      // The shift turns bytes into MiB: 4294967296 becomes 4096.
      std::snprintf(note, sizeof note, "; the process's memory is limited to %llu MiB (%s)",
                    static_cast<unsigned long long>(value.rlim_cur >> 20), limit.name);
      return;
    }
  }
}

const char* memoryLimitNote() {
  return note;
}

} // namespace lamello
