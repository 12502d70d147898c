/*
 * Starts the program under test as a child process and hands back its exit status and output for
 * the tests to check. The RunningTool constructor opens capture files, forks, and in the child
 * rewires the standard streams before execv. wait then polls for the end, reads the captures into
 * a ToolRun and deletes them, so call it once per run. The free functions below it read files and
 * pick apart the error text that a ToolRun carries.
 */
#include "tool_run.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

namespace {

int openCapture(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + path);
  }
  return fd;
}

// No message names a file of the build machine's source tree (slices and
// outputs may lie under it).
void expectNoSourcePath(const std::string& err) {
  const std::string root = LAMELLO_SOURCE_DIR "/";
  // Resuming at `at + 1` tests each place where the root occurs, not just the first. With a root
  // of "/src/", "/src/common/a.cpp" fails the check while "/src/out/v.nrrd" passes.
  for (auto at = err.find(root); at != std::string::npos; at = err.find(root, at + 1)) {
    for (const std::string floor : {"common/", "process/", "writing/", "commit/", "handlers/",
                                    "registry/", "reading/", "cluster/", "app/"}) {
      EXPECT_NE(err.compare(at + root.size(), floor.size(), floor), 0) << err;
    }
  }
}

} // namespace

std::string toolPath() {
  return LAMELLO_PATH;
}

RunningTool::RunningTool(const std::vector<std::string>& arguments, const RunOptions& options) {
  // The process id keeps test processes running side by side apart, and the counter keeps apart
  // the runs within one of them.
  static int runs = 0;
  const std::string base = ::testing::TempDir() + "lamello_run_" + std::to_string(::getpid()) +
                           "_" + std::to_string(++runs) + "_";
  outPath_ = base + "out";
  errPath_ = base + "err";
  const int outFd = openCapture(outPath_);
  const int errFd = openCapture(errPath_);
  const std::string inPath = options.standardInput.empty() ? "/dev/null" : base + "in";
  if (!options.standardInput.empty()) {
    std::ofstream(inPath, std::ios::binary) << options.standardInput;
  }

  std::vector<char*> argv;
  std::string program = options.program.empty() ? toolPath() : options.program;
  argv.push_back(program.data());
  // execv wants writable char pointers, so argv points into these copies. The vector must not grow
  // once the pointers are taken.
  std::vector<std::string> copies(arguments);
  for (std::string& argument : copies) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    int reader[2] = {-1, -1};
    // With the read end closed, what the child writes to standard output meets a broken pipe, and
    // the capture file stays empty.
    if (options.stdoutReaderGone && ::pipe(reader) == 0) {
      ::close(reader[0]);
      ::dup2(reader[1], STDOUT_FILENO);
    } else {
      ::dup2(outFd, STDOUT_FILENO);
    }
    ::dup2(errFd, STDERR_FILENO);
    // Opened before the user changes, as the capture files were, so the new user needs no rights
    // to these paths.
    const int inFd = ::open(inPath.c_str(), O_RDONLY);
    ::dup2(inFd, STDIN_FILENO);
    // The group goes first: once setuid has given up root, setgid would be refused. The one number
    // serves as both user and group id.
    if (options.uid >= 0 && ::geteuid() == 0 &&
        (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0)) {
      ::_exit(126);
    }
    // From here a relative program path is looked up in the new folder. Status 126 means this
    // preparation failed, 127 that execv did.
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    for (const std::string& setting : options.environment) {
      ::putenv(const_cast<char*>(setting.c_str()));
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  // Set only when a file was written, so that wait never removes /dev/null.
  if (!options.standardInput.empty()) {
    inPath_ = inPath;
  }
}

// Only sends the signal. The ended child keeps its pid until wait collects it, so signal before
// wait, not after.
void RunningTool::signal(int number) const {
  ::kill(pid_, number);
}

ToolRun RunningTool::wait(int timeoutSeconds) {
  ToolRun run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // WNOHANG gives 0 while the child still runs, and its pid once the status has been collected.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      run.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal leaves exitStatus at -1; one that exited leaves signal at 0.
  if (WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  run.out = fileContents(outPath_);
  run.err = fileContents(errPath_);
  expectNoSourcePath(run.err);
  std::remove(outPath_.c_str());
  std::remove(errPath_.c_str());
  if (!inPath_.empty()) {
    std::remove(inPath_.c_str());
  }
  return run;
}

ToolRun runTool(const std::vector<std::string>& arguments, int timeoutSeconds) {
  return RunningTool(arguments).wait(timeoutSeconds);
}

ToolRun runTool(const std::vector<std::string>& arguments, const RunOptions& options,
                int timeoutSeconds) {
  return RunningTool(arguments, options).wait(timeoutSeconds);
}

std::string gunzippedContents(const std::string& fileName) {
  gzFile in = gzopen(fileName.c_str(), "rb");
  std::string bytes;
  char block[1 << 16];
  // gzread gives 0 at the end and -1 on an error. Both stop the loop, so a damaged file yields the
  // bytes inflated up to there, and zlib passes a file without a gzip header through unchanged.
  for (int n; in != nullptr && (n = gzread(in, block, sizeof block)) > 0;) {
    bytes.append(block, static_cast<std::size_t>(n));
  }
  if (in != nullptr) {
    gzclose(in);
  }
  return bytes;
}

std::string fileContents(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeBytes(const std::string& fileName, const std::string& bytes) {
  std::ofstream(fileName, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line end adds no empty line: "a\nb\n" gives two lines, "a\n\n" gives "a" and an empty
  // one.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> triedHandlers(const std::string& report) {
  std::vector<std::string> names;
  bool inList = false;
  for (const std::string& line : linesOf(report)) {
    if (line == "  Tried to create one of the following:") {
      inList = true;
    } else if (line == "  You probably failed to set a file suffix, or") {
      inList = false;
    } else if (inList) {
      names.push_back(line.substr(line.find_first_not_of(' ')));
    }
  }
  return names;
}

void expectFailureReport(const ToolRun& run) {
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.signal, 0);
  // The library's report, whole and last: lamello's own lines, and what a
  // library printed while it read, come before it.
  const std::size_t report = run.err.find("ExceptionObject caught !\n\nitk::");
  // Stops this function when the report is missing, since the search below needs a real position.
  ASSERT_NE(report, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("\nlamello: ", report), std::string::npos) << run.err;
}

void expectOneLineReport(const ToolRun& run, const std::string& start) {
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.signal, 0);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(run.err.rfind("lamello: " + start, 0), 0u) << run.err;
  EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
}

std::string withoutAddresses(const std::string& report) {
  // Written out: GCC 12 warns inside std::regex under the sanitizers.
  const auto hexDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string text;
  // Either branch moves `i` on. "(0x7f3a)" becomes "(0x)"; an uppercase letter ends the digits and
  // is kept.
  for (std::size_t i = 0; i < report.size();) {
    if (report.compare(i, 2, "0x") == 0) {
      text += "0x";
      for (i += 2; i < report.size() && hexDigit(report[i]); ++i) {
      }
    } else {
      text += report[i++];
    }
  }
  return text;
}
