#pragma once

namespace lamello {

// Turns the ways a run can end behind our back into a report on standard
// error and exit status 1 instead of a signal: an exception that cannot
// unwind, a codec calling abort() or crashing (naming the slice file it was
// reading), and the stop signals, which are blocked on every thread and
// taken by one. Removes the output's staging folder. Called first in main.
void installFatalBackstops();

} // namespace lamello
