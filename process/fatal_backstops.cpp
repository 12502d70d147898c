#include "process/fatal_backstops.h"

#include "process/crash_place.h"
#include "process/crash_stack.h"
#include "process/file_in_progress.h"
#include "process/memory_limit.h"
#include "process/stop_signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace lamello {
namespace {

// Set once, before any handler is installed or any thread started.
RunEnds run;

// An exception thrown through a codec's C code has no way to unwind and ends
// in std::terminate; it still carries its message.
[[noreturn]] void reportTerminate() {
  // One report, whichever threads end here at once.
  static std::atomic<bool> reporting{false};
  if (reporting.exchange(true)) {
    for (;;) {
      ::pause();
    }
  }
  run.discardAfterCrash();
  std::_Exit(run.reportFailure(std::current_exception()));
}

// A raw system call: the write checks' replacement of write() is not for
// signal paths.
void say(const char* text, int fd = STDERR_FILENO) {
  ::syscall(SYS_write, fd, text, std::strlen(text));
}

// libpng, for one, calls abort() on a broken file when no jump buffer is set,
// after printing its own message; ITK 5.2's JPEG handler dereferences a bad
// pointer on a file cut short. A script must still see status 1 and a cause,
// not a signal: a format library's while this thread reads a slice, else the
// object where the fault was (MPI's, say). Only async-signal-safe calls here.
extern "C" void reportFatalSignal(int signal, siginfo_t*, void* context) {
  run.discardAfterCrash();
  const char* const file = fileInProgress();
  char object[256];
  const bool placed = file == nullptr && signal != SIGABRT &&
                      objectAt(faultAddress(context), object, sizeof object);
  if (signal == SIGABRT) {
    say(file != nullptr ? "lamello: a format library aborted the run" : "lamello: the run aborted");
  } else if (file != nullptr) {
    say("lamello: a format library crashed (invalid memory access or arithmetic fault)");
  } else {
    say("lamello: the run crashed (invalid memory access or arithmetic fault)");
    if (placed) {
      say(" in ");
      say(object);
    }
  }
  if (file != nullptr) {
    say(" while reading \"");
    say(file);
    say("\"");
  }
  say(signal == SIGABRT ? " (its message, if any, is above)" : "");
  say(memoryLimitNoteIfNear());
  say("\n");
  ::_exit(EXIT_FAILURE);
}

// The other threads run on until the process ends; what their libraries
// say of the staging folder vanishing under them is not for the user.
[[noreturn]] void endByStopSignal(int signal, bool outputWritten) {
  const std::string report = run.stopReport(signal, outputWritten);
  const int stderrCopy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (stderrCopy >= 0 && null >= 0) {
    ::dup2(null, STDERR_FILENO);
  }
  run.discard();
  say(report.c_str(), stderrCopy >= 0 ? stderrCopy : STDERR_FILENO);
  ::_exit(EXIT_FAILURE);
}

// The one thread that takes the stop signals. A commit under way finishes or
// undoes itself before the run ends.
void takeStopSignals(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (::sigwait(&signals, &signal) == 0) {
      run.stopOutput(signal, endByStopSignal);
    }
  }
}

void handle(std::initializer_list<int> signals, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  // A fault inside the handler ends the process as usual; a stack overflow
  // is handled on the thread's crash stack.
  action.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_SIGINFO;
  sigfillset(&action.sa_mask); // one handler at a time
  for (const int signal : signals) {
    sigaction(signal, &action, nullptr);
  }
}

} // namespace

void installFatalBackstops(const RunEnds& ends) {
  run = ends;
  std::set_terminate(reportTerminate);
  // Before any other thread exists, so that every thread inherits the mask
  // and the stop signals reach only the thread that takes them.
  sigset_t stops;
  sigemptyset(&stops);
  for (const StopSignal& stop : stopSignals) {
    sigaddset(&stops, stop.number);
  }
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    std::thread(takeStopSignals, stops).detach();
  } catch (const std::system_error&) {
    // Without the thread, the signals keep their default actions rather
    // than being held for ever.
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }
  useCrashStack();
  handle({SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}, reportFatalSignal);
}

} // namespace lamello
