#pragma once

namespace lamello {

// The SHA-256 checksum of each plugin as the build linked it, in the order
// of registry/lazy_handlers.cmake: a plugin that differs is not loaded.
extern const char* const pluginChecksums[];

} // namespace lamello
