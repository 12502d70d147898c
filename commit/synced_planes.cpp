/*
 * Keeps one append-only text file of finished plane ranges per writer and reads all of these files
 * back into one list. Writing and reading share rangeText and checkOf, so a line counts only if
 * its parsed numbers rebuild it exactly. A record that cannot be opened or read adds no ranges and
 * raises no error, and the ranges come back unsorted and unmerged.
 */
#include "commit/synced_planes.h"

#include "common/file_contents.h"

#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <zlib.h>

namespace lamello {
namespace {

constexpr char recordPrefix[] = "synced-";

std::uint32_t checkOf(const std::string& text) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string rangeText(std::uint64_t first, std::uint64_t end) {
  return "planes " + std::to_string(first) + " " + std::to_string(end);
}

} // namespace

// The folder is joined to the file name as it stands, so it must end in a slash. Appending keeps
// the lines already in a record of the same number.
SyncedPlanes::SyncedPlanes(const std::string& folder, int writer)
    : fd_(::open((folder + recordPrefix + std::to_string(writer)).c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)) {}

SyncedPlanes::~SyncedPlanes() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void SyncedPlanes::record(std::uint64_t first, std::uint64_t end) {
  // A record that cannot be written only costs a later run these planes
  // again: the volume itself is not at stake.
  const std::string text = rangeText(first, end);
  // For planes 0 up to 16 the check covers "planes 0 16", without the space and newline around the
  // check itself.
  const std::string line = text + " " + std::to_string(checkOf(text)) + "\n";
  if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd_);
    // Later calls then write nothing, as a line appended after a partial one would merge with it,
    // and the destructor does not close the descriptor twice.
    fd_ = -1;
  }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> syncedPlanesIn(const std::string& folder) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  DIR* const listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    return ranges;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind(recordPrefix, 0) != 0) {
      continue;
    }
    const int fd = ::open((folder + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::string text;
    if (fd < 0 || !readToEnd(fd, text)) {
      if (fd >= 0) {
        ::close(fd);
      }
      continue;
    }
    ::close(fd);
    std::istringstream lines(text);
    // getline reaches the end of the text only on a last line that lacks its newline, which is how
    // a cut-off line shows.
    for (std::string line; std::getline(lines, line);) {
      std::uint64_t first = 0;
      std::uint64_t end = 0;
      std::uint32_t check = 0;
      // Whole lines only, exactly as written.
      if (lines.eof() ||
          std::sscanf(line.c_str(), "planes %" SCNu64 " %" SCNu64 " %" SCNu32, &first, &end,
                      &check) != 3 ||
          first >= end || checkOf(rangeText(first, end)) != check ||
          line != rangeText(first, end) + " " + std::to_string(check)) {
        continue;
      }
      ranges.emplace_back(first, end);
    }
  }
  ::closedir(listing);
  return ranges;
}

} // namespace lamello
