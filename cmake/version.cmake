# One version, set by project(VERSION) alone. The files that must carry it as text
# (the public header's macros, the Python package's metadata and __version__) are
# checked here, so that a release that bumps project(VERSION) and forgets one of
# them does not configure. Example: project(VERSION 0.2.0) with a header still
# saying CANWIRE_VERSION_MINOR 1 stops with the file and the line to change.
# Threading: not applicable (configure time).
set(canwire_version_checks
  "include/canwire/canwire.h|#define CANWIRE_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}"
  "include/canwire/canwire.h|#define CANWIRE_VERSION_MINOR ${PROJECT_VERSION_MINOR}"
  "include/canwire/canwire.h|#define CANWIRE_VERSION_PATCH ${PROJECT_VERSION_PATCH}"
  "include/canwire/canwire.h|#define CANWIRE_VERSION_STRING \"${PROJECT_VERSION}\""
  "python/pyproject.toml|version = \"${PROJECT_VERSION}\""
  "python/canwire/__init__.py|__version__ = \"${PROJECT_VERSION}\"")
foreach(check IN LISTS canwire_version_checks)
  string(REPLACE "|" ";" parts "${check}")
  list(GET parts 0 file)
  list(GET parts 1 want)
  # The line that names the same thing (the text before the value) must say it.
  string(REGEX REPLACE "[ =]+[^ =]+$" "" key "${want}")
  file(STRINGS ${PROJECT_SOURCE_DIR}/${file} lines REGEX "^${key}[ =]")
  if(NOT lines STREQUAL want)
    message(FATAL_ERROR "${file} says '${lines}'; the project's version ${PROJECT_VERSION} wants '${want}'")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${file})
endforeach()
