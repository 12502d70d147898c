#include "commit/safe_output.h"

#include "commit/output_target.h"
#include "commit/write_checks.h"
#include "common/refusals.h"
#include "writing/header_patching.h"

#include "itkImageFileWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lamello {
namespace {

// What a stop signal finds the output doing.
enum class Phase { open, committing, committed };

// The staging folder of this run, for the signal and crash paths.
std::mutex phaseMutex;
std::atomic<Phase> phase{Phase::open};
std::atomic<int> stopRequested{0};
std::atomic<int> stagingFd{-1};
std::atomic<int> stagingParentFd{-1};
char stagingLeaf[NAME_MAX + 1];
// A run that can be resumed leaves its staging folder to the next run when
// a signal stops it or it crashes.
std::atomic<bool> keptForResume{false};

// Makes the folder `leaf` of `parentFd`, open as `fd`, the one that the
// signal and crash paths remove. Called with phaseMutex held.
void publishStaging(int parentFd, const std::string& leaf, int fd) {
  std::memcpy(stagingLeaf, leaf.c_str(), leaf.size() + 1);
  stagingParentFd = parentFd;
  stagingFd = fd;
}

[[noreturn]] void refuse(const std::string& what, int error) {
  const std::string description =
      what + (error != 0 ? ": " + std::string(std::strerror(error)) : "");
  throw itk::ImageFileWriterException(__FILE__, __LINE__, description.c_str(), ITK_LOCATION);
}

void removeStaging() {
  const int fd = stagingFd.exchange(-1);
  if (fd < 0) {
    return;
  }
  // Renamed first, so that a writer still running on another thread can
  // create nothing more in it by name.
  static char gone[sizeof stagingLeaf + 8];
  const std::size_t length = std::strlen(stagingLeaf);
  std::memcpy(gone, stagingLeaf, length);
  std::memcpy(gone + length, goneSuffix, sizeof goneSuffix);
  const int parent = stagingParentFd;
  const char* const leaf = ::renameat(parent, stagingLeaf, parent, gone) == 0 ? gone : stagingLeaf;
  removeStagingFolder(parent, leaf, fd);
  ::syscall(SYS_close, fd);
}

} // namespace

void discardStaging() {
  if (!keptForResume) {
    removeStaging();
  }
}

void SafeOutput::discardOnStop() {
  keptForResume = false;
}

void SafeOutput::keepForResume() {
  keptForResume_ = keptForResume;
}

bool stagingKeptForResume() {
  return keptForResume && stagingFd >= 0;
}

