#pragma once

// LAMELLO_LAZY_HANDLERS(X): X(handler, plugin) for each handler whose
// libraries load only when needed, made by the build from
// registry/lazy_handlers.cmake, which says why.
#include "lazy_handler_list.h"

namespace lamello {

#define LAMELLO_LAZY_ENUMERATOR(handler, plugin) handler,
enum class LazyHandler { LAMELLO_LAZY_HANDLERS(LAMELLO_LAZY_ENUMERATOR) };
#undef LAMELLO_LAZY_ENUMERATOR

} // namespace lamello
