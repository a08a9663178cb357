# Compiles tests/include/misuse.cpp with the C++ compiler the build uses and checks
# the outcome: EXPECT=pass must compile warning-free; EXPECT=fail must fail with
# output matching MATCH (so that it fails for the misuse, not something else).
# Usage: cmake -DCXX=c++ -DSOURCE=misuse.cpp -DINCLUDE=include -DSTD=c++17
#              [-DDEFINE=MISUSE_X] -DEXPECT=pass|fail [-DMATCH=regex] -P compile_check.cmake
# Threading: not applicable (one compiler run).
set(args -std=${STD} -fsyntax-only -Wall -Wextra -Werror -I${INCLUDE})
if(DEFINE)
  list(APPEND args -D${DEFINE})
endif()
execute_process(COMMAND ${CXX} ${args} ${SOURCE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "pass")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the correct uses did not compile (-std=${STD}):\n${out}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "${DEFINE} (-std=${STD}) compiled; it must not")
elseif(NOT out MATCHES "${MATCH}")
  message(FATAL_ERROR "${DEFINE} (-std=${STD}) failed, but not with '${MATCH}':\n${out}")
else()
  message(STATUS "refused as it should be: ${DEFINE} -std=${STD}")
endif()
