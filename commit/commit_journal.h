#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lamello {

// A staging folder carries lamello's marker, and holds the staged files
// under their final names in `files/`, the earlier files that the commit
// moves aside in `earlier/` where the file system cannot exchange two names,
// and, while files are being put in place, the journal that lets a later run
// undo a commit that a crash cut short. Its run holds a lock on it for its
// whole life.
constexpr char stagingPrefix[] = ".lamello-staging-";
constexpr char markerName[] = "marker";
constexpr char stagedFilesFolder[] = "files";
constexpr char earlierFilesFolder[] = "earlier";
constexpr char journalName[] = "journal";
// What a run that can be resumed keeps of itself: the description of its
// command and slices that a later run must match to go on from its files.
constexpr char runRecordName[] = "run";
// What a staging folder is renamed to, after its commit or failure, just
// before it is removed.
constexpr char goneSuffix[] = ".gone";

// Creates a staging folder in `folderFd`, marked as lamello's, with its two
// folders, and returns it open and locked; its name goes to `leaf`. Returns
// -1 with errno set where it cannot.
int makeStagingFolder(int folderFd, std::string& leaf);

// Keeps `run` as the run record of the staging folder `stagingFd`, synced.
// Returns 0 or the errno.
int writeRunRecord(int stagingFd, const std::string& run);

// Which ended run's staging folder a run takes over: one whose run record
// is `record`, or begins with it where not `whole`, that began no commit.
// A `shared` claim takes it with a shared lock, beside the other parts of
// its run. What is found: the folder's run record, and whether a matching
// folder was passed over because a live run holds it.
struct StagingClaim {
  std::string record;
  bool whole = true;
  bool shared = false;
  std::string found;
  bool busy = false;
};

// Takes over the staging folder that `claim` describes in `folderFd`, and
// returns it open and locked, its name in `leaf`; -1 where there is none.
// Called with the folder's lock held.
int adoptAbandonedStaging(int folderFd, StagingClaim& claim, std::string& leaf);

// The two folders inside a staging folder, open for the steps of a commit.
class StagingFolders {
public:
  explicit StagingFolders(int stagingFd);
  ~StagingFolders();
  StagingFolders(const StagingFolders&) = delete;
  StagingFolders& operator=(const StagingFolders&) = delete;
  bool open() const { return staged_ >= 0 && earlier_ >= 0; }
  int staged() const { return staged_; }
  int earlier() const { return earlier_; }

private:
  int staged_;
  int earlier_;
};

// Adds the names in the folder `folderFd` to `names`. Returns 0 or the errno.
int namesIn(int folderFd, std::vector<std::string>& names);

// What tells one file from another beyond its inode number, which a file
// system gives again once the file is gone: its birth time where the file
// system keeps one, its modification time and its size.
struct FileIdentity {
  std::uint64_t inode = 0; // 0: no file
  std::int64_t born = 0;   // nanoseconds; 0 where the file system keeps none
  std::int64_t modified = 0;
  std::uint64_t size = 0;
  bool operator==(const FileIdentity& other) const;
};

// The identity of `name` in `folderFd`, not following a link; no file
// (inode 0) where there is none.
FileIdentity identityOf(int folderFd, const std::string& name);

// Putting one staged file in place.
struct CommitStep {
  std::string name; // a name in the output's folder, without a slash
  FileIdentity staged;
  FileIdentity earlier; // no file where none had the name
};

// Writes the journal into the staging folder and syncs it and the folder,
// before the first file is put in place. Returns 0 or the errno.
int writeJournal(int stagingFd, const std::vector<CommitStep>& steps);

// A staging folder's journal, as a later run finds it.
struct Journal {
  // none: no journal, or one not completed, so no file was put in place;
  // complete: `steps` are the commit's; foreign: not a journal lamello
  // wrote, or one that names files outside the output's folder.
  enum class State { none, complete, foreign } state = State::none;
  std::vector<CommitStep> steps;
};
Journal readJournal(int stagingFd);

// Puts the staged file of `step` in place, keeping the earlier one in the
// staging folder. Returns 0 or the errno.
int takeStep(int folderFd, const StagingFolders& staging, const CommitStep& step);

// Puts the earlier file of `step` back wherever the commit left it, and
// removes the staged one where no earlier file had its name; a step that was
// not taken, or was taken only in part, is undone as far as it went.
// Returns 0 or the errno.
int undoStep(int folderFd, const StagingFolders& staging, const CommitStep& step);

// Undoes the commit of every staging folder in the folder `folderFd` whose
// run has ended and that belongs to this user, and removes it. Called with
// the folder's lock held. Undoing touches only names that still hold the
// files that run put there, by their identity, so a later run's or the
// user's files are never undone. A folder without lamello's marker, with a
// journal that is not lamello's, or that still holds a file the journal
// does not account for is left alone, with one line on standard error.
// `shownFolder` is the folder as the user named it, for that line. The
// slabs that a stopped resumable run kept are left for its --resume, but
// for a run of the same output (`output`, a name in the folder), which
// writes it afresh, and past resumableDays days; their removal is told in
// one line.
void recoverAbandonedCommits(int folderFd, const std::string& shownFolder,
                             const std::string& output);

// How long the slabs a stopped run kept wait for its --resume.
constexpr int resumableDays = 7;

// Removes the folder `leaf` in `parentFd`, open as `fd`, and what it holds
// (two levels). System calls only, so that a crash backstop can call it.
void removeStagingFolder(int parentFd, const char* leaf, int fd);

} // namespace lamello
