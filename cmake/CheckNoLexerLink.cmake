# Fails when the program needs the syntax library or Qt at load time (they belong to the syntax
# module, loaded on first use), or when it cannot show its help without them.
# Usage: cmake -DPROGRAM=<path> -P CheckNoLexerLink.cmake
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\[lib(Qt5|KF5)[^]]*\\]" needed "${dyn}")
if(needed)
  message(FATAL_ERROR "${PROGRAM} needs ${needed} at start")
endif()
execute_process(COMMAND ${PROGRAM} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR out STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc}): ${err}")
endif()
