#pragma once

#include <exception>

namespace lamello {

// Writes the report for a failure to standard error and returns the exit
// status. A library exception gets the library's printed form; the tool's own
// refusals and any other failure get one line.
int reportFailure(std::exception_ptr failure);

} // namespace lamello
