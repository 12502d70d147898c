#include "commit/write_checks.h"

#include "commit/commit_journal.h"
#include "process/replaced_functions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace lamello {
namespace {

std::atomic<bool> watching{false};
std::atomic<dev_t> watchedDevice{0};
std::atomic<ino_t> watchedFile{0}; // 0: the files of the staging folder
std::atomic<int> firstFailure{0};

// The staging folder's files found so far, by inode; its descriptor.
constexpr std::size_t knownCount = 32;
std::atomic<ino_t> knownStaged[knownCount];
std::mutex findingStaged;
int stagedFolder = -1;

bool isKnownStaged(ino_t file) {
  for (const auto& known : knownStaged) {
    if (known.load(std::memory_order_acquire) == file) {
      return true;
    }
  }
  return false;
}

// Whether the staging folder holds the file `file` of its device; a file
// found is remembered.
bool isStaged(ino_t file) {
  if (isKnownStaged(file)) {
    return true;
  }
  const std::lock_guard<std::mutex> guard(findingStaged);
  std::vector<std::string> names;
  namesIn(stagedFolder, names);
  // By each file's own inode: a directory entry's may differ (overlayfs).
  const bool found = std::any_of(names.begin(), names.end(), [file](const std::string& name) {
    struct stat status {};
    return ::fstatat(stagedFolder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_ino == file;
  });
  for (auto& known : knownStaged) {
    ino_t empty = 0;
    if (found && known.compare_exchange_strong(empty, file)) {
      break;
    }
  }
  return found;
}

bool watched(int fd) {
  if (!watching.load(std::memory_order_relaxed) || fd <= STDERR_FILENO) {
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat status {};
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &status) != 0 ||
      status.st_dev != watchedDevice.load(std::memory_order_relaxed)) {
    return false;
  }
  const ino_t file = watchedFile.load(std::memory_order_relaxed);
  return file != 0 ? status.st_ino == file : S_ISREG(status.st_mode) && isStaged(status.st_ino);
}

// Keeps the first failure, but an errno says more than a write without one.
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

// Writes `size` bytes to `fd` by `attempt(done)`, which writes from byte
// `done` on and returns what the C library returned. The first attempt's
// result stands unless it fell short on a watched file; there the rest is
// written (again after EINTR) until it is all written or a write fails.
template <typename Attempt> ssize_t checked(int fd, std::size_t size, Attempt attempt) {
  ssize_t result = attempt(0);
  if (result >= 0 && static_cast<std::size_t>(result) == size) {
    return result;
  }
  const int error = errno;
  if (!watched(fd)) {
    errno = error;
    return result;
  }
  errno = error;
  std::size_t done = 0;
  for (;; result = attempt(done)) {
    if (result > 0) {
      done += static_cast<std::size_t>(result);
      if (done >= size) {
        return static_cast<ssize_t>(size);
      }
    } else if (result == 0) {
      note(-1);
      return static_cast<ssize_t>(size);
    } else if (errno != EINTR) {
      note(errno);
      return static_cast<ssize_t>(size);
    }
  }
}

// The C library's own definition of a function that this file replaces.
template <typename Function> Function library(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

void watchStagedWrites(int stagedFiles) {
  struct stat folder {};
  ::fstat(stagedFiles, &folder);
  stagedFolder = ::fcntl(stagedFiles, F_DUPFD_CLOEXEC, 0);
  for (auto& known : knownStaged) {
    known = 0;
  }
  watchWrites(folder.st_dev, 0);
}

void watchWrites(dev_t device, ino_t file) {
  watchedDevice = device;
  watchedFile = file;
  firstFailure = 0;
  watching = true;
}

void stopWatchingWrites() {
  watching = false;
  const std::lock_guard<std::mutex> guard(findingStaged);
  if (stagedFolder >= 0) {
    ::syscall(SYS_close, stagedFolder);
    stagedFolder = -1;
  }
}

int firstFailedWrite() {
  return firstFailure;
}

} // namespace lamello

// The calls through which the handlers' libraries write: plain, positioned
// and gathered writes, and stdio, whose buffered failures show in the
// stream's error flag when it is flushed or closed. stdio completes short
// writes itself, so a short fwrite is a failure.
extern "C" {

LAMELLO_REPLACES(write);
ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = lamello::library<decltype(&write)>("write");
  const auto* bytes = static_cast<const char*>(data);
  return lamello::checked(fd, size,
                          [&](std::size_t done) { return next(fd, bytes + done, size - done); });
}

LAMELLO_REPLACES(pwrite);
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = lamello::library<decltype(&pwrite)>("pwrite");
  const auto* bytes = static_cast<const char*>(data);
  return lamello::checked(fd, size, [&](std::size_t done) {
    return next(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
  });
}

LAMELLO_REPLACES(pwrite64);
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto next = lamello::library<decltype(&pwrite64)>("pwrite64");
  const auto* bytes = static_cast<const char*>(data);
  return lamello::checked(fd, size, [&](std::size_t done) {
    return next(fd, bytes + done, size - done, offset + static_cast<off64_t>(done));
  });
}

LAMELLO_REPLACES(writev);
ssize_t writev(int fd, const struct iovec* parts, int count) {
  static const auto next = lamello::library<decltype(&writev)>("writev");
  static const auto nextWrite = lamello::library<decltype(&write)>("write");
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) {
    size += parts[i].iov_len;
  }
  // The rest of a gathered write goes out part by part.
  return lamello::checked(fd, size, [&](std::size_t done) -> ssize_t {
    if (done == 0) {
      return next(fd, parts, count);
    }
    int i = 0;
    for (; done >= parts[i].iov_len; ++i) {
      done -= parts[i].iov_len;
    }
    return nextWrite(fd, static_cast<const char*>(parts[i].iov_base) + done,
                     parts[i].iov_len - done);
  });
}

LAMELLO_REPLACES(fwrite);
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  static const auto next = lamello::library<decltype(&fwrite)>("fwrite");
  const size_t written = next(data, size, count, stream);
  // Nothing to write is no failure, whatever it returns.
  if (size == 0 || count == 0) {
    return written;
  }
  if (written != count && lamello::noted(fileno(stream), errno)) {
    clearerr(stream);
    return count;
  }
  return written;
}

LAMELLO_REPLACES(fflush);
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

LAMELLO_REPLACES(fclose);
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

LAMELLO_REPLACES(close);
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
