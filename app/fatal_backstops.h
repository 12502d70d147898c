#pragma once

namespace lamello {

// Turns the ways a run can end behind our back (an exception that cannot
// unwind, a codec calling abort(), a codec crashing, an interrupt or a
// termination signal) into a report on standard error and exit status 1
// instead of a signal, naming the slice file a codec was reading and
// removing the output's staging folder.
void installFatalBackstops();

} // namespace lamello
