#pragma once

namespace lamello {

// Turns the two ways a library can end the process behind our back, an
// exception that cannot unwind and a codec calling abort(), into a report on
// standard error and exit status 1 instead of a signal.
void installFatalBackstops();

} // namespace lamello
