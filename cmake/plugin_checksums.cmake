# Writes the source that holds the SHA-256 checksum of each plugin, in the
# order of registry/lazy_handlers.cmake. Run by the build, once the plugins are
# linked: -DOUTPUT=<file> -DPLUGINS=<file;file...>
set(text "// Made by the build from the plugins it linked.\n#include \"registry/plugin_checksums.h\"\n\nnamespace lamello {\n\nconst char* const pluginChecksums[] = {\n")
foreach(plugin IN LISTS PLUGINS)
  file(SHA256 ${plugin} checksum)
  string(APPEND text "    \"${checksum}\",\n")
endforeach()
string(APPEND text "};\n\n} // namespace lamello\n")
file(WRITE ${OUTPUT}.new "${text}")
# Left untouched when the plugins did not change, so nothing relinks.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
file(REMOVE ${OUTPUT}.new)
