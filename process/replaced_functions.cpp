#include "process/replaced_functions.h"

namespace lamello {

// Refers to the marker of every listed function: one without a definition
// fails the link instead of leaving the library's function in place.
#define LAMELLO_MARKER_ADDRESS(name) &lamello_replaces_##name,
extern const bool* const replacedFunctionMarkers[] = {
    LAMELLO_REPLACED_FUNCTIONS(LAMELLO_MARKER_ADDRESS)};
#undef LAMELLO_MARKER_ADDRESS

} // namespace lamello