namespace {

// Syncs a staged file, or a staged folder (a store) with everything in it.
int syncFile(int folderFd, const std::string& name) {
  const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  struct stat status {};
  int error = ::fstat(fd, &status) == 0 ? 0 : errno;
  if (error == 0 && S_ISDIR(status.st_mode)) {
    std::vector<std::string> names;
    error = namesIn(fd, names);
    for (std::size_t i = 0; error == 0 && i < names.size(); ++i) {
      error = syncFile(fd, names[i]);
    }
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  ::close(fd);
  return error;
}

// Whether the folder `name` is a Zarr store (a group or an array at its
// top), which a store may replace; any other folder is left alone.
bool isZarrStore(int folderFd, const std::string& name) {
  struct stat status {};
  return ::fstatat(folderFd, (name + "/.zgroup").c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
         ::fstatat(folderFd, (name + "/.zarray").c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Runs that commit into one folder take turns. A file system without
// flock on folders gets no turns, as before.
class FolderLock {
public:
  explicit FolderLock(int folderFd) : fd_(folderFd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { ::flock(fd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

private:
  int fd_;
};

// Renaming over a file needs write permission on the folder only; a file
// that its owner made read-only is refused, as writing it in place would be.
void checkReplaceable(const std::string& fileName, const std::string& shownName) {
  if (::access(fileName.c_str(), F_OK) == 0 && ::access(fileName.c_str(), W_OK) != 0) {
    refuse("Cannot replace " + shownName, errno);
  }
}

} // namespace

SafeOutput::SafeOutput(const std::string& outputName, const ResumableRun* run)
    : outputName_(outputName) {
  const OutputTarget target = findOutputTarget(outputName);
  if (target.inPlace) {
    inPlace_ = true;
    stagedName_ = outputName;
    struct stat status {};
    if (::stat(outputName.c_str(), &status) == 0) {
      watchWrites(status.st_dev, status.st_ino);
    }
    makeScratchFolder();
    return;
  }
  folder_ = folderOf(target.path);
  baseName_ = baseNameOf(target.path);
  // The library's writer goes by the name given, a link's name.
  givenBaseName_ = baseNameOf(outputName);
  shownFolder_ = target.path.find('/') == std::string::npos ? "" : folder_ + "/";
  checkReplaceable(target.path, shown(baseName_));
  // Only a store replaces a folder, and only a folder that is a store: said
  // before the run writes anything.
  struct stat existing {};
  if (::lstat(target.path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode) &&
      !isZarrStore(AT_FDCWD, target.path)) {
    refuse("Cannot replace " + shown(baseName_), EISDIR);
  }

  const std::string cannot = "Cannot create a staging folder for " + outputName + " in " + folder_;
  folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) {
    refuse(cannot, errno);
  }
  const FolderLock lock(folderFd_);
  std::string leaf;
  int fd = -1;
  const auto sharing = run != nullptr ? run->sharing : ResumableRun::Sharing::none;
  if (run != nullptr && (run->resume || sharing != ResumableRun::Sharing::none)) {
    StagingClaim claim;
    claim.record =
        sharing == ResumableRun::Sharing::none ? run->record : run->record.substr(0, run->shared);
    claim.whole = sharing == ResumableRun::Sharing::none;
    claim.shared = sharing == ResumableRun::Sharing::part;
    fd = adoptAbandonedStaging(folderFd_, claim, leaf);
    resumed_ = fd >= 0;
    record_ = claim.found;
    if (fd < 0 && sharing == ResumableRun::Sharing::finish) {
      throw OneLineRefusal("\"" + outputName + "\" cannot be finished: " +
                           (claim.busy ? "a part of its run, or another --finish, is running"
                                       : "no part of this run was written (--part=K/N)"));
    }
    // Parts share their folder with each other, never with its finishing.
    if (fd < 0 && sharing == ResumableRun::Sharing::part && claim.busy) {
      throw OneLineRefusal("\"" + outputName + "\": its parts are being finished");
    }
  }
  recoverAbandonedCommits(folderFd_, shownFolder_, givenBaseName_);

  // Published under the mutex, so that a stop signal finds the folder whole
  // or not at all.
  const std::lock_guard<std::mutex> published(phaseMutex);
  if (fd < 0) {
    fd = makeStagingFolder(folderFd_, leaf);
  }
  if (fd < 0) {
    refuse(cannot, errno);
  }
  staging_ = shownFolder_ + leaf;
  publishStaging(folderFd_, leaf, fd);
  if (run != nullptr && !resumed_) {
    if (const int error = writeRunRecord(fd, run->record)) {
      removeStaging();
      refuse(cannot, error);
    }
    record_ = run->record;
    // Made whole under the folder's lock: the other parts may share it now.
    if (sharing == ResumableRun::Sharing::part) {
      ::flock(fd, LOCK_SH);
    }
  }
  keptForResume = run != nullptr;
  keptForResume_ = sharing != ResumableRun::Sharing::none;
  // The writers are given the staged files through the descriptor of their
  // folder, where /proc shows it: a name that no rename of a folder on the
  // way can lead elsewhere, for their companions too.
  stagedFilesFd_ = ::openat(fd, stagedFilesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stagedFilesFd_ < 0) {
    const int error = errno;
    removeStaging();
    refuse(cannot, error);
  }
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(stagedFilesFd_) + "/";
  stagedFolder_ = ::access(byDescriptor.c_str(), X_OK) == 0
                      ? byDescriptor
                      : staging_ + "/" + stagedFilesFolder + "/";
  stagedName_ = stagedFolder_ + givenBaseName_;
  watchStagedWrites(stagedFilesFd_);
}

std::string SafeOutput::sharedStagingFolder() const {
  if (inPlace_) {
    return "";
  }
  char* const folder = ::realpath(folder_.c_str(), nullptr);
  if (folder == nullptr) {
    refuse("Cannot find the folder of " + outputName_, errno);
  }
  const std::string path = folder;
  std::free(folder);
  return path + "/" + staging_.substr(staging_.rfind('/') + 1) + "/";
}

void SafeOutput::makeScratchFolder() {
  const char* const temporary = std::getenv("TMPDIR");
  const std::string parent = temporary != nullptr && *temporary == '/' ? temporary : "/tmp";
  std::string templ = parent + "/lamello-scratch-XXXXXX";
  const std::lock_guard<std::mutex> published(phaseMutex);
  folderFd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0 || ::mkdtemp(templ.data()) == nullptr) {
    refuse("Cannot create a scratch folder for " + outputName_ + " in " + parent, errno);
  }
  const std::string leaf = baseNameOf(templ);
  const int fd = ::openat(folderFd_, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    ::unlinkat(folderFd_, leaf.c_str(), AT_REMOVEDIR);
    refuse("Cannot create a scratch folder for " + outputName_ + " in " + parent, error);
  }
  publishStaging(folderFd_, leaf, fd);
  setScratchFolder(templ);
}

SafeOutput::~SafeOutput() {
  stopWatchingWrites();
  if (!committed_ && !keepForRecovery_ && !keptForResume_) {
    const std::lock_guard<std::mutex> guard(phaseMutex);
    removeStaging();
  }
  const int fd = stagingFd.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
  }
  if (stagedFilesFd_ >= 0) {
    ::close(stagedFilesFd_);
  }
  if (folderFd_ >= 0) {
    ::close(folderFd_);
  }
}

std::vector<CommitStep> SafeOutput::planSteps(int files) const {
  std::vector<std::string> names;
  if (const int error = namesIn(files, names)) {
    refuse("Cannot list the staging folder of " + outputName_, error);
  }
  // Companions first, the named file last: a reader that finds the new
  // header finds the new data beside it.
  std::stable_partition(names.begin(), names.end(),
                        [this](const std::string& name) { return name != baseName_; });
  std::vector<CommitStep> steps;
  for (const std::string& name : names) {
    if (const int error = syncFile(files, name)) {
      refuse("Cannot sync " + shown(name), error);
    }
    CommitStep step{name, identityOf(files, name), {}};
    struct stat earlier {};
    struct stat staged {};
    if (::fstatat(folderFd_, name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0) {
      const bool store = ::fstatat(files, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(staged.st_mode);
      if (S_ISDIR(earlier.st_mode) && !(store && isZarrStore(folderFd_, name))) {
        refuse("Cannot replace " + shown(name), EISDIR);
      }
      checkReplaceable(folder_ + "/" + name, shown(name));
      // A store that replaces a file keeps its own folder's mode.
      if (!S_ISLNK(earlier.st_mode) && S_ISDIR(earlier.st_mode) == store) {
        ::fchmodat(files, name.c_str(), earlier.st_mode & 07777, 0);
      }
      step.earlier = identityOf(folderFd_, name);
    }
    steps.push_back(step);
  }
  return steps;
}

void SafeOutput::commit() {
  stopWatchingWrites();
  if (const int failure = firstFailedWrite()) {
    refuse("Writing " + outputName_ + " failed" + (failure < 0 ? ": a write made no progress" : ""),
           failure < 0 ? 0 : failure);
  }
  if (inPlace_) {
    return;
  }
  const FolderLock lock(folderFd_);
  const StagingFolders staging(stagingFd);
  if (!staging.open()) {
    refuse("Cannot open the staging folder of " + outputName_, errno);
  }
  // Written under the link's name, put in place under its target's.
  if (givenBaseName_ != baseName_ &&
      ::renameat2(staging.staged(), givenBaseName_.c_str(), staging.staged(), baseName_.c_str(),
                  RENAME_NOREPLACE) != 0) {
    refuse("Cannot replace " + shown(baseName_) + " through " + outputName_, errno);
  }
  steps_ = planSteps(staging.staged());
  {
    // The journal and the phase together: a stop between them would end the
    // run with a journal of steps never taken.
    const std::lock_guard<std::mutex> guard(phaseMutex);
    if (const int error = writeJournal(stagingFd, steps_)) {
      refuse("Cannot write the commit journal for " + outputName_, error);
    }
    phase = Phase::committing;
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    // Between the steps: a stop signal undoes what is done.
    if (stopRequested != 0) {
      undoAndRefuse(staging, "", 0, i);
    }
    if (const int error = takeStep(folderFd_, staging, steps_[i])) {
      undoAndRefuse(staging, "Cannot replace " + shown(steps_[i].name), error, i + 1);
    }
  }
  // Without its journal the staging folder holds only earlier files: the
  // commit is decided.
  if (::unlinkat(stagingFd, journalName, 0) != 0 || ::fsync(stagingFd) != 0) {
    undoAndRefuse(staging, "Cannot finish replacing " + outputName_, errno, steps_.size());
  }
  int stop = 0;
  {
    const std::lock_guard<std::mutex> guard(phaseMutex);
    phase = Phase::committed;
    committed_ = true;
    stop = stopRequested;
    keptForResume = false;
    removeStaging();
  }
  if (::fsync(folderFd_) != 0) {
    throw NotDurable(outputName_ + " was replaced, but syncing " + folder_ +
                     " failed: " + std::strerror(errno) + "; its durability is not assured");
  }
  if (stop != 0) {
    throw StoppedBySignal(stop, true);
  }
}

void SafeOutput::undoAndRefuse(const StagingFolders& staging, const std::string& what, int error,
                               std::size_t stepsTaken) {
  int undoError = 0;
  for (std::size_t i = stepsTaken; i-- > 0;) {
    if (const int failed = undoStep(folderFd_, staging, steps_[i])) {
      undoError = undoError != 0 ? undoError : failed;
    }
  }
  int stop = 0;
  {
    const std::lock_guard<std::mutex> guard(phaseMutex);
    stop = stopRequested;
    // Left with its journal, the staging folder lets the next run undo what
    // this one could not.
    keepForRecovery_ = undoError != 0;
    phase = keepForRecovery_ ? Phase::committing : Phase::open;
  }
  // Undone whole, the staging folder is again one that began no commit: a
  // resumable run stopped in its commit can be taken over.
  if (undoError == 0) {
    ::unlinkat(stagingFd, journalName, 0);
  }
  if (undoError != 0) {
    refuse((what.empty() ? "Stopped replacing " + outputName_ : what) +
               "; putting the earlier files back failed (" + std::strerror(undoError) +
               "); the next run that writes into " + folder_ + " puts them back",
           error);
  }
  if (stop != 0) {
    throw StoppedBySignal(stop, false);
  }
  refuse(what, error);
}

void SafeOutput::describeFailure(itk::ExceptionObject& error) const {
  std::string description = error.GetDescription() ? error.GetDescription() : "";
  if (!inPlace_) {
    for (auto at = description.find(stagedFolder_); at != std::string::npos;
         at = description.find(stagedFolder_, at)) {
      description.replace(at, stagedFolder_.size(), shownFolder_);
      at += shownFolder_.size();
    }
  }
  // The library's words after a failed write are about what the failure
  // left (a header cut short); the failure itself is the cause.
  const int failure = firstFailedWrite();
  if (failure > 0 && description.find(std::strerror(failure)) == std::string::npos) {
    if (dynamic_cast<itk::ImageFileWriterException*>(&error) != nullptr) {
      description = "Writing " + outputName_ + " failed: " + std::strerror(failure);
    } else {
      description += "; writing " + outputName_ + " failed first: " + std::strerror(failure);
    }
  }
  error.SetDescription(description);
}

void stopOutput(int signal, void (*end)(int signal, bool outputWritten)) {
  const std::lock_guard<std::mutex> guard(phaseMutex);
  if (phase == Phase::committing) {
    stopRequested = signal;
    return;
  }
  end(signal, phase == Phase::committed);
}

void discardStagingAfterCrash() {
  if (phase != Phase::committing && !keptForResume) {
    removeStaging();
  }
}

} // namespace lamello
