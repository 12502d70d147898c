#include "command_line.h"
#include "failure_report.h"
#include "fatal_backstops.h"
#include "memory_limit.h"
#include "open_file_limit.h"
#include "thread_count.h"

#include <exception>

int main(int argc, char* argv[]) {
  lamello::fitMallocToMemoryLimits();
  lamello::installFatalBackstops();
  lamello::useTheProcessCpus();
  lamello::openAsManyFilesAsAllowed();
  try {
    return lamello::runCommandLine(argc, argv);
  } catch (...) {
    return lamello::reportFailure(std::current_exception());
  }
}
