#include "write_checks.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace lamello {
namespace {

std::atomic<bool> watching{false};
std::atomic<dev_t> watchedDevice{0};
std::atomic<int> firstFailure{0};

bool watched(int fd) {
  if (!watching.load(std::memory_order_relaxed) || fd <= STDERR_FILENO) {
    return false;
  }
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_dev == watchedDevice.load(std::memory_order_relaxed);
}

// Keeps the first failure, but an errno says more than a write cut short.
void note(int failure) {
  int seen = firstFailure.load();
  while ((seen == 0 || (seen < 0 && failure > 0)) &&
         !firstFailure.compare_exchange_weak(seen, failure)) {
  }
}

// Notes a failure on `fd` if it is watched, and says whether it was. A
// buffered stream can fail without a fresh errno; that counts as EIO.
bool noted(int fd, int failure) {
  if (!watched(fd)) {
    return false;
  }
  note(failure != 0 ? failure : EIO);
  return true;
}

// The result to give the caller of a write of `size` bytes to `fd`: a
// failure on a watched file is noted and the write reported as done.
ssize_t checked(int fd, ssize_t written, std::size_t size) {
  if (written >= 0 && static_cast<std::size_t>(written) == size) {
    return written;
  }
  const int error = errno;
  if (noted(fd, written < 0 ? error : -1)) {
    return static_cast<ssize_t>(size);
  }
  errno = error;
  return written;
}

// The C library's own definition of a function that this file replaces.
template <typename Function> Function library(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

void watchWrites(dev_t device) {
  watchedDevice = device;
  firstFailure = 0;
  watching = true;
}

void stopWatchingWrites() {
  watching = false;
}

int firstFailedWrite() {
  return firstFailure;
}

} // namespace lamello

// The calls through which the handlers' libraries write: plain, positioned
// and gathered writes, and stdio, whose buffered failures show in the
// stream's error flag when it is flushed or closed.
extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = lamello::library<decltype(&write)>("write");
  return lamello::checked(fd, next(fd, data, size), size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = lamello::library<decltype(&pwrite)>("pwrite");
  return lamello::checked(fd, next(fd, data, size, offset), size);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto next = lamello::library<decltype(&pwrite64)>("pwrite64");
  return lamello::checked(fd, next(fd, data, size, offset), size);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static const auto next = lamello::library<decltype(&writev)>("writev");
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) {
    size += parts[i].iov_len;
  }
  return lamello::checked(fd, next(fd, parts, count), size);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  static const auto next = lamello::library<decltype(&fwrite)>("fwrite");
  const size_t written = next(data, size, count, stream);
  if (written != count && lamello::noted(fileno(stream), errno)) {
    clearerr(stream);
    return count;
  }
  return written;
}

int fflush(FILE* stream) {
  static const auto next = lamello::library<decltype(&fflush)>("fflush");
  const int result = next(stream);
  if (stream != nullptr && (result != 0 || ferror(stream)) &&
      lamello::noted(fileno(stream), errno)) {
    clearerr(stream);
    return 0;
  }
  return result;
}

int fclose(FILE* stream) {
  static const auto next = lamello::library<decltype(&fclose)>("fclose");
  const bool failed = ferror(stream) != 0;
  const bool check = lamello::watched(fileno(stream));
  const int result = next(stream);
  if (check && (failed || result != 0)) {
    lamello::note(result != 0 ? errno : EIO);
    return 0;
  }
  return result;
}

int close(int fd) {
  static const auto next = lamello::library<decltype(&close)>("close");
  const bool check = lamello::watched(fd);
  const int result = next(fd);
  if (check && result != 0) {
    lamello::note(errno);
    return 0;
  }
  return result;
}

} // extern "C"
