// The entry points of a lazily loaded handler's plugin, built once per entry
// of registry/lazy_handlers.cmake with LAMELLO_PLUGIN_HANDLER set to the handler's class.
#include LAMELLO_PLUGIN_HEADER

#include "handlers/plugin_replaced_functions.h"
#include "handlers/reporting_handler.h"

#include <typeinfo>

namespace {
using Handler = lamello::ReportingHandler<lamello::LAMELLO_PLUGIN_HANDLER>;

// Refers to the marker of every function the plugin's list names.
#define LAMELLO_PLUGIN_MARKER_ADDRESS(name) &lamello_plugin_replaces_##name,
__attribute__((used)) const bool* const replacedFunctionMarkers[] = {
    LAMELLO_PLUGIN_REPLACED_FUNCTIONS(LAMELLO_PLUGIN_MARKER_ADDRESS) nullptr};
#undef LAMELLO_PLUGIN_MARKER_ADDRESS
} // namespace

// A new handler as lamello registers it, with one reference the caller takes.
extern "C" __attribute__((visibility("default"))) itk::ImageIOBase* lamello_create_handler() {
  Handler::Pointer handler = Handler::New();
  handler->Register();
  return handler.GetPointer();
}

extern "C" __attribute__((visibility("default"))) bool
lamello_made_handler(const itk::ImageIOBase& io) {
  return typeid(io) == typeid(Handler);
}
