#pragma once

#include <string>

namespace lamello {

// The messages a library printed on this thread while a mended handler
// watched them, for one read.
struct WarningWatch {
  bool watching = false;
  std::string warnings;
};

// This thread's watch of GDCM's warnings. It lives in the executable, not in
// the DICOM plugin: a plugin's thread-local variables are dynamic TLS, which
// LeakSanitizer misreads when it scans the threads at exit (it crashed on
// runs that decoded DICOM slices), and which costs a lookup on each use.
WarningWatch& gdcmWarningWatch();

} // namespace lamello
