# Writes a program's manual page from its own --help (and, for a program with
# commands, each command's --help), so that the page never says other than the
# program does. The help texts go in verbatim, in a no-fill block, escaped for roff:
# "\" becomes "\e", "-" becomes "\-" (a minus sign, as options want), and a line
# starting with "." or "'" is guarded with "\&".
# With -DCOMMANDS=ON the commands are the lines of the help's "commands:" list
# ("  dump    print frames..."), each with a section of its own.
# Usage: cmake -DPROGRAM=path -DNAME=canwire -DSUMMARY="..." -DVERSION=0.1.0
#              [-DCOMMANDS=ON] -DOUTPUT=canwire.1 -P man_page.cmake
# Threading: not applicable (build time).
cmake_minimum_required(VERSION 3.25)
foreach(required PROGRAM NAME SUMMARY VERSION OUTPUT)
  if(NOT ${required})
    message(FATAL_ERROR "man_page.cmake: ${required} is not set")
  endif()
endforeach()

function(help_text out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(help_block out)
  help_text(text ${ARGN})
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" title)
string(REPLACE "-" "\\-" roff_name "${NAME}")
set(page ".TH ${title} 1 \"\" \"${NAME} ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${roff_name} \\- ${SUMMARY}\n")
help_block(top)
string(APPEND page ".SH DESCRIPTION\n${top}")
set(commands "")
if(COMMANDS)
  help_text(text)
  string(REGEX MATCH "\ncommands:\n(  [a-z][^\n]*\n)+" list "${text}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${list}")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    list(APPEND commands ${name})
  endforeach()
  if(NOT commands)
    message(FATAL_ERROR "${PROGRAM} --help lists no commands")
  endif()
endif()
foreach(command IN LISTS commands)
  help_block(block ${command})
  string(APPEND page ".SS ${command}\n${block}")
endforeach()
string(APPEND page ".SH VERSION\n${roff_name} ${VERSION}; \\fB${roff_name} \\-\\-version\\fR prints it.\n")
string(APPEND page ".SH COPYRIGHT\nCopyright 2026 the canwire developers. MIT licence.\n")
file(WRITE ${OUTPUT} "${page}")
