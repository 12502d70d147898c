#pragma once

// The library functions that a handler's plugin defines for its libraries'
// calls: LAMELLO_PLUGIN_REPLACED_FUNCTIONS(X), made by the build from the
// plugin's list in process/replaced_functions.cmake. Each definition is
// marked with LAMELLO_PLUGIN_REPLACES, which refuses a function missing from
// the list, and the plugin's entry points refer to every listed marker, so
// that a listed function without a definition fails the build (a plugin's
// link leaves symbols to the executable: cmake/plugin_replacements_defined
// looks for an undefined marker).
#include LAMELLO_PLUGIN_REPLACED

namespace lamello {

#define LAMELLO_PLUGIN_REPLACED_ENUMERATOR(name) name,
enum class PluginReplacedFunction {
  LAMELLO_PLUGIN_REPLACED_FUNCTIONS(LAMELLO_PLUGIN_REPLACED_ENUMERATOR)
};
#undef LAMELLO_PLUGIN_REPLACED_ENUMERATOR

} // namespace lamello

#define LAMELLO_PLUGIN_REPLACED_MARKER(name) extern "C" const bool lamello_plugin_replaces_##name;
LAMELLO_PLUGIN_REPLACED_FUNCTIONS(LAMELLO_PLUGIN_REPLACED_MARKER)
#undef LAMELLO_PLUGIN_REPLACED_MARKER

// Put beside the definition of a replaced function.
#define LAMELLO_PLUGIN_REPLACES(name)                                                              \
  static_assert(static_cast<int>(::lamello::PluginReplacedFunction::name) >= 0);                   \
  extern "C" const bool lamello_plugin_replaces_##name = true
