#pragma once

#include <string>

namespace lamello {

// Refuses a slice that exists but is not a regular file (a device, a FIFO,
// a socket, a folder), before any handler opens it: the library opens each
// slice several times, so such a slice cannot be read, and some handlers
// read a device of zeros forever. A slice that does not exist is left to the
// library's report.
void refuseUnlessRegular(const std::string& fileName);

// Where a handler failed on a slice because the process may open no more
// files (its RLIMIT_NOFILE, or the system's), refuses the slice saying so:
// the library's words would be that the file cannot be read.
void refuseIfOutOfDescriptors(const std::string& fileName);

} // namespace lamello
