# GoogleTest for the mingw-w64 cross build: Debian packages it for the host only,
# so it is built here from the sources at /usr/src/googletest (package googletest),
# and every test program is linked statically to run under wine with no DLL but
# the system's own and canwire.dll.
# Threading: not applicable (build configuration).
set(CANWIRE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${CANWIRE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${CANWIRE_GOOGLETEST_SOURCE_DIR} "
                      "(apt-get install googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${CANWIRE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
add_link_options(-static)

# Winsock for every test program: an environment in gtest_main, kept by the linker
# through an undefined reference to its anchor.
target_sources(gtest_main PRIVATE ${CMAKE_CURRENT_LIST_DIR}/winsock_environment.cpp)
target_link_libraries(gtest_main PUBLIC canwire_platform)
target_link_options(gtest_main INTERFACE -Wl,--undefined=canwire_winsock_environment_anchor)
