#pragma once

#include <ctime>
#include <sys/types.h>

namespace lamello {

// What tells one version of a slice file from another: a file replaced,
// cut, grown or written to has another.
struct SliceIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const SliceIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

} // namespace lamello
