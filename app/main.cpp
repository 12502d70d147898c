#include "command_line.h"
#include "failure_report.h"
#include "fatal_backstops.h"
#include "thread_count.h"

#include <exception>

int main(int argc, char* argv[]) {
  lamello::installFatalBackstops();
  lamello::useTheProcessCpus();
  try {
    return lamello::runCommandLine(argc, argv);
  } catch (...) {
    return lamello::reportFailure(std::current_exception());
  }
}
