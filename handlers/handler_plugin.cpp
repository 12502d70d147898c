// The entry points of a lazily loaded handler's plugin, built once per entry
// of registry/lazy_handlers.cmake with LAMELLO_PLUGIN_HANDLER set to the handler's class.
#include LAMELLO_PLUGIN_HEADER

#include "handlers/reporting_handler.h"

#include <typeinfo>

namespace {
using Handler = lamello::ReportingHandler<lamello::LAMELLO_PLUGIN_HANDLER>;
}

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
