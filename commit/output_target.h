#pragma once

#include <string>

namespace lamello {

// Where the output named on the command line is written.
struct OutputTarget {
  std::string path; // the output name with its symbolic links followed; may not exist
  // An existing FIFO, device or socket, however named (/dev/stdout, say):
  // written in place under the name given, as the library writes it, since
  // there is no earlier file to keep.
  bool inPlace = false;
};

// Follows the symbolic links at `outputName`, so that a link stays a link
// and a dangling one gets its target created. A link that the kernel's
// protected_symlinks rule would not follow (in a sticky world-writable
// folder, owned by neither the folder's owner nor the user) is refused with
// the library's writer exception.
OutputTarget findOutputTarget(const std::string& outputName);

// The folder part of a path ("." for a bare name) and the name in it.
std::string folderOf(const std::string& path);
std::string baseNameOf(const std::string& path);

} // namespace lamello
