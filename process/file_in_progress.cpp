#include "process/file_in_progress.h"

#include <climits>
#include <cstring>

namespace lamello {
namespace {

// A plain buffer, not a std::string: a signal handler reads it.
thread_local char markedFile[PATH_MAX + 1];

} // namespace

FileInProgress::FileInProgress(const std::string& fileName) : marked_(markedFile[0] == '\0') {
  if (marked_) {
    const std::size_t length = std::min(fileName.size(), sizeof markedFile - 1);
    std::memcpy(markedFile, fileName.data(), length);
    markedFile[length] = '\0';
  }
}

FileInProgress::~FileInProgress() {
  if (marked_) {
    markedFile[0] = '\0';
  }
}

const char* fileInProgress() {
  return markedFile[0] == '\0' ? nullptr : markedFile;
}

} // namespace lamello
