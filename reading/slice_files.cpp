/*
 * Checks slice files by asking the system and not the image library. One stat gives both the kind
 * of the file and its identity, made of device, inode, size and modification time; comparing
 * identities from two moments is how a replaced or rewritten slice is noticed.
 */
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

std::optional<SliceIdentity> identityOf(const std::string& fileName, struct stat& status) {
  // stat follows symbolic links, so a link to a regular file counts as that file.
  if (::stat(fileName.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return SliceIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

} // namespace

std::optional<SliceIdentity> refuseUnlessRegular(const std::string& fileName) {
  struct stat status {};
  const std::optional<SliceIdentity> identity = identityOf(fileName, status);
  if (identity && !S_ISREG(status.st_mode)) {
    refuseSlice(fileName, std::string("is ") + kindOf(status.st_mode) +
                              ", not a regular file; slices are read from regular files only");
  }
  return identity;
}

void refuseUnlessSame(const std::string& fileName, const std::optional<SliceIdentity>& before,
                      const std::optional<SliceIdentity>& now) {
  // An identity missing on either side is refused as a change too, since there is nothing to
  // compare.
  if (!before || !now || !(*now == *before)) {
    refuseChangedSlice(fileName);
  }
}

void refuseIfChanged(const std::string& fileName, const std::optional<SliceIdentity>& before) {
  struct stat status {};
  refuseUnlessSame(fileName, before, identityOf(fileName, status));
}

void refuseIfOutOfDescriptors(const std::string& fileName) {
  // Opening a device that needs no slice tells a lack of descriptors apart from a fault of the
  // slice itself.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return;
  }
  // On another error this returns quietly and leaves the caller its own failure to report.
  if (errno == EMFILE || errno == ENFILE) {
    refuseSlice(fileName, "cannot be opened: " + openFailure(errno));
  }
}

} // namespace lamello
