#include "fatal_backstops.h"

#include "failure_report.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <unistd.h>

namespace lamello {
namespace {

// An exception thrown through a codec's C code has no way to unwind and ends
// in std::terminate; it still carries its message.
[[noreturn]] void reportTerminate() {
  std::_Exit(reportFailure(std::current_exception()));
}

// libpng, for one, calls abort() on a broken file when no jump buffer is set,
// after printing its own message. Only async-signal-safe calls here.
extern "C" void reportAbort(int) {
  static const char message[] = "lamello: a format library aborted the run (its message, if "
                                "any, is above)\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
  ::_exit(EXIT_FAILURE);
}

} // namespace

void installFatalBackstops() {
  std::set_terminate(reportTerminate);
  struct sigaction action = {};
  action.sa_handler = reportAbort;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

} // namespace lamello
