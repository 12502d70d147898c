/*
 * Finds the instruction address in a saved signal context and names the mapped file that contains
 * an address. objectAt streams /proc/self/maps through stack buffers, with plain system calls and
 * no heap use, and hands each complete line to lineHolds, which parses the range with hexAt.
 */
#include "process/crash_place.h"

#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

namespace lamello {
namespace {

// A hexadecimal number at `text`, moving past it.
std::uintptr_t hexAt(const char*& text) {
  // Stops at the first character that is not a lowercase hexadecimal digit and leaves `text` on
  // it, which lets the caller check for the dash.
  std::uintptr_t value = 0;
  for (;; ++text) {
    const char c = *text;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) {
      return value;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
}

// Whether the maps line `line` ("start-end perms offset dev inode path")
// covers `address`; its path's file name into `name`.
bool lineHolds(const char* line, std::uintptr_t address, char* name, std::size_t size) {
  const std::uintptr_t start = hexAt(line);
  if (*line++ != '-') {
    return false;
  }
  const std::uintptr_t end = hexAt(line);
  // The end address is exclusive, so adjacent mappings never both match.
  if (address < start || address >= end) {
    return false;
  }
  const char* path = nullptr;
  for (const char* at = line; *at != '\0'; ++at) {
    path = *at == '/' ? at + 1 : path;
  }
  // Mappings without a slash, such as [heap], count as not found, and `name` stays untouched.
  if (path == nullptr || size == 0) {
    return false;
  }
  std::size_t n = 0;
  for (; path[n] != '\0' && n + 1 < size; ++n) {
    name[n] = path[n];
  }
  name[n] = '\0';
  return true;
}

} // namespace

bool objectAt(std::uintptr_t address, char* name, std::size_t size) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char block[4096];
  char line[512];
  std::size_t length = 0;
  bool found = false;
  for (ssize_t got; !found && (got = ::read(fd, block, sizeof block)) > 0;) {
    for (ssize_t i = 0; i < got && !found; ++i) {
      if (block[i] != '\n') {
        // The length stops at 511 to leave room for the terminator; further characters overwrite
        // the last one. A line split between two reads carries on here.
        length += length + 1 < sizeof line ? 1 : 0;
        line[length - 1] = block[i];
        continue;
      }
      line[length] = '\0';
      found = lineHolds(line, address, name, size);
      length = 0;
    }
  }
  ::close(fd);
  return found;
}

// `context` must point to a ucontext_t, as a SA_SIGINFO handler receives. The result is the
// program counter, not the data address accessed, and 0 on other processors.
std::uintptr_t faultAddress(const void* context) {
  const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(state->uc_mcontext.pc);
#else
  (void)state;
  return 0;
#endif
}

} // namespace lamello
