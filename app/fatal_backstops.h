#pragma once

namespace lamello {

// Turns the ways a library can end the process behind our back (an exception
// that cannot unwind, a codec calling abort(), a codec crashing) into a
// report on standard error and exit status 1 instead of a signal.
void installFatalBackstops();

} // namespace lamello
