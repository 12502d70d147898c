#pragma once

#include <exception>
#include <string>

namespace lamello {

// Writes the report for a failure to standard error and returns the exit
// status. A library exception gets the library's printed form; the tool's own
// refusals and any other failure get one line.
int reportFailure(std::exception_ptr failure);

// The one line that reports a run ended by a stop signal, with its line end.
std::string stopReport(int signal, bool outputWritten);

} // namespace lamello
