# Install rules: what `cmake --install <build> --prefix DIR` lays out, in three
# components that the packages follow: runtime (the shared object), dev (header,
# import library, CMake package, pkg-config file), tools (the programs and the
# Wireshark dissector) and python (the python-can interface). The version comes from project(VERSION) alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CANWIRE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/canwire)

install(TARGETS canwire canwire_headers EXPORT canwire-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/canwire/canwire.h ${PROJECT_SOURCE_DIR}/include/canwire/canwire.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/canwire COMPONENT dev)
if(WIN32)
  # An MSVC host makes its import library from this: lib /def:canwire.def /machine:x64
  install(FILES ${PROJECT_SOURCE_DIR}/api/canwire.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

install(EXPORT canwire-targets NAMESPACE canwire:: DESTINATION ${CANWIRE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/canwire-config.cmake.in
  ${PROJECT_BINARY_DIR}/canwire-config.cmake INSTALL_DESTINATION ${CANWIRE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/canwire-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/canwire-config.cmake ${PROJECT_BINARY_DIR}/canwire-config-version.cmake
  DESTINATION ${CANWIRE_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies (pkg-config's ${pcfiledir}), so
# that it holds for any --prefix, a package, or a package unpacked elsewhere.
file(RELATIVE_PATH CANWIRE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" CANWIRE_PC_TO_PREFIX "${CANWIRE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/canwire.pc.in ${PROJECT_BINARY_DIR}/canwire.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/canwire.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The programs find the library beside them in any prefix (bin/../lib).
foreach(program canwire-cli canwire-sim)
  if(TARGET ${program})
    if(NOT WIN32)
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The Python package, where the tree has it: importable from
# <prefix>/lib/python3/dist-packages (Debian's python3 looks there for /usr), and
# registered with python-can by its entry point, as pip would record it.
if(EXISTS ${PROJECT_SOURCE_DIR}/python/canwire AND NOT WIN32)
  set(CANWIRE_PY_DIR ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/canwire DESTINATION ${CANWIRE_PY_DIR} COMPONENT python
          PATTERN __pycache__ EXCLUDE PATTERN "*.so" EXCLUDE)
  set(info ${PROJECT_BINARY_DIR}/python/canwire-${PROJECT_VERSION}.dist-info)
  file(WRITE ${info}/METADATA "Metadata-Version: 2.1\nName: canwire\nVersion: ${PROJECT_VERSION}\n")
  file(WRITE ${info}/entry_points.txt "[can.interface]\ncanwire = canwire.bus:CanwireBus\n")
  file(WRITE ${info}/top_level.txt "canwire\n")
  install(DIRECTORY ${info} DESTINATION ${CANWIRE_PY_DIR} COMPONENT python)
endif()

# The Wireshark dissector, where the tree has it: copy it to
# ~/.local/lib/wireshark/plugins/ or load it with tshark -X lua_script:FILE.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/wireshark/canwire.lua)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/canwire.lua
          DESTINATION ${CMAKE_INSTALL_DATADIR}/canwire/wireshark COMPONENT tools)
endif()
