#include "commit/commit_journal.h"

#include "common/file_contents.h"
#include "common/file_names.h"
#include "common/full_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lamello {
namespace {

// Compared byte for byte on reading, so a journal under another header counts as foreign and its
// folder is left alone.
constexpr char journalHeader[] = "lamello commit journal 2\n";
// Written last: a journal without it was cut short, and no step had been taken.
constexpr char journalEnd[] = "end\n";
constexpr char markerText[] = "lamello staging folder\n";

// Not through the write checks: the signal and crash paths call these.
void closeRaw(int fd) {
  ::syscall(SYS_close, fd);
}

// Deep enough for a staged store and the earlier one it replaces, in a
// kilobyte of stack a level: the crash path runs on a small stack.
constexpr int stagedDepth = 12;

void removeEntries(int fd, int depth) {
  alignas(8) char entries[1024];
  for (bool removed = true; removed;) {
    removed = false;
    ::lseek(fd, 0, SEEK_SET);
    for (long length; (length = ::syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0;) {
      for (long at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
          continue;
        }
        if (::unlinkat(fd, name, 0) == 0) {
          removed = true;
        } else if (errno == EISDIR && depth > 0) {
          const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) {
            removeEntries(sub, depth - 1);
            closeRaw(sub);
          }
          removed = ::unlinkat(fd, name, AT_REMOVEDIR) == 0 || removed;
        }
      }
    }
  }
}

// Without the inode test, a missing file would equal an identity that stands for no file.
bool sameFile(int folderFd, const std::string& name, const FileIdentity& file) {
  return file.inode != 0 && identityOf(folderFd, name) == file;
}

// A link counts as existing even if its target is gone, since it still occupies the name.
bool exists(int folderFd, const std::string& name) {
  struct stat status {};
  return ::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Must wrap the system call directly, before anything else can change errno.
int errorOf(int result) {
  return result == 0 ? 0 : errno;
}

// Removes `name` in `folderFd`: a file, or a folder (a staged store) with
// what it holds.
int removeStaged(int folderFd, const char* name) {
  if (::unlinkat(folderFd, name, 0) == 0) {
    return 0;
  }
  if (errno != EISDIR) {
    return errno;
  }
  const int fd = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    removeEntries(fd, stagedDepth);
    closeRaw(fd);
  }
  return errorOf(::unlinkat(folderFd, name, AT_REMOVEDIR));
}

// File systems without RENAME_EXCHANGE or RENAME_NOREPLACE say so this way.
bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// A name that stays inside the output's folder, and is not a staging
// folder of its own.
bool isLeafName(const std::string& name) {
  // The length 2 puts the NUL byte into the searched set; a plain literal would end before it. A
  // name with a NUL inside would be cut short by the system calls.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos &&
         name.rfind(stagingPrefix, 0) != 0;
}

