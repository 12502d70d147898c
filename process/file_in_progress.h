#pragma once

#include <string>

namespace lamello {

// Marks the slice file that a handler is reading on this thread, so that an
// abort or a crash inside a codec can still be reported with its name. Nested
// marks on one thread keep the outermost.
class FileInProgress {
public:
  explicit FileInProgress(const std::string& fileName);
  ~FileInProgress();
  FileInProgress(const FileInProgress&) = delete;
  FileInProgress& operator=(const FileInProgress&) = delete;

private:
  bool marked_;
};

// The marked file of this thread, or nullptr. Async-signal-safe.
const char* fileInProgress();

} // namespace lamello
