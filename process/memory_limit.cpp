/*
 * Finds the first finite soft limit on the process's address space or data, keeps its size with a
 * ready-made phrase about it, and hands out that phrase for failure reports.
 * fitMallocToMemoryLimits writes both shared variables without a lock, so it has to run before
 * other threads or signal handlers read them. Until then, and where no limit is set, the phrase is
 * empty.
 */
#include "process/memory_limit.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace lamello {
namespace {

char note[160];
unsigned long long limitBytes = 0;

// The most address space the process has held, in bytes; 0 where unknown.
// Read into the stack with system calls alone: when it matters, malloc may
// have nothing left, or a signal handler asks.
unsigned long long peakBytes() {
  char text[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
  if (fd >= 0) {
    ::close(fd);
  }
  // A failed open or read leaves an empty text here, so the result is 0.
  text[got > 0 ? got : 0] = '\0';
  const char* at = std::strstr(text, "VmPeak:");
  unsigned long long kibibytes = 0;
  // Steps over the label's 7 characters and the blanks: "VmPeak:  2048 kB" yields 2048, then 2048
  // << 10 = 2097152 bytes.
  for (at = at != nullptr ? at + 7 : ""; *at == ' ' || *at == '\t'; ++at) {
  }
  for (; *at >= '0' && *at <= '9'; ++at) {
    kibibytes = kibibytes * 10 + static_cast<unsigned>(*at - '0');
  }
  return kibibytes << 10;
}

} // namespace

void fitMallocToMemoryLimits() {
  const struct {
    int resource;
    const char* name;
  } limits[] = {{RLIMIT_AS, "RLIMIT_AS"}, {RLIMIT_DATA, "RLIMIT_DATA"}};
  // Address space is tried first; where both limits are finite, the data limit is not noted.
  for (const auto& limit : limits) {
    struct rlimit value {};
    if (::getrlimit(limit.resource, &value) == 0 && value.rlim_cur != RLIM_INFINITY) {
      ::mallopt(M_ARENA_MAX, 1);
      limitBytes = value.rlim_cur;
      std::snprintf(note, sizeof note, "; the process's memory is limited to %llu MiB (%s)",
                    static_cast<unsigned long long>(value.rlim_cur >> 20), limit.name);
      return;
    }
  }
}

const char* memoryLimitNote() {
  return note;
}

const char* memoryLimitNoteIfNear() {
  // Testing for a limit first spares reading /proc where there is none.
  return limitBytes != 0 && peakBytes() >= limitBytes / 2 ? note : "";
}

std::string memoryLimitNoteFor(const std::string& failure) {
  std::string words = failure;
  // Lower case lets "Memory" and "bad_alloc" both match; the cast matters because tolower is
  // undefined for negative char values.
  for (char& c : words) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const bool saysMemory =
      words.find("alloc") != std::string::npos || words.find("memory") != std::string::npos;
  return saysMemory ? note : memoryLimitNoteIfNear();
}

} // namespace lamello
