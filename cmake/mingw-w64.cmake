# Cross toolchain for a 64-bit Windows DLL with Debian's mingw-w64 (posix
# threads flavour, which std::thread and std::mutex need).
# Threading: not applicable (build configuration).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CANWIRE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CANWIRE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CANWIRE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CANWIRE_MINGW_TRIPLE}-windres)
# The "-posix" suffix hides the tool prefix from CMake's guess; name the binutils.
set(CMAKE_AR ${CANWIRE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CANWIRE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${CANWIRE_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CANWIRE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs built here run on the build machine through wine64, with a
# private prefix inside the build tree (see tests/windows/wine-run.sh).
# The wrapper's first argument is the prefix directory; the rest is the command.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(_canwire_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${_canwire_source_dir}/tests/windows/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
endif()

# Every program is self-contained: libgcc, libstdc++ and winpthread linked in, so
# that it runs on a bare Windows (or wine) with only the system's DLLs and ours.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Programs and DLLs side by side, where Windows looks for a program's DLLs first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
