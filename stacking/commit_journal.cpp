/*
 * Moves staged files into their folder step by step and can put the folder back after a run that
 * died midway. writeJournal must succeed before the first takeStep, since recovery knows only the
 * steps the journal names. Files are recognised by inode number, so undoStep can tell from the
 * folders alone whether a step was taken. recoverAbandonedCommits locks each leftover staging
 * folder, undoes its steps in reverse and then removes it.
 */
#include "commit_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lamello {
namespace {

constexpr char journalHeader[] = "lamello commit journal 1\n";
constexpr char journalEnd[] = "end\n";

// Not through the write checks: the signal and crash paths call these.
void closeRaw(int fd) {
  ::syscall(SYS_close, fd);
}

// Repeats whole passes until one removes nothing, since deleting while listing can make the
// listing skip entries. Folders are entered only while depth is above zero, so a depth of 1 clears
// files and one level of subfolders. The entries go into a stack buffer, without the heap that
// opendir would use.
void removeEntries(int fd, int depth) {
  alignas(8) char entries[4096];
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
          // The call stands left of the || so that it still runs when an earlier entry has already
          // set removed.
          removed = ::unlinkat(fd, name, AT_REMOVEDIR) == 0 || removed;
        }
      }
    }
  }
}

// Zero stands for no file and matches nothing; a symbolic link is compared itself, not its target.
bool sameFile(int folderFd, const std::string& name, ino_t file) {
  struct stat status {};
  return file != 0 && ::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         status.st_ino == file;
}

bool exists(int folderFd, const std::string& name) {
  struct stat status {};
  return ::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

int errorOf(int result) {
  return result == 0 ? 0 : errno;
}

// File systems without RENAME_EXCHANGE or RENAME_NOREPLACE say so this way.
bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

} // namespace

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
  // Opening "." anew gives the stream its own position and a descriptor that closedir may close,
  // so folderFd stays usable.
  const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* const folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (folder == nullptr) {
    return errno;
  }
  while (const struct dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(folder);
  return 0;
}

int writeJournal(int stagingFd, const std::vector<CommitStep>& steps) {
  std::string text = journalHeader;
  for (const CommitStep& step : steps) {
    // The byte count lets a name hold spaces or newlines: staged 41, earlier 0 and "a b.tif" give
    // "41 0 7 a b.tif".
    text += std::to_string(step.staged) + " " + std::to_string(step.earlier) + " " +
            std::to_string(step.name.size()) + " " + step.name + "\n";
  }
  text += journalEnd;
  const int fd =
      ::openat(stagingFd, journalName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      error = written == 0 ? EIO : errno;
    }
  }
  // The file is synced first and its folder after it, so that both the text and the journal's name
  // are on disk before success is reported.
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::fsync(stagingFd) != 0) {
    error = errno;
  }
  return error;
}

// Gives no steps for a journal that is absent, lacks its header or end mark, or has one malformed
// line; a partial list is not returned.
std::vector<CommitStep> readJournal(int stagingFd) {
  const int fd = ::openat(stagingFd, journalName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return {};
  }
  std::string text;
  char buffer[4096];
  for (ssize_t length; (length = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(length));
  }
  ::close(fd);
  const std::string end = journalEnd;
  if (text.rfind(journalHeader, 0) != 0 || text.size() < end.size() ||
      text.compare(text.size() - end.size(), end.size(), end) != 0) {
    return {};
  }
  std::vector<CommitStep> steps;
  const char* at = text.c_str() + std::strlen(journalHeader);
  const char* const last = text.c_str() + text.size() - end.size();
  while (at < last) {
    CommitStep step;
    unsigned long long staged = 0;
    unsigned long long earlier = 0;
    std::size_t length = 0;
    int consumed = 0;
    // %n is not counted in the result, hence 3. For "41 0 7 a b.tif" consumed is 6, the name
    // starts at 7, its newline is at 14, and the next line starts at 15.
    if (std::sscanf(at, "%llu %llu %zu%n", &staged, &earlier, &length, &consumed) != 3 ||
        at[consumed] != ' ' || at + consumed + 1 + length >= last ||
        at[consumed + 1 + length] != '\n') {
      return {};
    }
    step.staged = static_cast<ino_t>(staged);
    step.earlier = static_cast<ino_t>(earlier);
    step.name.assign(at + consumed + 1, length);
    steps.push_back(step);
    at += consumed + 1 + length + 1;
  }
  return steps;
}

