# Packages made by CPack from the install components: on Linux four Debian
# packages (libcanwire0: the shared object; libcanwire-dev: header, CMake and
# pkg-config files, development link; canwire-tools: the programs, their manual
# pages and the Wireshark dissector; python3-canwire: the python-can interface),
# finished by cmake/debian/finish_debs.cmake; on Windows one .zip of everything.
# Run: cpack --config build/release/CPackConfig.cmake -B build/packages
set(CPACK_PACKAGE_NAME canwire)
set(CPACK_PACKAGE_VENDOR "canwire developers")
set(CPACK_PACKAGE_CONTACT "canwire developers <canwire@example.org>")
# No package-wide summary: each package's synopsis is the first line of its own
# description.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Values reach cpack as written here (quotes in a description included).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME canwire-${PROJECT_VERSION}-win64)
  # CPack strips what it packs, and strip writes the second it runs into each PE
  # file's header unless SOURCE_DATE_EPOCH names a time: the zip's two copies of
  # canwire.dll (bin/ and python/canwire/) could then differ, and no two packs of
  # one tree would be alike. The time of the commit the tree was configured at
  # stands in (outside a git checkout, the changelog file's time), unless the
  # packager's environment sets its own.
  find_program(CANWIRE_GIT git)
  set(CPACK_CANWIRE_SOURCE_DATE_EPOCH "")
  if(CANWIRE_GIT)
    execute_process(COMMAND ${CANWIRE_GIT} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE CPACK_CANWIRE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT CPACK_CANWIRE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md CPACK_CANWIRE_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev tools python)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  # The architecture is the build machine's (CPack asks dpkg --print-architecture).

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcanwire0)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  # The shlibs entry names the package for the SONAME, the symbols file the version
  # that brought each export; the trigger runs ldconfig (and CPack's own ldconfig
  # scripts are taken out again after packaging, see finish_debs.cmake).
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/shlibs ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
      ${PROJECT_BINARY_DIR}/debian/shlibs ${PROJECT_SOURCE_DIR}/cmake/debian/symbols
      ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish_debs.cmake)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "driver library for a network-attached CAN-bus interface device\ncanwire lets a host program drive a CAN-bus interface device over TCP\nthrough fourteen exported C functions. This package holds the shared library.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcanwire-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcanwire0 (= ${PROJECT_VERSION}-1)")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
      "driver library for a CAN-bus interface device - development files\nThe headers, the CMake package (canwire::canwire) and the pkg-config\nfile for building hosts against libcanwire.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME canwire-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/api)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libcanwire0 (= ${PROJECT_VERSION}-1)")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
      "command-line tools and simulated device for canwire\ncanwire (dump, send, gen, info, peers) and canwire-sim, a simulated device,\nfor trying and debugging a CAN-bus interface device over TCP.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-canwire)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-can, libcanwire0 (>= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "python-can interface for canwire devices\nMakes can.Bus(interface=\"canwire\") and every python-can tool drive a\nCAN-bus interface device through libcanwire.")

  # Every Debian package carries its copyright, the Debian changelog, the
  # project's own changelog (changelog.gz, as Debian names an upstream one) and the
  # README; each also the documents of what it holds: the library's and the
  # development files' the manuals of docs/ with the architecture picture, the
  # tools' their READMEs (the dissector's too), the Python package's its own.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
  configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/debian/changelog COPYONLY)
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog)
  file(GLOB canwire_manuals ${PROJECT_SOURCE_DIR}/docs/*.md)
  set(canwire_docs_runtime ${PROJECT_SOURCE_DIR}/docs/architecture.svg)
  set(canwire_docs_dev ${canwire_manuals} ${PROJECT_SOURCE_DIR}/docs/architecture.svg)
  foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                  ${PROJECT_BINARY_DIR}/debian/changelog.gz ${PROJECT_SOURCE_DIR}/README.md
            DESTINATION ${doc} COMPONENT ${component} EXCLUDE_FROM_ALL)
    if(canwire_docs_${component})
      install(FILES ${canwire_docs_${component}} DESTINATION ${doc}/docs COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
    if(component STREQUAL "tools")
      install(FILES ${PROJECT_SOURCE_DIR}/tools/cli/README.md DESTINATION ${doc} RENAME README.canwire.md
              COMPONENT tools EXCLUDE_FROM_ALL)
      install(FILES ${PROJECT_SOURCE_DIR}/tools/sim/README.md DESTINATION ${doc} RENAME README.canwire-sim.md
              COMPONENT tools EXCLUDE_FROM_ALL)
      install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/README.md DESTINATION ${doc} RENAME README.wireshark.md
              COMPONENT tools EXCLUDE_FROM_ALL)
    elseif(component STREQUAL "python")
      install(FILES ${PROJECT_SOURCE_DIR}/python/README.md DESTINATION ${doc} RENAME README.python.md
              COMPONENT python EXCLUDE_FROM_ALL)
    endif()
  endforeach()
endif()
include(CPack)
