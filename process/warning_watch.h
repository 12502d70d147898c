#pragma once

#include <string>

namespace lamello {

// The messages a library printed on this thread while a mended handler
// watched them, for one read, and the warning it is printing.
struct WarningWatch {
  bool watching = false;
  std::string warnings;
  std::string pending;
};

// This thread's watch of GDCM's warnings. It lives in the executable, not in
// the DICOM plugin: a plugin's thread-local variables are dynamic TLS, which
// LeakSanitizer misreads when it scans the threads at exit (it crashed on
// runs that decoded DICOM slices), and which costs a lookup on each use.
WarningWatch& gdcmWarningWatch();

// Prints a library's warning on standard error the first time the run meets
// it, and after that counts the slices it is given for: GDCM repeats some
// for every slice, several times each.
void printWarningOnce(const std::string& library, const std::string& warning);

// One line for each warning that was given for more than one slice, saying
// for how many.
void reportRepeatedWarnings();

// From now on counts the libraries' warnings without printing any: for the
// processes of a job whose first prints them.
void countWarningsOnly();

// Every warning met, with its library and slices, for another process to
// merge; the merge prints those it meets for the first time.
std::string encodedWarnings();
void mergeWarnings(const std::string& encoded);

} // namespace lamello