// An absent file and an empty one both give empty text, so callers need `found` to tell them
// apart.
std::string readSmallFile(int folderFd, const char* name, bool& found) {
  const int fd = ::openat(folderFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  found = fd >= 0;
  std::string text;
  if (fd >= 0) {
    readToEnd(fd, text);
    ::close(fd);
  }
  return text;
}

// The order of the fields must stay that of readIdentity.
std::string identityText(const FileIdentity& file) {
  return std::to_string(file.inode) + " " + std::to_string(file.born) + " " +
         std::to_string(file.modified) + " " + std::to_string(file.size);
}

// Reads an identity written by identityText at `at`, moving past it.
bool readIdentity(const char*& at, FileIdentity& file) {
  unsigned long long inode = 0;
  long long born = 0;
  long long modified = 0;
  unsigned long long size = 0;
  int consumed = 0;
  // %n does not count towards the result, so four means that all the numbers were read; `consumed`
  // then says how far to move.
  if (std::sscanf(at, "%llu %lld %lld %llu%n", &inode, &born, &modified, &size, &consumed) != 4) {
    return false;
  }
  file = {inode, born, modified, size};
  at += consumed;
  return true;
}

// The files in `folderFd`'s folder `sub` that are none of `known`.
bool holdsOnly(int folderFd, const char* sub, const std::vector<FileIdentity>& known) {
  const int fd = ::openat(folderFd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing folder holds nothing, so it passes; any other failure to open it refuses.
    return errno == ENOENT;
  }
  std::vector<std::string> names;
  const bool listed = namesIn(fd, names) == 0;
  // A listing that failed must not pass for an empty folder.
  bool only = listed;
  for (const std::string& name : names) {
    const FileIdentity file = identityOf(fd, name);
    bool isKnown = false;
    for (const FileIdentity& k : known) {
      // A file that could not be examined has inode 0 and matches nothing known. With `known`
      // empty, the result is true only for an empty folder.
      isKnown = isKnown || (k.inode != 0 && k == file);
    }
    only = only && isKnown;
  }
  closeRaw(fd);
  return only;
}

// The folder `name` in `folderFd`, open, where it is a staging folder of
// this user's; -1 otherwise.
int openOwnStagingFolder(int folderFd, const std::string& name) {
  struct stat status {};
  // Tests the entry itself rather than a link's target, and O_NOFOLLOW below keeps to that when
  // opening.
  if (name.rfind(stagingPrefix, 0) != 0 ||
      ::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return -1;
  }
  return ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Creates `name` in `folderFd`, which must not exist, with `text`, synced.
// Returns 0 or the errno.
int writeNewFile(int folderFd, const char* name, const std::string& text) {
  const int fd =
      ::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return errno;
  }
  int error = writeFully(fd, text.data(), text.size());
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  return error;
}

void leaveAlone(const std::string& leaf, const char* why) {
  std::cerr << "lamello: leaving " << leaf << " alone: " << why << std::endl;
}

} // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return inode == other.inode && born == other.born && modified == other.modified &&
         size == other.size;
}

FileIdentity identityOf(int folderFd, const std::string& name) {
  struct statx status {};
  if (::statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_INO | STATX_MTIME | STATX_SIZE | STATX_BTIME, &status) != 0) {
    return {};
  }
  const auto nanoseconds = [](const struct statx_timestamp& t) {
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  };
  // A folder (a store) moved to another parent has its ".." rewritten, which
  // changes its modification time and may change its size: it is known by
  // its inode and birth alone.
  const bool folder = S_ISDIR(status.stx_mode);
  return {status.stx_ino, (status.stx_mask & STATX_BTIME) != 0 ? nanoseconds(status.stx_btime) : 0,
          folder ? 0 : nanoseconds(status.stx_mtime), folder ? 0 : status.stx_size};
}

