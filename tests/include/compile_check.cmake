# Compiles tests/include/misuse.cpp with the C++ compiler the build uses and checks
# the outcome: EXPECT=pass must compile warning-free; EXPECT=fail must fail with
# output matching MATCH (so that it fails for the misuse, not something else).
# Usage: cmake -DCXX=c++ -DSOURCE=misuse.cpp -DINCLUDE=include -DSTD=c++17
#              [-DDEFINE=MISUSE_X] -DEXPECT=pass|fail [-DMATCH=regex] [-DSINGLE=1] -P compile_check.cmake
# SINGLE=1: the failure must be exactly one error (the header's own message).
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
elseif(SINGLE)
  # The failure must be that one message alone, not the first of a cascade.
  string(REGEX MATCHALL "error:" errors "${out}")
  list(LENGTH errors count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${SOURCE} (-std=${STD}) failed with ${count} errors, not one:\n${out}")
  endif()
  message(STATUS "refused with one message: ${SOURCE} -std=${STD}")
else()
  message(STATUS "refused as it should be: ${DEFINE} -std=${STD}")
endif()
