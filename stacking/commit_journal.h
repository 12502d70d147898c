#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace lamello {

// A staging folder holds the staged files under their final names in
// `files/`, the earlier files that the commit moves aside in `earlier/`
// where the file system cannot exchange two names, and, while files are
// being put in place, the journal that lets a later run undo a commit that
// a crash cut short. Its run holds a lock on it for its whole life.
constexpr char stagingPrefix[] = ".lamello-staging-";
constexpr char stagedFilesFolder[] = "files";
constexpr char earlierFilesFolder[] = "earlier";
constexpr char journalName[] = "journal";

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

// Putting one staged file in place; files are told apart by inode.
struct CommitStep {
  std::string name;
  ino_t staged = 0;
  ino_t earlier = 0; // 0 when no file had the name
};

// Writes the journal into the staging folder and syncs it and the folder,
// before the first file is put in place. Returns 0 or the errno.
int writeJournal(int stagingFd, const std::vector<CommitStep>& steps);

// The steps of a journal; none when there is none or it was not completed,
// since then no file was put in place.
std::vector<CommitStep> readJournal(int stagingFd);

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
// files that run put there, so a later run's files are never undone.
void recoverAbandonedCommits(int folderFd);

// Removes the folder `leaf` in `parentFd`, open as `fd`, and what it holds
// (two levels). System calls only, so that a crash backstop can call it.
void removeStagingFolder(int parentFd, const char* leaf, int fd);

} // namespace lamello
