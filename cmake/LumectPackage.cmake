# lumect_package(<label> DIR <folder under src> [SUBDIRS <folder>...] [DEPS <targets>...]
#                [TEST_DEPS <targets>...] [TEST_LABEL <label>] [TEST_SUBDIRS <folder>...]
#                [NO_TESTS] [GROUPS <group>:<glob>[,<glob>...] ...])
#
# One static library lumect_<label> from the folder's *.cpp files (tests excluded) and one test
# executable <label>_test from its *_test.cpp files, registered with ctest under the label.
# Sources are globbed so that adding a file needs no edit here. A package whose code is split
# into sub-folders (the compression library) names them in SUBDIRS; their files join the one
# library and test executable. TEST_LABEL files the tests under another package's label, for a
# package that is tested as part of a larger whole.
#
# A folder whose sub-folders are libraries of their own (the full-screen interface's features)
# keeps one test executable: each sub-folder's package says NO_TESTS, and the folder's own package
# names them in TEST_SUBDIRS, whose test files then join its executable.
#
# A folder that holds several families of tests (the tools) can split them: each GROUPS entry
# sends the test files matching its globs to an executable <group>_test with the label <group>.
function(lumect_package label)
  cmake_parse_arguments(P "NO_TESTS" "DIR;TEST_LABEL" "SUBDIRS;DEPS;TEST_DEPS;GROUPS;TEST_SUBDIRS"
    ${ARGN})
  if(NOT P_DIR)
    set(P_DIR ${label})
  endif()
  if(P_NO_TESTS OR (LUMECT_ONLY AND NOT label IN_LIST LUMECT_ONLY))
    # Still needed as a dependency of the packages that are built: keep the library.
    set(_no_tests TRUE)
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/src/${P_DIR})
  set(src_globs ${dir}/*.cpp)
  set(test_globs ${dir}/*_test.cpp)
  foreach(sub IN LISTS P_SUBDIRS)
    list(APPEND src_globs ${dir}/${sub}/*.cpp)
    list(APPEND test_globs ${dir}/${sub}/*_test.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${src_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  foreach(sub IN LISTS P_TEST_SUBDIRS)
    file(GLOB sub_tests CONFIGURE_DEPENDS ${dir}/${sub}/*_test.cpp)
    list(APPEND tests ${sub_tests})
  endforeach()
  # A program's entry point is not part of its library (the tests link the library).
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(lib lumect_${label})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
    if(NOT label STREQUAL "base")
      target_precompile_headers(${lib} REUSE_FROM lumect_base)
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  if(LUMECT_TESTS AND tests AND NOT _no_tests)
    foreach(group IN LISTS P_GROUPS)
      string(REPLACE ":" ";" parts "${group}")
      list(GET parts 0 glabel)
      list(GET parts 1 globs)
      string(REPLACE "," ";" globs "${globs}")
      set(gtests "")
      foreach(g IN LISTS globs)
        file(GLOB matched CONFIGURE_DEPENDS ${dir}/${g})
        list(APPEND gtests ${matched})
      endforeach()
      if(gtests)
        list(REMOVE_DUPLICATES gtests)
        list(REMOVE_ITEM tests ${gtests})
        _lumect_test_exe(${glabel} ${lib} "${dir}" "${gtests}" "${P_TEST_DEPS}")
      endif()
    endforeach()
    if(tests)
      _lumect_test_exe(${label} ${lib} "${dir}" "${tests}" "${P_TEST_DEPS}" ${P_TEST_LABEL})
    endif()
  endif()
endfunction()

# Test code may be compiled with options of its own (LUMECT_TEST_CXX_FLAGS, e.g. -O0): under the
# sanitizers most of a test file's compile time is optimising code that runs once. The test support
# library takes them too, since the test programs reuse its precompiled header.
function(lumect_test_compile_options target)
  if(LUMECT_TEST_CXX_FLAGS)
    separate_arguments(_flags UNIX_COMMAND "${LUMECT_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE ${_flags})
  endif()
endfunction()

# An optional sixth argument is the ctest label when it is not the executable's own name.
function(_lumect_test_exe label lib dir tests test_deps)
  set(exe ${label}_test)
  set(ctest_label ${label})
  if(ARGC GREATER 5)
    set(ctest_label ${ARGV5})
  endif()
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE ${lib} ${test_deps} GTest::gmock GTest::gtest_main)
  # Tests may use the header-only helpers of tests/support without linking its library.
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${exe} PRIVATE
    LUMECT_TESTDATA="${dir}/testdata" LUMECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  lumect_test_compile_options(${exe})
  if(LUMECT_TEST_UNITY_BATCH)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD_BATCH_SIZE ${LUMECT_TEST_UNITY_BATCH})
  endif()
  if(TARGET lumect_testsupport)
    target_precompile_headers(${exe} REUSE_FROM lumect_testsupport)
  else()
    target_precompile_headers(${exe} REUSE_FROM lumect_base)
  endif()
  if(ctest_label MATCHES "_e2e$")
    # End-to-end tests each take seconds of waiting on a terminal or a child program: one process
    # each lets them run side by side. They start the sanitizer-built program some thousand times,
    # and the stack-use-after-return check's per-thread fake stacks are a sixth of what each start
    # costs: the unit tests keep that check on the same code, the program runs here without it.
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${ctest_label} TIMEOUT 300
        ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_stack_use_after_return=0")
  else()
    # One process per test suite (cmake/GTestSuites.cmake), listed once the program is linked.
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
    add_custom_command(TARGET ${exe} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${exe}> -DOUT=${suites_file}
        -DLABEL=${ctest_label} -DTIMEOUT=600 -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
        -P ${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake
      VERBATIM)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
    file(WRITE ${include_file}
      "if(EXISTS [==[${suites_file}]==])\n"
      "  include([==[${suites_file}]==])\n"
      "else()\n"
      "  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()
endfunction()
