# Install rules: what `cmake --install <build> --prefix DIR` lays out, in three
# components that the packages follow: runtime (the shared object), dev (header,
# import library, CMake package, pkg-config file) and tools (the programs and the
# Wireshark dissector). The version comes from project(VERSION) alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CANWIRE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/canwire)

install(TARGETS canwire canwire_headers EXPORT canwire-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/canwire/canwire.h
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
