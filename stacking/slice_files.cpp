/*
 * Refuses a slice name that leads to something other than a regular file, and says what was found.
 */
#include "slice_files.h"

#include "refusals.h"

#include <sys/stat.h>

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
  // stat() follows links, so a link to a regular file passes, as does a name that stat() cannot
  // reach.
  if (::stat(fileName.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    refuseSlice(fileName, std::string("is ") + kindOf(status.st_mode) +
                              ", not a regular file; slices are read from regular files only");
  }
}

} // namespace lamello
