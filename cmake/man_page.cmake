# Writes a program's manual page: the program prints it itself (--man), from the
# same texts and option tables as its --help, so that the page never says other
# than the program does; this script only checks that it is a page (its NAME,
# SYNOPSIS and the other sections) and writes it.
# Usage: cmake -DPROGRAM=path -DOUTPUT=canwire.1 -P man_page.cmake
# Threading: not applicable (build time).
cmake_minimum_required(VERSION 3.25)
foreach(required PROGRAM OUTPUT)
  if(NOT ${required})
    message(FATAL_ERROR "man_page.cmake: ${required} is not set")
  endif()
endforeach()
execute_process(COMMAND ${PROGRAM} --man OUTPUT_VARIABLE page RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --man failed (${rc})")
endif()
foreach(section NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO")
  if(NOT page MATCHES "\n\\.SH ${section}\n")
    message(FATAL_ERROR "${PROGRAM} --man has no ${section} section")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${page}")
