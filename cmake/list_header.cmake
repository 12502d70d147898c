# Writes a header that holds `entries` as one X-macro, `#define <macro>(X)`
# with one X(entry) per entry, for the code to read the list the build reads.
# Rewritten only when the list changes, so nothing recompiles otherwise.
function(lamello_list_header output macro)
  set(text "// Made by the build from its list; edit the list, not this file.\n#pragma once\n\n#define ${macro}(X)")
  foreach(entry IN LISTS ARGN)
    string(APPEND text " \\\n  X(${entry})")
  endforeach()
  string(APPEND text "\n")
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY)
endfunction()
