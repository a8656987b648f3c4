# lumect_package(<label> DIR <folder under src> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One static library lumect_<label> from the folder's *.cpp files (tests excluded) and one test
# executable <label>_test from its *_test.cpp files, registered with ctest under the label.
# Sources are globbed so that adding a file needs no edit here.
function(lumect_package label)
  cmake_parse_arguments(P "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT P_DIR)
    set(P_DIR ${label})
  endif()
  if(LUMECT_ONLY AND NOT label IN_LIST LUMECT_ONLY)
    # Still needed as a dependency of the packages that are built: keep the library.
    set(_no_tests TRUE)
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/src/${P_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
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
    set(exe ${label}_test)
    add_executable(${exe} ${tests})
    target_link_libraries(${exe} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      LUMECT_TESTDATA="${dir}/testdata" LUMECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_precompile_headers(${exe} REUSE_FROM lumect_base)
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT 300)
  endif()
endfunction()
