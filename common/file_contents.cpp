/*
 * Reads in chunks of up to 64 KiB until read returns 0, so the size need not be known beforehand.
 */
#include "common/file_contents.h"

#include <cerrno>
#include <unistd.h>

namespace lamello {

bool readToEnd(int fd, std::string& bytes) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Bytes appended before a failed read stay in `bytes`.
    if (got <= 0) {
      return got == 0;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

} // namespace lamello
