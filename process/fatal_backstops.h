#pragma once

#include <exception>
#include <string>

namespace lamello {

// What the backstops need of the run, given by the program, which knows its
// output and its report.
struct RunEnds {
  // The report and exit status of a failure that no one caught.
  int (*reportFailure)(std::exception_ptr failure);
  // The one line that reports a stop signal, with its line end.
  std::string (*stopReport)(int signal, bool outputWritten);
  // Lets a commit under way finish or undo itself, then calls `end`.
  void (*stopOutput)(int signal, void (*end)(int signal, bool outputWritten));
  // Removes the output's staging folder after a stop signal, and after a
  // crash (async-signal-safe).
  void (*discard)();
  void (*discardAfterCrash)();
};

// Turns the ways a run can end behind our back into a report on standard
// error and exit status 1 instead of a signal: an exception that cannot
// unwind, a codec calling abort() or crashing (naming the slice file it was
// reading), and the stop signals, which are blocked on every thread and
// taken by one. Called first in main.
void installFatalBackstops(const RunEnds& run);

} // namespace lamello
