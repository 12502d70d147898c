#include "fatal_backstops.h"

#include "failure_report.h"
#include "file_in_progress.h"
#include "safe_output.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <unistd.h>

namespace lamello {
namespace {

// An exception thrown through a codec's C code has no way to unwind and ends
// in std::terminate; it still carries its message.
[[noreturn]] void reportTerminate() {
  discardStagingAfterSignal();
  std::_Exit(reportFailure(std::current_exception()));
}

void say(const char* text) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// libpng, for one, calls abort() on a broken file when no jump buffer is set,
// after printing its own message; ITK 5.2's JPEG handler dereferences a bad
// pointer on a file cut short. A script must still see status 1 and a cause,
// not a signal. Only async-signal-safe calls here.
extern "C" void reportFatalSignal(int signal) {
  discardStagingAfterSignal();
  const char* const file = fileInProgress();
  if (signal == SIGABRT) {
    say("lamello: a format library aborted the run");
  } else {
    say("lamello: a format library crashed (invalid memory access or arithmetic fault)");
  }
  if (file != nullptr) {
    say(" while reading \"");
    say(file);
    say("\"");
  }
  say(signal == SIGABRT ? " (its message, if any, is above)\n" : "\n");
  ::_exit(EXIT_FAILURE);
}

extern "C" void reportStopSignal(int signal) {
  discardStagingAfterSignal();
  say(signal == SIGINT    ? "lamello: interrupted (SIGINT)"
      : signal == SIGTERM ? "lamello: terminated (SIGTERM)"
                          : "lamello: hung up (SIGHUP)");
  say("; the output was not written\n");
  ::_exit(EXIT_FAILURE);
}

void handle(std::initializer_list<int> signals, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESETHAND; // a fault inside the handler ends the process as usual
  sigfillset(&action.sa_mask);    // one handler at a time
  for (const int signal : signals) {
    sigaction(signal, &action, nullptr);
  }
}

} // namespace

void installFatalBackstops() {
  std::set_terminate(reportTerminate);
  handle({SIGABRT, SIGSEGV, SIGBUS, SIGFPE}, reportFatalSignal);
  handle({SIGINT, SIGTERM, SIGHUP}, reportStopSignal);
}

} // namespace lamello
