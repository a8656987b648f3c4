# cmake -DCXX=<compiler> -DSRC=<src folder> -DFMT_INC=<fmt include folders> -P CheckDroppedResult.cmake
#
# A dropped Status or Result must fail to compile, and for that reason and no other: the file
# compiles cleanly when it uses its results.
set(file ${SRC}/base/testdata/dropped_result.cpp)
set(flags -std=c++23 -fsyntax-only -Wall -Werror=unused-result -I${SRC})
foreach(dir IN LISTS FMT_INC)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${CXX} ${flags} ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the results used properly do not compile:\n${out}")
endif()
execute_process(COMMAND ${CXX} ${flags} -DLUMECT_DROP ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "a dropped Status and Result compiled")
endif()
string(REGEX MATCHALL "unused-result" hits "${out}")
list(LENGTH hits n)
if(NOT n EQUAL 2)
  message(FATAL_ERROR "expected two dropped-result errors, got ${n}:\n${out}")
endif()
