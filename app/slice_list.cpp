/*
 * Reads a whole slice list into memory, from a file or standard input, and splits it at line feeds
 * into names. Any failure or malformed line throws, so the caller gets either a complete,
 * non-empty list or none. The NUL check covers the full text before splitting begins.
 */
#include "app/slice_list.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace lamello {
namespace {

[[noreturn]] void refuseList(const std::string& list, const std::string& why) {
  throw std::invalid_argument(
      "the slice list " + (list == "-" ? std::string("on standard input") : "\"" + list + "\"") +
      " " + why);
}

} // namespace

SliceNames readSliceList(const std::string& list) {
  const bool standardInput = list == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    refuseList(list, std::string("cannot be opened: ") + std::strerror(errno));
  }
  std::string text;
  char buffer[1 << 16];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      if (!standardInput) {
        ::close(fd);
      }
      refuseList(list, std::string("cannot be read: ") + std::strerror(error));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!standardInput) {
    ::close(fd);
  }
  if (text.find('\0') != std::string::npos) {
    refuseList(list, "holds a NUL byte, which no file name can");
  }
  SliceNames names;
  for (std::size_t start = 0; start < text.size();) {
    // The last line may lack its line feed: find then gives npos, and the text's size takes its
    // place. For "a\nb" the ends are 1 and 3. A final line feed leaves start at the size, which
    // ends the loop without an empty line.
    const auto end = std::min(text.find('\n', start), text.size());
    // Must come before the carriage return test, which reads the byte at end - 1 and needs a line
    // of at least one byte.
    if (end == start) {
      refuseList(list, "has an empty line " + std::to_string(names.size() + 1));
    }
    // A carriage return would be part of the name and invisible in the
    // report that the file does not exist.
    if (text[end - 1] == '\r') {
      refuseList(list, "has a carriage return at the end of line " +
                           std::to_string(names.size() + 1) +
                           " (Windows line ends): lamello takes one name per line, each ended "
                           "by a line feed alone");
    }
    names.add(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  if (names.empty()) {
    refuseList(list, "names no slice");
  }
  return names;
}

} // namespace lamello
