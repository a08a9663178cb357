# Checks canwire.dll's PE tables with objdump -p:
#  - exports: exactly the fourteen VCI_ functions, undecorated, ordinals 1..14 in
#    alphabetical order (VCI_ClearBuffer = 1 ... VCI_Transmit = 14), and no export
#    by ordinal alone;
#  - imports: system DLLs only, so a host needs nothing beside canwire.dll, and
#    among them Winsock (WSAStartup, WSACleanup) and the multimedia timer
#    (timeBeginPeriod, timeEndPeriod), which the library must call for real.
# With -DPROGRAM=ON the file is one of our programs instead: only its imports are
# checked, and canwire.dll is allowed among them.
# Usage: cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DLIBRARY=canwire.dll [-DPROGRAM=ON] -P check_dll_tables.cmake
# Threading: not applicable (build-time check).
cmake_minimum_required(VERSION 3.25)
if(NOT OBJDUMP OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=... -DLIBRARY=... -P check_dll_tables.cmake")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(expected VCI_ClearBuffer VCI_CloseDevice VCI_GetReceiveNum VCI_GetReference VCI_InitCAN VCI_OpenDevice
    VCI_ReadBoardInfo VCI_ReadCANStatus VCI_ReadErrInfo VCI_Receive VCI_ResetCAN VCI_SetReference VCI_StartCAN
    VCI_Transmit)
set(allowed_dlls kernel32.dll ws2_32.dll winmm.dll msvcrt.dll)
set(required_dlls kernel32.dll ws2_32.dll winmm.dll)
set(required_imports WSAStartup WSACleanup timeBeginPeriod timeEndPeriod)
if(PROGRAM)
  list(APPEND allowed_dlls canwire.dll)
  set(expected "")
  set(required_dlls "")
  set(required_imports "")
endif()

# Walk the dump once. objdump prints, per section of interest:
#   Ordinal Base 1
#   Export Address Table -- Ordinal Base 1
#   	[   0] +base[   1] 1370 Export RVA      one line per exported address
#   [Ordinal/Name Pointer] Table
#   	[   0] VCI_ClearBuffer                  index = ordinal - base
#   	DLL Name: KERNEL32.dll                  then its functions:
#   	32640	   20  AddVectoredExceptionHandler
set(section "")
set(base "")
set(address_count 0)
set(errors "")
set(exported "")
set(dlls "")
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^Export Address Table")
    set(section addresses)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line MATCHES "^[ \t]*DLL Name:[ \t]*(.+)$")
    set(section imports)
    string(STRIP "${CMAKE_MATCH_1}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND dlls ${dll})
  elseif(line STREQUAL "" AND NOT section STREQUAL "imports")
    set(section "")
  elseif(section STREQUAL "addresses" AND line MATCHES "^[ \t]*\\[ *[0-9]+\\]")
    math(EXPR address_count "${address_count} + 1")
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]*\\[ *([0-9]+)\\][ \t]+(.+)$")
    set(index ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" name)
    if(base STREQUAL "")
      message(FATAL_ERROR "no ordinal base before the name table")
    endif()
    math(EXPR ordinal "${index} + ${base}")
    list(APPEND exported "${name}")
    list(FIND expected "${name}" position)
    if(position EQUAL -1)
      string(APPEND errors "  unexpected or decorated export: ${name} (ordinal ${ordinal})\n")
    else()
      math(EXPR want "${position} + 1")
      if(NOT ordinal EQUAL want)
        string(APPEND errors "  ${name} has ordinal ${ordinal}, want ${want}\n")
      endif()
    endif()
  elseif(section STREQUAL "imports" AND line MATCHES "^[ \t]*[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([A-Za-z_][A-Za-z0-9_@]*)")
    list(APPEND imports ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[A-Z]")
    set(section "")  # the next top-level block of the dump
  endif()
endforeach()

foreach(name IN LISTS expected)
  list(FIND exported ${name} position)
  if(position EQUAL -1)
    string(APPEND errors "  missing export: ${name}\n")
  endif()
endforeach()
list(LENGTH expected expected_count)
if(NOT PROGRAM AND NOT address_count EQUAL expected_count)
  string(APPEND errors "  ${address_count} exported addresses, want ${expected_count} (an export by ordinal only?)\n")
endif()

foreach(dll IN LISTS dlls)
  list(FIND allowed_dlls ${dll} position)
  if(position EQUAL -1 AND NOT dll MATCHES "^api-ms-win-crt-[a-z0-9-]+\\.dll$")
    string(APPEND errors "  imports from a non-system DLL: ${dll}\n")
  endif()
endforeach()
foreach(dll IN LISTS required_dlls)
  list(FIND dlls ${dll} position)
  if(position EQUAL -1)
    string(APPEND errors "  imports nothing from ${dll}\n")
  endif()
endforeach()
foreach(function IN LISTS required_imports)
  list(FIND imports ${function} position)
  if(position EQUAL -1)
    string(APPEND errors "  does not import ${function}\n")
  endif()
endforeach()

if(errors)
  message(FATAL_ERROR "${LIBRARY}:\n${errors}exports: ${exported}\nDLLs: ${dlls}")
endif()
if(NOT PROGRAM)
  message(STATUS "exports (1..${expected_count}): ${exported}")
endif()
message(STATUS "DLLs: ${dlls}")
