# Fails when the plugin MODULE refers to the marker of a function its list
# names without defining it: a plugin may leave symbols to the executable
# that loads it, so the link alone would not fail.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE} OUTPUT_VARIABLE undefined
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${MODULE}")
endif()
string(REGEX MATCHALL "lamello_plugin_replaces_[A-Za-z0-9_]+" missing "${undefined}")
if(missing)
  message(FATAL_ERROR "${MODULE} lists functions it does not define: ${missing}")
endif()
