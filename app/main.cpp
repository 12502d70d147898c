/*
 * Prepares the process in a fixed order of calls, then hands the command line to runCommandLine,
 * whose result becomes the exit status. An exception that escapes it is turned into a status by
 * reportFailure.
 */
#include "app/command_line.h"
#include "commit/safe_output.h"
#include "process/fatal_backstops.h"
#include "process/memory_limit.h"
#include "process/open_file_limit.h"
#include "process/thread_count.h"
#include "stacking/failure_report.h"

#include <exception>
#include <string>

namespace {

// A stopped run into a store keeps what it staged for the next.
std::string stopReport(int signal, bool outputWritten) {
  // The second sentence needs both no output written and staging kept, so a finished run does not
  // suggest --resume.
  return lamello::stopReport(signal, outputWritten) +
         (!outputWritten && lamello::stagingKeptForResume()
              ? "lamello: the chunks written are kept: the same command with --resume goes on "
                "from them\n"
              : "");
}

} // namespace

int main(int argc, char* argv[]) {
  lamello::fitMallocToMemoryLimits();
  lamello::installFatalBackstops({lamello::reportFailure, stopReport, lamello::stopOutput,
                                  lamello::discardStaging, lamello::discardStagingAfterCrash});
  lamello::useTheProcessCpus();
  lamello::openAsManyFilesAsAllowed();
  try {
    return lamello::runCommandLine(argc, argv);
  } catch (...) {
    // std::current_exception is null outside a handler, so this call belongs in the catch block.
    return lamello::reportFailure(std::current_exception());
  }
}
