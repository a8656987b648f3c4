# Run after a test program is linked: lists its tests and writes one ctest test per test suite.
# A sanitizer build spends about a quarter of a second starting each test process, several times
# what most of its tests take, so a process per suite rather than per test saves most of a test
# run's CPU time.
# -DEXE=<program> -DOUT=<ctest file> -DLABEL=<label> -DTIMEOUT=<seconds> -DWORKDIR=<folder>
cmake_policy(SET CMP0057 NEW)
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${errors}")
endif()
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(suites "")
foreach(line IN LISTS lines)
  # A suite line is its name and a dot, a typed suite's followed by a comment on its type; test
  # lines are indented and the framework's banner has no final dot.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR suite IN_LIST suites)
      continue()
    endif()
    list(APPEND suites "${suite}")
    string(APPEND content
      "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${LABEL}]==]"
      " TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
  endif()
endforeach()
# Written only when changed, so ctest's own files stay as they were after an unchanged relink.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
