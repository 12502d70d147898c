#include "commit/synced_planes.h"

#include "commit/commit_journal.h"
#include "common/file_contents.h"
#include "common/full_write.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace lamello {
namespace {

constexpr char recordPrefix[] = "synced-";

std::uint32_t checkOf(const std::string& text) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// The check of `bytes` bytes of `fileName` from `offset`; none where the
// file does not hold them.
std::optional<std::uint32_t> checkOfBytes(const std::string& fileName, std::uint64_t offset,
                                          std::uint64_t bytes) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(std::min<std::uint64_t>(bytes, 4 << 20));
  uLong check = crc32(0, nullptr, 0);
  while (bytes > 0) {
    const ssize_t got = ::pread(fd, buffer.data(), std::min<std::uint64_t>(bytes, buffer.size()),
                                static_cast<off_t>(offset));
    if (got <= 0) {
      break;
    }
    check = crc32(check, buffer.data(), static_cast<uInt>(got));
    offset += static_cast<std::uint64_t>(got);
    bytes -= static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return bytes == 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(check))
                    : std::nullopt;
}

// A record's words, but for its own check; the data file's name comes last,
// as it may hold spaces.
std::string recordText(const PlanesRecord& record, std::uint64_t offset, std::uint64_t bytes,
                       std::uint32_t bytesCheck, const std::string& dataFile) {
  return "planes " + std::to_string(record.first) + " " + std::to_string(record.end) + " slices " +
         std::to_string(record.firstSlice) + " " + std::to_string(record.endSlice) + " " +
         std::to_string(record.slicesCheck) + " bytes " + std::to_string(offset) + " " +
         std::to_string(bytes) + " " + std::to_string(bytesCheck) + " in " + dataFile;
}

// The record of `line`, where the line is whole, exactly as written, and the
// planes it names still hold the bytes it recorded.
std::optional<PlanesRecord> recordOf(const std::string& line, const std::string& filesFolder) {
  const std::size_t last = line.rfind(' ');
  std::uint32_t check = 0;
  if (last == std::string::npos || std::sscanf(line.c_str() + last, " %" SCNu32, &check) != 1) {
    return std::nullopt;
  }
  const std::string text = line.substr(0, last);
  PlanesRecord record;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint32_t bytesCheck = 0;
  int nameAt = 0;
  if (checkOf(text) != check || line != text + " " + std::to_string(check) ||
      std::sscanf(text.c_str(),
                  "planes %" SCNu64 " %" SCNu64 " slices %" SCNu64 " %" SCNu64 " %" SCNu32
                  " bytes %" SCNu64 " %" SCNu64 " %" SCNu32 " in %n",
                  &record.first, &record.end, &record.firstSlice, &record.endSlice,
                  &record.slicesCheck, &offset, &bytes, &bytesCheck, &nameAt) != 8 ||
      nameAt == 0 || record.first >= record.end) {
    return std::nullopt;
  }
  const std::string dataFile = text.substr(static_cast<std::size_t>(nameAt));
  if (dataFile.empty() || dataFile.find('/') != std::string::npos ||
      text != recordText(record, offset, bytes, bytesCheck, dataFile) ||
      checkOfBytes(filesFolder + dataFile, offset, bytes) != bytesCheck) {
    return std::nullopt;
  }
  return record;
}

} // namespace

SyncedPlanes::SyncedPlanes(const std::string& folder, int writer, std::string dataFile)
    : dataPath_(folder + stagedFilesFolder + "/" + dataFile), dataFile_(std::move(dataFile)),
      fd_(::open((folder + recordPrefix + std::to_string(writer)).c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)) {}

SyncedPlanes::~SyncedPlanes() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool SyncedPlanes::record(const PlanesRecord& record, std::uint64_t offset, std::uint64_t bytes) {
  // A record that cannot be written only costs a later run these planes
  // again: the volume itself is not at stake. The planes were just written:
  // their bytes are read back from the page cache.
  const auto bytesCheck = fd_ >= 0 ? checkOfBytes(dataPath_, offset, bytes) : std::nullopt;
  if (!bytesCheck) {
    return false;
  }
  const std::string text = recordText(record, offset, bytes, *bytesCheck, dataFile_);
  const std::string line = text + " " + std::to_string(checkOf(text)) + "\n";
  if (writeFully(fd_, line.data(), line.size()) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::vector<PlanesRecord> syncedPlanesIn(const std::string& folder) {
  std::vector<PlanesRecord> records;
  DIR* const listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    return records;
  }
  const std::string filesFolder = folder + stagedFilesFolder + "/";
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
    for (std::string line; std::getline(lines, line);) {
      // Whole lines only: one cut short by a kill has no line end.
      if (lines.eof()) {
        continue;
      }
      if (const auto record = recordOf(line, filesFolder)) {
        records.push_back(*record);
      }
    }
  }
  ::closedir(listing);
  return records;
}

} // namespace lamello
