/*
 * Stages an output in a private folder beside its final place and moves it over at the commit. The
 * constructor finds the target, creates the folder and starts the watch on writes; the writer then
 * fills the folder, and commit() syncs, checks and renames its files. The destructor removes the
 * folder unless the renames went through. Its descriptor and path sit in file-wide variables that
 * the signal path reads as well, so a process can hold one SafeOutput at a time.
 */
#include "safe_output.h"

#include "write_checks.h"

#include "itkImageFileWriter.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace lamello {
namespace {

// The staging folder of this run, for a signal handler to remove.
volatile sig_atomic_t stagingFd = -1;
char stagingPath[PATH_MAX];

// An `error` of 0 stands for a failure without an errno, and leaves the system's text off the
// message.
[[noreturn]] void refuse(const std::string& what, int error) {
  const std::string description =
      what + (error != 0 ? ": " + std::string(std::strerror(error)) : "");
  throw itk::ImageFileWriterException(__FILE__, __LINE__, description.c_str(), ITK_LOCATION);
}

// Unlinks every entry of the folder open as `fd`, with system calls only.
void emptyFolder(int fd) {
  alignas(8) char entries[4096];
  // Removing entries can shift those not yet read, so each pass starts again from the beginning. A
  // pass that removes nothing ends the loop, which keeps an entry that cannot be unlinked from
  // holding it forever.
  for (;;) {
    ::lseek(fd, 0, SEEK_SET);
    const long length = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (length <= 0) {
      return;
    }
    bool removed = false;
    for (long at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
          ::unlinkat(fd, name, 0) == 0) {
        removed = true;
      }
      at += entry->d_reclen;
    }
    if (!removed) {
      return;
    }
  }
}

void discardStaging() {
  const int fd = stagingFd;
  if (fd < 0) {
    return;
  }
  // Cleared before the removal, so that a second call, from a signal handler or the destructor,
  // returns at once and does not close the descriptor twice.
  stagingFd = -1;
  emptyFolder(fd);
  ::close(fd);
  ::rmdir(stagingPath);
}

std::vector<std::string> stagedFiles(const std::string& staging) {
  std::vector<std::string> names;
  DIR* const folder = ::opendir(staging.c_str());
  if (folder == nullptr) {
    refuse("Cannot list the staging folder " + staging, errno);
  }
  while (const struct dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(folder);
  return names;
}

void syncFile(const std::string& fileName, int flags) {
  const int fd = ::open(fileName.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved first, since close() may change errno.
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    refuse("Cannot sync " + fileName, error);
  }
  ::close(fd);
}

// Renaming over a file needs write permission on the folder only; a file
// that its owner made read-only is refused, as writing it in place would be.
void checkReplaceable(const std::string& fileName) {
  // A name that does not exist yet passes; errno below comes from the second call.
  if (::access(fileName.c_str(), F_OK) == 0 && ::access(fileName.c_str(), W_OK) != 0) {
    refuse("Cannot replace " + fileName, errno);
  }
}

} // namespace

SafeOutput::SafeOutput(const std::string& outputName) {
  // A symbolic link is written through, as the writer would do it.
  std::string target = outputName;
  struct stat link {};
  if (::lstat(outputName.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(outputName.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  const auto slash = target.rfind('/');
  // "out.mha" gives "." and "out.mha", "/out.mha" gives "/" and "out.mha", "a/b.mha" gives "a" and
  // "b.mha".
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  baseName_ = slash == std::string::npos ? target : target.substr(slash + 1);
  checkReplaceable(folder_ + "/" + baseName_);

  // In the target's own folder, because rename() cannot cross file systems.
  std::string templ = folder_ + "/.lamello-staging-XXXXXX";
  if (templ.size() >= sizeof stagingPath || ::mkdtemp(templ.data()) == nullptr) {
    refuse("Cannot create a staging folder for " + outputName + " in " + folder_,
           templ.size() >= sizeof stagingPath ? ENAMETOOLONG : errno);
  }
  staging_ = templ;
  stagedName_ = staging_ + "/" + baseName_;
  // The path is complete before the descriptor is set, since discardStaging() takes a descriptor
  // of 0 or more as the sign that the path is valid. The length check above leaves room for the
  // terminating null.
  std::memcpy(stagingPath, staging_.c_str(), staging_.size() + 1);
  stagingFd = ::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  struct stat folder {};
  ::stat(staging_.c_str(), &folder);
  watchWrites(folder.st_dev);
}

SafeOutput::~SafeOutput() {
  stopWatchingWrites();
  if (!committed_) {
    discardStaging();
  }
}

void SafeOutput::commit() {
  const std::string finalName = folder_ + "/" + baseName_;
  const std::vector<std::string> names = stagedFiles(staging_);
  // Synced before the renames, so that a crash cannot leave a final name on a file whose data
  // never reached the disk.
  for (const std::string& name : names) {
    syncFile(staging_ + "/" + name, O_RDONLY);
  }
  stopWatchingWrites();
  if (const int failure = firstFailedWrite()) {
    refuse("Writing " + finalName + " failed" + (failure < 0 ? ": a write was cut short" : ""),
           failure < 0 ? 0 : failure);
  }
  for (const std::string& name : names) {
    const std::string final = folder_ + "/" + name;
    checkReplaceable(final);
    struct stat earlier {};
    // A rename brings the staged file's own mode along, so the earlier file's permissions are
    // copied first: a mode of 0100640 masked with 07777 gives 0640.
    if (::stat(final.c_str(), &earlier) == 0) {
      ::chmod((staging_ + "/" + name).c_str(), earlier.st_mode & 07777);
    }
  }

  // No signal between the first rename and the last: the files of one
  // output are replaced together.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  int error = 0;
  std::string failed;
  std::vector<std::string> order;
  for (const std::string& name : names) {
    if (name != baseName_) {
      order.push_back(name);
    }
  }
  // Added even if the writer left no file of this name; the rename then fails and the commit is
  // refused.
  order.push_back(baseName_);
  for (const std::string& name : order) {
    if (::rename((staging_ + "/" + name).c_str(), (folder_ + "/" + name).c_str()) != 0) {
      error = errno;
      failed = name;
      break;
    }
  }
  if (error == 0) {
    committed_ = true;
    discardStaging();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    refuse("Cannot move " + failed + " into " + folder_, error);
  }
  syncFile(folder_, O_RDONLY | O_DIRECTORY);
}

void SafeOutput::showFinalNames(itk::ExceptionObject& error) const {
  std::string description = error.GetDescription() ? error.GetDescription() : "";
  for (auto at = description.find(staging_); at != std::string::npos;
       at = description.find(staging_, at)) {
    // The search goes on after the inserted folder name, so the replacement is not scanned again.
    description.replace(at, staging_.size(), folder_);
    at += folder_.size();
  }
  error.SetDescription(description);
}

void discardStagingAfterSignal() {
  discardStaging();
}

} // namespace lamello
