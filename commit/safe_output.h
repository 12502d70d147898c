#pragma once

#include "commit/commit_journal.h"

#include "itkMacro.h"

#include <exception>
#include <string>
#include <vector>

namespace lamello {

// Makes the output and its companion files (.raw, .img, .sdt ...) appear
// only complete, and together. The writer writes under the final base names
// into a private staging folder beside the output, so that a header naming
// its data file by base name stays right. commit() checks that every write
// succeeded, syncs, and puts the files in place one by one, keeping each
// earlier file in the staging folder until all are in place; if a step
// fails, the steps before it are undone. Runs committing into one folder
// take turns, and a journal lets a later run undo a commit that a crash cut
// short. Until then any earlier output stays as it was, and a staging
// folder that is not committed is removed.
// A run that a later one can go on from. Its staging folder keeps `record`,
// the description of its command and slices, and is left to the next run
// when a stop signal or a crash ends this one. With `resume`, the staging
// folder that an ended run of the same record left, if any, is taken over
// with what it holds.
// A run in parts shares one staging folder: each part takes over the one
// whose record begins with the record's first `shared` bytes, beside the
// parts still running, or makes it; the run that finishes them takes it
// over alone, and makes none. Neither removes it, but by its commit.
struct ResumableRun {
  std::string record;
  bool resume = false;
  enum class Sharing { none, part, finish } sharing = Sharing::none;
  std::size_t shared = 0;
};

class SafeOutput {
public:
  explicit SafeOutput(const std::string& outputName, const ResumableRun* run = nullptr);
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // The name to give the writer.
  const std::string& stagedName() const { return stagedName_; }
  // The staging folder by its path from the root, for other processes that
  // write into its files (the writer's name goes through this process's
  // descriptor); empty for an output written in place. The staged files are
  // in its `stagedFilesFolder`.
  std::string sharedStagingFolder() const;
  // Whether the staging folder is an earlier run's, taken over, and its run
  // record.
  bool resumed() const { return resumed_; }
  const std::string& runRecord() const { return record_; }
  // For a resumable run that turns out to write nothing a later run could
  // go on from: a stop removes the staging folder after all.
  void discardOnStop();
  // For a resumable run that failed after it synced planes: its staging
  // folder is left to a later run, as a stop leaves it.
  void keepForResume();

  // An existing FIFO, device or socket is written in place and whole, as the
  // library writes it: there is no earlier file to keep. What the writers
  // need beside it goes into a private scratch folder, removed on every
  // exit path but SIGKILL.
  bool inPlace() const { return inPlace_; }

  void commit();

  // The failure of a run as the user should see it: the final names where a
  // library's message names staged ones, and the failed write, if one came
  // first, that the library's message may not tell of (a full disk).
  void describeFailure(itk::ExceptionObject& error) const;

private:
  std::string shown(const std::string& name) const { return shownFolder_ + name; }
  void makeScratchFolder();
  [[noreturn]] void undoAndRefuse(const StagingFolders& staging, const std::string& what, int error,
                                  std::size_t stepsTaken);
  // The steps that put the files staged in `files` in place.
  std::vector<CommitStep> planSteps(int files) const;

  std::string outputName_;
  std::string folder_;
  std::string shownFolder_;   // as the output was named: empty for a bare name
  std::string baseName_;      // of the file the output name leads to
  std::string givenBaseName_; // of the output name
  std::string staging_;
  std::string stagedFolder_; // the staged files' folder as the writer is given it
  std::string stagedName_;
  std::string record_;
  int folderFd_ = -1;
  int stagedFilesFd_ = -1;
  bool inPlace_ = false;
  bool resumed_ = false;
  bool committed_ = false;
  bool keepForRecovery_ = false;
  bool keptForResume_ = false;
  std::vector<CommitStep> steps_;
};

// A stop signal that arrived while the output was being committed: the
// commit finished or was undone first, as `outputWritten` tells.
struct StoppedBySignal : std::exception {
  StoppedBySignal(int number, bool written) : signal(number), outputWritten(written) {}
  const char* what() const noexcept override { return "stopped by a signal"; }
  int signal;
  bool outputWritten;
};

// The output was put in place, but syncing its folder failed: it may not
// survive a crash of the machine.
struct NotDurable : std::exception {
  explicit NotDurable(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// For the thread that takes the stop signals. Outside a commit: calls `end`,
// which must remove the staging folder and not return, while no commit can
// begin. During a commit: leaves the signal to the commit, which finishes or
// undoes itself and then throws StoppedBySignal.
void stopOutput(int signal, void (*end)(int signal, bool outputWritten));

// For the stop signals: removes the staging folder, if any, unless its run
// can be resumed. Async-signal-safe.
void discardStaging();

// Whether a stop leaves the staging folder to a later run.
bool stagingKeptForResume();

// For the crash backstops: removes the staging folder unless files are being
// put in place, where the journal lets the next run undo the commit.
// Async-signal-safe.
void discardStagingAfterCrash();

} // namespace lamello
