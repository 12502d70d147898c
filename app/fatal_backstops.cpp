#include "fatal_backstops.h"

#include "failure_report.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <unistd.h>

namespace lamello {
namespace {

// An exception thrown through a codec's C code has no way to unwind and ends
// in std::terminate; it still carries its message.
[[noreturn]] void reportTerminate() {
  std::_Exit(reportFailure(std::current_exception()));
}

// libpng, for one, calls abort() on a broken file when no jump buffer is set,
// after printing its own message; ITK 5.2's JPEG handler dereferences a bad
// pointer on a file cut short. A script must still see status 1 and a cause,
// not a signal. Only async-signal-safe calls here.
extern "C" void reportFatalSignal(int signal) {
  static const char aborted[] = "lamello: a format library aborted the run (its message, if "
                                "any, is above)\n";
  static const char crashed[] = "lamello: a format library crashed on the input files "
                                "(invalid memory access or arithmetic fault)\n";
  const char* const message = signal == SIGABRT ? aborted : crashed;
  const std::size_t length = signal == SIGABRT ? sizeof aborted - 1 : sizeof crashed - 1;
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, length);
  ::_exit(EXIT_FAILURE);
}

} // namespace

void installFatalBackstops() {
  std::set_terminate(reportTerminate);
  struct sigaction action = {};
  action.sa_handler = reportFatalSignal;
  action.sa_flags = SA_RESETHAND; // a fault inside the handler ends the process as usual
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) {
    sigaction(signal, &action, nullptr);
  }
}

} // namespace lamello
