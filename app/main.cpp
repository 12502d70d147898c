#include "app/command_line.h"
#include "commit/safe_output.h"
#include "process/fatal_backstops.h"
#include "process/memory_limit.h"
#include "process/open_file_limit.h"
#include "process/thread_count.h"
#include "stacking/failure_report.h"

#include <exception>

int main(int argc, char* argv[]) {
  lamello::fitMallocToMemoryLimits();
  lamello::installFatalBackstops({lamello::reportFailure, lamello::stopReport, lamello::stopOutput,
                                  lamello::discardStaging, lamello::discardStagingAfterCrash});
  lamello::useTheProcessCpus();
  lamello::openAsManyFilesAsAllowed();
  try {
    return lamello::runCommandLine(argc, argv);
  } catch (...) {
    return lamello::reportFailure(std::current_exception());
  }
}
