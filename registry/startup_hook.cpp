#include "registry/format_registration.h"

namespace {

// Runs during static initialisation, so every handler is registered before
// main starts.
[[maybe_unused]] const bool formatsRegistered = (lamello::registerFormats(), true);

} // namespace
