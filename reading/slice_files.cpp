#include "reading/slice_files.h"

#include "common/refusals.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lamello {
namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return S_ISSOCK(mode) ? "a socket" : "not a file";
}

} // namespace

void refuseUnlessRegular(const std::string& fileName) {
  struct stat status {};
  if (::stat(fileName.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    refuseSlice(fileName, std::string("is ") + kindOf(status.st_mode) +
                              ", not a regular file; slices are read from regular files only");
  }
}

void refuseIfOutOfDescriptors(const std::string& fileName) {
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return;
  }
  if (errno == EMFILE || errno == ENFILE) {
    const int error = errno;
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    refuseSlice(fileName, "cannot be opened: " + std::string(std::strerror(error)) +
                              (error == EMFILE ? " (this process may open " +
                                                     std::to_string(limit.rlim_cur) + ")"
                                               : ""));
  }
}

} // namespace lamello
