#pragma once

#include "common/slice_identity.h"

#include <optional>
#include <string>

namespace lamello {

// The slice's identity; none where it does not exist. Refuses a slice that
// exists but is not a regular file (a device, a FIFO, a socket, a folder),
// before any handler opens it: the library opens each slice several times,
// so such a slice cannot be read, and some handlers read a device of zeros
// forever. A slice that does not exist is left to the library's report.
std::optional<SliceIdentity> refuseUnlessRegular(const std::string& fileName);

// Refuses, in one line, a slice whose identity is no longer `before`: its
// handler may have read parts of two versions of it. `now` is the identity
// just taken; refuseIfChanged takes it.
void refuseUnlessSame(const std::string& fileName, const std::optional<SliceIdentity>& before,
                      const std::optional<SliceIdentity>& now);
void refuseIfChanged(const std::string& fileName, const std::optional<SliceIdentity>& before);

// Where a handler failed on a slice because the process may open no more
// files (its RLIMIT_NOFILE, or the system's), refuses the slice saying so:
// the library's words would be that the file cannot be read.
void refuseIfOutOfDescriptors(const std::string& fileName);

} // namespace lamello
