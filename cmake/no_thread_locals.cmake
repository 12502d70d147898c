# Fails where the module MODULE has a TLS segment (readelf READELF).
execute_process(COMMAND ${READELF} --program-headers --wide ${MODULE}
                OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the program headers of ${MODULE}")
endif()
if(headers MATCHES "\n +TLS ")
  message(FATAL_ERROR "${MODULE} holds thread-local variables: keep them in the executable")
endif()