int takeStep(int folderFd, const StagingFolders& sub, const CommitStep& step) {
  const char* const name = step.name.c_str();
  // An exchange leaves the earlier file in the staged folder under the same name; for a new name,
  // NOREPLACE fails if a file has appeared there meanwhile.
  const int flags = step.earlier != 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  const int error = errorOf(::renameat2(sub.staged(), name, folderFd, name, flags));
  if (!unsupported(error)) {
    return error;
  }
  // Without an exchange the earlier file must be set aside first, or the second rename would
  // destroy it. Between the two renames the name is absent from the folder.
  if (step.earlier != 0) {
    if (::renameat(folderFd, name, sub.earlier(), name) != 0) {
      return errno;
    }
  }
  return errorOf(::renameat(sub.staged(), name, folderFd, name));
}

int undoStep(int folderFd, const StagingFolders& sub, const CommitStep& step) {
  const char* const name = step.name.c_str();
  const bool stagedInPlace = sameFile(folderFd, step.name, step.staged);
  if (step.earlier == 0) {
    // Only the staged file itself is removed; if the step was not taken, or another file now has
    // the name, there is nothing to undo.
    return stagedInPlace ? errorOf(::unlinkat(folderFd, name, 0)) : 0;
  }
  // After an exchange the earlier file sits where the staged one was; where
  // the file system could not exchange, it was moved aside first.
  int from = -1;
  if (sameFile(sub.staged(), step.name, step.earlier)) {
    from = sub.staged();
  } else if (sameFile(sub.earlier(), step.name, step.earlier)) {
    from = sub.earlier();
  }
  // With staged 41 and earlier 30, the rename puts 30 back over 41, or into the gap a half-done
  // fallback left. If 30 is in neither staging folder, or a third file holds the name, the folder
  // is left as it is.
  if (from < 0 || !(stagedInPlace || !exists(folderFd, step.name))) {
    return 0;
  }
  return errorOf(::renameat(from, name, folderFd, name));
}

void recoverAbandonedCommits(int folderFd) {
  std::vector<std::string> names;
  namesIn(folderFd, names);
  for (const std::string& leaf : names) {
    struct stat status {};
    if (leaf.rfind(stagingPrefix, 0) != 0 ||
        ::fstatat(folderFd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      continue;
    }
    const int fd =
        ::openat(folderFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // A folder whose lock is held, or cannot be tested, belongs to a live run.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const std::vector<CommitStep> steps = readJournal(fd);
    const StagingFolders sub(fd);
    // No steps means no complete journal, so only clearing up remains. With steps but subfolders
    // that do not open, the staging folder is kept.
    bool undone = steps.empty() || sub.open();
    for (auto step = steps.rbegin(); sub.open() && step != steps.rend(); ++step) {
      // undoStep stands left of the && so that the remaining steps are still undone after one
      // fails.
      undone = undoStep(folderFd, sub, *step) == 0 && undone;
    }
    // A failed undo keeps the staging folder, which may hold the only copy of an earlier file, and
    // its journal for a later run to try again.
    if (undone) {
      ::fsync(folderFd);
      removeStagingFolder(folderFd, leaf.c_str(), fd);
    }
    ::close(fd);
  }
}

// Here fd is the staging folder itself, which the caller still has to close. Depth 1 reaches the
// files inside its subfolders; anything deeper stays, and then the folder does too.
void removeStagingFolder(int parentFd, const char* leaf, int fd) {
  removeEntries(fd, 1);
  ::unlinkat(parentFd, leaf, AT_REMOVEDIR);
}

} // namespace lamello
