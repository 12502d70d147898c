#pragma once

#include <exception>
#include <string>

namespace lamello {

// The report for a failure: a library exception in the library's printed
// form, the tool's own refusals and any other failure in one line.
std::string failureReport(std::exception_ptr failure);

// Writes the report to standard error and returns the exit status.
int reportFailure(std::exception_ptr failure);

// The one line that reports a run ended by a stop signal, with its line end,
// in lamello's name or the program's.
std::string stopReport(int signal, bool outputWritten);
std::string stopReport(int signal, bool outputWritten, const std::string& program);

} // namespace lamello
