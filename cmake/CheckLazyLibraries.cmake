# Fails when the program needs, at load time, a library that it loads on first use (curl, the
# archive library) or one it links from its archive (cmake/StaticLibraries.cmake): each costs
# start-up time for every run. Also fails when the program cannot show its help.
# Usage: cmake -DPROGRAM=<path> -P CheckLazyLibraries.cmake
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\[lib(curl|archive|crypto|ssl|z|re2|yaml-cpp|fmt|tomlplusplus|gumbo|cmark-gfm|utf8proc)[.-][^]]*\\]" needed "${dyn}")
if(needed)
  message(FATAL_ERROR "${PROGRAM} needs ${needed} at start")
endif()
execute_process(COMMAND ${PROGRAM} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR out STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc}): ${err}")
endif()
