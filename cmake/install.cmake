# Install rules: what `cmake --install <build> --prefix DIR` lays out, in four
# components that the packages follow: runtime (the shared object), dev (headers,
# import libraries, CMake package, pkg-config file; the licence in the zip), tools
# (the programs, their manual pages and the Wireshark dissector) and python (the
# python-can interface). The version comes from project(VERSION) alone.
# Threading: not applicable (configure and install time).
# Libraries go to the multiarch folder where the system has one (lib/x86_64-linux-gnu
# on Debian, as its own libraries, so that cross builds find the pkg-config file),
# for any prefix. Chosen once per build tree; a "lib" that GNUInstallDirs itself
# left in an older tree (typed PATH) is replaced, while -DCMAKE_INSTALL_LIBDIR=lib
# from the command line (untyped) or any later setting holds.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT CANWIRE_LIBDIR_CHOSEN)
  get_property(libdir_type CACHE CMAKE_INSTALL_LIBDIR PROPERTY TYPE)
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR (CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND libdir_type STREQUAL "PATH"))
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/<multiarch>)"
        FORCE)
  endif()
  set(CANWIRE_LIBDIR_CHOSEN ON CACHE INTERNAL "")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CANWIRE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/canwire)

install(TARGETS canwire canwire_headers EXPORT canwire-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# Every public header of include/canwire/ (the C header, and any C++ one beside it).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/canwire/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/canwire
  COMPONENT dev FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
if(WIN32)
  # The .def for any other tool chain, and canwire.lib, an import library in the
  # format MSVC's linker reads, made from it with the LLVM or binutils dlltool.
  install(FILES ${PROJECT_SOURCE_DIR}/api/canwire.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  if(TARGET canwire_msvc_import_library)
    install(FILES ${CANWIRE_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT dev)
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

# The programs find the library beside them in any prefix (bin/../lib), and have
# manual pages that they print themselves (--man) from the texts of their --help,
# written at build time (native builds, which can run them).
foreach(program canwire-cli canwire-sim)
  if(TARGET ${program})
    if(NOT WIN32)
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
      get_target_property(name ${program} OUTPUT_NAME)
      if(NOT name)
        set(name ${program})
      endif()
      set(page ${PROJECT_BINARY_DIR}/man/${name}.1)
      add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DOUTPUT=${page}
                -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
        COMMAND gzip -9nf ${page}
        DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
        COMMENT "Writing the manual page ${name}(1)" VERBATIM)
      add_custom_target(${program}_man_page ALL DEPENDS ${page}.gz)
      install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    endif()
  endif()
endforeach()

# The Python package: importable from <prefix>/lib/python3/dist-packages (Debian's
# python3 looks there for /usr), and registered with python-can by its entry point,
# as pip would record it from python/pyproject.toml, the one place that declares it
# (the lines of its [project.entry-points."can.interface"] table).
# (lib/python3, not the multiarch folder: the package is pure Python.)
if(NOT WIN32)
  set(CANWIRE_PY_DIR lib/python3/dist-packages)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/canwire DESTINATION ${CANWIRE_PY_DIR} COMPONENT python
          PATTERN __pycache__ EXCLUDE PATTERN "*.so" EXCLUDE)
  set(info ${PROJECT_BINARY_DIR}/python/canwire-${PROJECT_VERSION}.dist-info)
  file(REMOVE_RECURSE ${info})
  file(WRITE ${info}/METADATA "Metadata-Version: 2.1\nName: canwire\nVersion: ${PROJECT_VERSION}\nLicense: MIT\n"
       "Classifier: License :: OSI Approved :: MIT License\n")
  file(STRINGS ${PROJECT_SOURCE_DIR}/python/pyproject.toml pyproject)
  set(table "")
  set(entry_points "")
  foreach(line IN LISTS pyproject)
    if(line MATCHES "^\\[")
      set(table "${line}")
    elseif(table STREQUAL "[project.entry-points.\"can.interface\"]" AND line MATCHES "^([^ =]+) *= *\"([^\"]+)\"")
      string(APPEND entry_points "${CMAKE_MATCH_1} = ${CMAKE_MATCH_2}\n")
    endif()
  endforeach()
  if(entry_points STREQUAL "")
    message(FATAL_ERROR "python/pyproject.toml declares no can.interface entry point")
  endif()
  file(WRITE ${info}/entry_points.txt "[can.interface]\n${entry_points}")
  install(DIRECTORY ${info} DESTINATION ${CANWIRE_PY_DIR} COMPONENT python)
else()
  # The Windows zip: the package as pip installs it (pip install python/), with a
  # copy of the DLL inside, where the package looks first.
  install(FILES ${PROJECT_SOURCE_DIR}/python/pyproject.toml ${PROJECT_SOURCE_DIR}/python/README.md
          DESTINATION python COMPONENT python)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/canwire DESTINATION python COMPONENT python
          PATTERN __pycache__ EXCLUDE PATTERN "*.so" EXCLUDE)
  install(TARGETS canwire RUNTIME DESTINATION python/canwire COMPONENT python)
endif()

# The Wireshark dissector: copy it to ~/.local/lib/wireshark/plugins/ or load it
# with tshark -X lua_script:FILE.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/canwire.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/canwire/wireshark COMPONENT tools)
