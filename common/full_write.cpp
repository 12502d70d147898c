/*
 * Writes files so that a failure is always reported and a half-written file does not take the
 * final name. The loop in writeFully does the writing; writeWhole turns its errno into an
 * exception, and writeFileWhole runs it on a partial file, which is then renamed over the target.
 * Errors travel as errno values, with 0 for success.
 */
#include "common/full_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lamello {

int writeFully(int fd, const void* bytes, std::size_t size, std::optional<std::uint64_t> offset) {
  const auto* at = static_cast<const char*>(bytes);
  for (std::size_t done = 0; done < size;) {
    // After a short write the rest goes out from where it stopped: with 10 bytes at offset 100 and
    // 4 written, the next call writes 6 at 104.
    const long written = offset ? ::syscall(SYS_pwrite64, fd, at + done, size - done,
                                            static_cast<off_t>(*offset + done))
                                : ::syscall(SYS_write, fd, at + done, size - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return written < 0 ? errno : ENOSPC;
    }
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

void writeWhole(int fd, const void* bytes, std::size_t size, std::optional<std::uint64_t> offset) {
  if (const int error = writeFully(fd, bytes, size, offset)) {
    throw std::runtime_error(std::string("could not be written: ") + std::strerror(error));
  }
}

std::string partialNameOf(const std::string& name) {
  // Made once and kept, so every call in the process gives the same partial name for the same
  // `name`.
  static const std::string token = [] {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      const auto pid = static_cast<unsigned>(::getpid());
      std::memcpy(random, &pid, sizeof pid);
    }
    std::string text;
    for (const unsigned char byte : random) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 15];
    }
    return text;
  }();
  return name + partialMark + token;
}

int writeFileWhole(int folderFd, const std::string& name, const void* bytes, std::size_t size,
                   bool sync) {
  const std::string partial = partialNameOf(name);
  const int fd = ::openat(folderFd, partial.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errno;
  }
  int error = writeFully(fd, bytes, size);
  // Synced before the rename, so that the name does not reach disk ahead of the data.
  if (error == 0 && sync && ::fsync(fd) != 0) {
    error = errno;
  }
  // The descriptor is closed even after a failure, but the first error is the one kept.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::renameat(folderFd, partial.c_str(), folderFd, name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(folderFd, partial.c_str(), 0);
  }
  return error;
}

} // namespace lamello
