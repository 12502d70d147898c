#pragma once

// The C library functions that lamello replaces for the whole process. The
// build reads this list to export each one from the executable, so that the
// libraries it loads call ours. Each definition is marked with
// LAMELLO_REPLACES, which refuses a function missing from the list, and the
// executable refers to every listed marker, so that a listed function
// without a definition fails the link.
#define LAMELLO_REPLACED_FUNCTIONS(X)                                                              \
  X(write)                                                                                         \
  X(pwrite)                                                                                        \
  X(pwrite64)                                                                                      \
  X(writev)                                                                                        \
  X(fwrite)                                                                                        \
  X(fflush)                                                                                        \
  X(fclose)                                                                                        \
  X(close)                                                                                         \
  X(jpeg_std_error)

namespace lamello {

#define LAMELLO_REPLACED_ENUMERATOR(name) name,
enum class ReplacedFunction { LAMELLO_REPLACED_FUNCTIONS(LAMELLO_REPLACED_ENUMERATOR) };
#undef LAMELLO_REPLACED_ENUMERATOR

} // namespace lamello

#define LAMELLO_REPLACED_MARKER(name) extern "C" const bool lamello_replaces_##name;
LAMELLO_REPLACED_FUNCTIONS(LAMELLO_REPLACED_MARKER)
#undef LAMELLO_REPLACED_MARKER

// Put beside the definition of a replaced function.
#define LAMELLO_REPLACES(name)                                                                     \
  static_assert(static_cast<int>(::lamello::ReplacedFunction::name) >= 0);                         \
  extern "C" const bool lamello_replaces_##name = true
