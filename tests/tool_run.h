#pragma once

#include <string>
#include <vector>

// What one run of the lamello binary left behind.
struct ToolRun {
  int exitStatus = -1; // -1 when the process did not exit by itself
  int signal = 0;      // the signal that ended it, if any
  bool timedOut = false;
  std::string out;
  std::string err;
};

// How to start lamello, where the defaults do not do.
struct RunOptions {
  int uid = -1;                         // run as this user when the tests run as root
  std::vector<std::string> environment; // "NAME=value", added to the tests' own
  std::string workingDirectory;         // empty: the tests' own
  std::string program;                  // empty: toolPath()
  bool stdoutReaderGone = false;        // standard output is a pipe nobody reads any more
  std::string standardInput;            // what standard input holds; empty: /dev/null
};

// lamello started in the background with `arguments` (argv[0] is the
// binary's path).
class RunningTool {
public:
  explicit RunningTool(const std::vector<std::string>& arguments, const RunOptions& options = {});
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  void signal(int number) const;
  int pid() const { return pid_; }

  // Waits for the end of the run, killing it after `timeoutSeconds`.
  ToolRun wait(int timeoutSeconds = 60);

private:
  int pid_ = -1;
  std::string outPath_;
  std::string errPath_;
  std::string inPath_;
};

// Runs lamello with `arguments` to its end, killing it after `timeoutSeconds`.
ToolRun runTool(const std::vector<std::string>& arguments, int timeoutSeconds = 60);
ToolRun runTool(const std::vector<std::string>& arguments, const RunOptions& options,
                int timeoutSeconds = 60);

// The path runTool passes as argv[0].
std::string toolPath();

// The whole contents of a file; empty when it cannot be read.
std::string fileContents(const std::string& fileName);

// Replaces the contents of a file with `bytes`.
void writeBytes(const std::string& fileName, const std::string& bytes);

// The whole contents of a gzip file, inflated by zlib's own reader.
std::string gunzippedContents(const std::string& fileName);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// The handler names that a failed handler lookup lists, in the order given.
std::vector<std::string> triedHandlers(const std::string& report);

// Checks that a run ended with status 1 and the library's failure report.
void expectFailureReport(const ToolRun& run);

// Checks that a run ended with status 1 and exactly one line of lamello's
// own that starts with `start`.
void expectOneLineReport(const ToolRun& run, const std::string& start);

// `report` with the object addresses it prints left out ("0x" stays): they
// differ from run to run.
std::string withoutAddresses(const std::string& report);
