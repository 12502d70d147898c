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

// Runs lamello with `arguments` (argv[0] is the binary's path), killing it
// after `timeoutSeconds`.
ToolRun runTool(const std::vector<std::string>& arguments, int timeoutSeconds = 60);

// The path runTool passes as argv[0].
std::string toolPath();