int makeStagingFolder(int folderFd, std::string& leaf) {
  constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return -1;
    }
    leaf = stagingPrefix;
    for (const unsigned char byte : random) {
      leaf += letters[byte % (sizeof letters - 1)];
    }
    if (::mkdirat(folderFd, leaf.c_str(), 0700) == 0) {
      break;
    }
    if (errno != EEXIST) {
      return -1;
    }
    leaf.clear();
  }
  if (leaf.empty()) {
    errno = EEXIST;
    return -1;
  }
  const int fd = ::openat(folderFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    ::unlinkat(folderFd, leaf.c_str(), AT_REMOVEDIR);
    errno = error;
    return -1;
  }
  // Held for the run's life: the proof that this staging folder is in use.
  // Where the file system has no flock, no other run can test it either, and
  // leaves the folder alone.
  ::flock(fd, LOCK_EX | LOCK_NB);
  const int marker =
      ::openat(fd, markerName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  int error = marker < 0 ? errno : 0;
  if (marker >= 0) {
    error = writeFully(marker, markerText, sizeof markerText - 1);
    if (::close(marker) != 0 && error == 0) {
      error = errno;
    }
  }
  if (error == 0 && (::mkdirat(fd, stagedFilesFolder, 0700) != 0 ||
                     ::mkdirat(fd, earlierFilesFolder, 0700) != 0)) {
    error = errno;
  }
  if (error != 0) {
    removeStagingFolder(folderFd, leaf.c_str(), fd);
    closeRaw(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int writeRunRecord(int stagingFd, const std::string& run) {
  return writeNewFile(stagingFd, runRecordName, run);
}

int adoptAbandonedStaging(int folderFd, StagingClaim& claim, std::string& leaf) {
  std::vector<std::string> names;
  namesIn(folderFd, names);
  for (const std::string& name : names) {
    // A folder being removed after its commit holds no run to go on from.
    const int fd = endsWith(name, goneSuffix) ? -1 : openOwnStagingFolder(folderFd, name);
    if (fd < 0) {
      continue;
    }
    bool marked = false;
    bool recorded = false;
    bool journal = false;
    const std::string record = readSmallFile(fd, runRecordName, recorded);
    const bool matches =
        recorded && (claim.whole ? record == claim.record : record.rfind(claim.record, 0) == 0);
    // Its lock held from here on: it is this run's, or its parts'.
    const bool locked = matches && ::flock(fd, (claim.shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
    claim.busy = claim.busy || (matches && !locked);
    if (locked && readSmallFile(fd, markerName, marked) == markerText && marked &&
        (readSmallFile(fd, journalName, journal), !journal) &&
        holdsOnly(fd, earlierFilesFolder, {})) {
      leaf = name;
      claim.found = record;
      // Taken up again: its days for --resume count from now.
      ::utimensat(fd, runRecordName, nullptr, 0);
      return fd;
    }
    closeRaw(fd);
  }
  return -1;
}

// A folder that fails to open leaves -1, which open() reports; the destructor closes whichever did
// open.
StagingFolders::StagingFolders(int stagingFd)
    : staged_(::openat(stagingFd, stagedFilesFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      earlier_(::openat(stagingFd, earlierFilesFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

StagingFolders::~StagingFolders() {
  for (const int fd : {staged_, earlier_}) {
    if (fd >= 0) {
      closeRaw(fd);
    }
  }
}

int namesIn(int folderFd, std::vector<std::string>& names) {
  // Opens the folder anew because closedir closes the descriptor it was given, and the caller's
  // must stay open with its own read position.
  const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* const folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (folder == nullptr) {
    const int error = errno;
    if (fd >= 0) {
      closeRaw(fd);
    }
    return error;
  }
  while (const struct dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(folder);
  return 0;
}

// One line for each step: the staged identity, the earlier identity, the length of the name and
// the name. The length lets a name contain spaces or line breaks: out.tif is written as "7
// out.tif".
int writeJournal(int stagingFd, const std::vector<CommitStep>& steps) {
  std::string text = journalHeader;
  for (const CommitStep& step : steps) {
    text += identityText(step.staged) + " " + identityText(step.earlier) + " " +
            std::to_string(step.name.size()) + " " + step.name + "\n";
  }
  text += journalEnd;
  int error = writeNewFile(stagingFd, journalName, text);
  // Syncing the file does not make its name in the folder durable; this does.
  if (error == 0 && ::fsync(stagingFd) != 0) {
    error = errno;
  }
  return error;
}

Journal readJournal(int stagingFd) {
  bool found = false;
  const std::string text = readSmallFile(stagingFd, journalName, found);
  Journal journal;
  const std::string header = journalHeader;
  const std::string end = journalEnd;
  // A journal cut short was being written: no file was put in place yet.
  const bool headed = text.compare(0, header.size(), header) == 0;
  // A text that is only the beginning of the header, even an empty one, is a journal cut short and
  // gives `none`.
  if (!found || (!headed && header.compare(0, text.size(), text) == 0)) {
    return journal;
  }
  // Set ahead of the parsing, so that each early return below for a malformed record means
  // foreign. Steps read before the bad record stay in `steps`, so callers must look at the state
  // first.
  journal.state = Journal::State::foreign;
  if (!headed) {
    return journal;
  }
  if (text.size() < header.size() + end.size() ||
      text.compare(text.size() - end.size(), end.size(), end) != 0) {
    journal.state = Journal::State::none;
    return journal;
  }
  const char* at = text.c_str() + header.size();
  const char* const last = text.c_str() + text.size() - end.size();
  while (at < last) {
    CommitStep step;
    std::size_t length = 0;
    int consumed = 0;
    // With `at` on " 7 out.tif" and its line break, `consumed` is 2, the name starts at 3 and the
    // line break is at 10. The length is held against the remaining text before it is added to a
    // pointer, so a huge number cannot carry the sum out of the text.
    if (!readIdentity(at, step.staged) || *at++ != ' ' || !readIdentity(at, step.earlier) ||
        std::sscanf(at, " %zu%n", &length, &consumed) != 1 || at[consumed] != ' ' ||
        length > static_cast<std::size_t>(last - at) || at + consumed + 1 + length >= last ||
        at[consumed + 1 + length] != '\n') {
      return journal;
    }
    step.name.assign(at + consumed + 1, length);
    // Undoing renames and unlinks by this name, so one that leads out of the folder makes the
    // whole journal foreign.
    if (!isLeafName(step.name) || step.staged.inode == 0) {
      return journal;
    }
    journal.steps.push_back(step);
    at += consumed + 1 + length + 1;
  }
  journal.state = Journal::State::complete;
  return journal;
}

int takeStep(int folderFd, const StagingFolders& sub, const CommitStep& step) {
  const char* const name = step.name.c_str();
  // With an earlier file the two names are exchanged in one step, which leaves the earlier file in
  // `files/` under the same name. Without one, NOREPLACE fails with EEXIST if a file has appeared
  // there since.
  const int flags = step.earlier.inode != 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  const int error = errorOf(::renameat2(sub.staged(), name, folderFd, name, flags));
  if (!unsupported(error)) {
    return error;
  }
  // Two renames instead of an exchange: the name is briefly absent between them. If the second
  // fails, the earlier file waits in `earlier/`, where undoStep looks for it.
  if (step.earlier.inode != 0) {
    if (::renameat(folderFd, name, sub.earlier(), name) != 0) {
      return errno;
    }
  }
  return errorOf(::renameat(sub.staged(), name, folderFd, name));
}

int undoStep(int folderFd, const StagingFolders& sub, const CommitStep& step) {
  const char* const name = step.name.c_str();
  const bool stagedInPlace = sameFile(folderFd, step.name, step.staged);
  if (step.earlier.inode == 0) {
    return stagedInPlace ? removeStaged(folderFd, name) : 0;
  }
  // After an exchange the earlier file sits where the staged one was; where
  // the file system could not exchange, it was moved aside first.
  int from = -1;
  if (sameFile(sub.staged(), step.name, step.earlier)) {
    from = sub.staged();
  } else if (sameFile(sub.earlier(), step.name, step.earlier)) {
    from = sub.earlier();
  }
  if (from < 0 || !(stagedInPlace || !exists(folderFd, step.name))) {
    return 0;
  }
  // A folder (a store) cannot be renamed over the one in place: after an
  // exchange the two are exchanged back, the staged one going with the
  // staging folder; where the earlier one was moved aside, the staged one is
  // removed first.
  struct stat inPlace {};
  if (stagedInPlace && ::fstatat(folderFd, name, &inPlace, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(inPlace.st_mode)) {
    if (from == sub.staged() && ::renameat2(from, name, folderFd, name, RENAME_EXCHANGE) == 0) {
      return 0;
    }
    if (const int error = removeStaged(folderFd, name)) {
      return error;
    }
  }
  return errorOf(::renameat(from, name, folderFd, name));
}

namespace {

// The output that a run record names, in its line "output NAME".
std::string recordedOutput(const std::string& record) {
  const std::string key = "\noutput ";
  const auto at = record.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const auto start = at + key.size();
  return record.substr(start, record.find('\n', start) - start);
}

// Whether the staging folder open as `fd` holds a stopped resumable run's
// slabs that are to be kept; says so in one line where they are removed.
bool keepsResumableSlabs(int fd, const std::string& shownLeaf, const std::string& output) {
  bool recorded = false;
  const std::string record = readSmallFile(fd, runRecordName, recorded);
  struct stat status {};
  if (!recorded || ::fstatat(fd, runRecordName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  const std::string kept = recordedOutput(record);
  const bool old = ::time(nullptr) - status.st_mtime > resumableDays * 24 * 3600;
  if (kept != output && !old) {
    return true;
  }
  std::cerr << "lamello: removing " << shownLeaf << ", the "
            << (endsWith(lowerCase(kept), ".ome.zarr") ? "chunks" : "slabs")
            << " a stopped run of \"" << kept << "\" kept for --resume: "
            << (old ? "they are older than " + std::to_string(resumableDays) + " days"
                    : std::string("this run writes that output afresh"))
            << std::endl;
  return false;
}

} // namespace

void recoverAbandonedCommits(int folderFd, const std::string& shownFolder,
                             const std::string& output) {
  std::vector<std::string> names;
  namesIn(folderFd, names);
  for (const std::string& leaf : names) {
    const int fd = openOwnStagingFolder(folderFd, leaf);
    if (fd < 0) {
      continue;
    }
    // A folder whose lock is held, or cannot be tested, belongs to a live run.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      closeRaw(fd);
      continue;
    }
    bool marked = false;
    const std::string marker = readSmallFile(fd, markerName, marked);
    const bool isMarked = marked && marker == markerText;
    const Journal journal = isMarked ? readJournal(fd) : Journal{};
    const char* refusal = nullptr;
    if (!isMarked) {
      // A run stopped before it marked its folder left it empty, or holding
      // nothing but the marker it was writing, cut short.
      std::vector<std::string> entries;
      const bool markerAlone = marked && namesIn(fd, entries) == 0 && entries.size() == 1 &&
                               std::string(markerText).compare(0, marker.size(), marker) == 0;
      if (markerAlone) {
        ::unlinkat(fd, markerName, 0);
      }
      if (::unlinkat(folderFd, leaf.c_str(), AT_REMOVEDIR) != 0) {
        refusal = "it carries no lamello marker";
      }
    } else if (journal.state == Journal::State::foreign) {
      refusal = "its journal is not one lamello wrote";
    } else {
      const StagingFolders sub(fd);
      bool undone = journal.steps.empty() || sub.open();
      for (auto step = journal.steps.rbegin(); sub.open() && step != journal.steps.rend(); ++step) {
        undone = undoStep(folderFd, sub, *step) == 0 && undone;
      }
      // What is left is removed only where the journal accounts for it: the
      // run's own staged files. Without a journal no file was put in place
      // and the folder holds the run's files alone.
      std::vector<FileIdentity> staged;
      for (const CommitStep& step : journal.steps) {
        staged.push_back(step.staged);
      }
      const bool accounted =
          journal.state == Journal::State::none ||
          (holdsOnly(fd, stagedFilesFolder, staged) && holdsOnly(fd, earlierFilesFolder, {}));
      if (!undone) {
        refusal = "putting its earlier files back failed";
      } else if (!accounted) {
        refusal = "it holds files its journal does not account for";
      } else if (journal.state != Journal::State::none || endsWith(leaf, goneSuffix) ||
                 !keepsResumableSlabs(fd, shownFolder + leaf, output)) {
        ::fsync(folderFd);
        removeStagingFolder(folderFd, leaf.c_str(), fd);
      }
    }
    if (refusal != nullptr) {
      leaveAlone(shownFolder + leaf, refusal);
    }
    closeRaw(fd);
  }
}

void removeStagingFolder(int parentFd, const char* leaf, int fd) {
  removeEntries(fd, stagedDepth);
  ::unlinkat(parentFd, leaf, AT_REMOVEDIR);
}

} // namespace lamello
