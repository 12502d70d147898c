#pragma once

// The C library functions that lamello replaces for the whole process:
// LAMELLO_REPLACED_FUNCTIONS(X), made by the build from
// process/replaced_functions.cmake, the list it exports from the executable.
// Each definition is marked with LAMELLO_REPLACES, which refuses a function
// missing from the list, and the executable refers to every listed marker,
// so that a listed function without a definition fails the link.
#include "replaced_function_list.h"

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
