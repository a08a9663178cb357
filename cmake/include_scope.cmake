# Include scopes: a target sees another folder's headers only when it links that
# folder's target, so the build itself refuses an include against the layering.
# Every header is named from the project root ("net/tcp_server.h"), yet the project
# root is on no include path. Instead:
#   - a folder's own sources see all of its headers through a link to the folder,
#     build/include-scopes/own/<name>/<folder> -> <source>/<folder> (PRIVATE);
#   - targets that link it see only the headers listed as PUBLIC_HEADERS, each
#     linked one by one under build/include-scopes/public/<name>/<folder>/ (PUBLIC).
# Usage: canwire_include_scope(<target> <folder> [SCOPE name] [PUBLIC_HEADERS a.h b.h ...])
#   <folder> is relative to the project root, e.g. "net" or "tests/net".
#   SCOPE names the public link tree when a folder has a second, wider scope (an
#   INTERFACE target of its internals for tests); by default the folder's name.
function(canwire_include_scope target folder)
  cmake_parse_arguments(ARG "" "SCOPE" "PUBLIC_HEADERS" ${ARGN})
  string(REPLACE "/" "_" name ${folder})
  if(ARG_SCOPE)
    set(name ${ARG_SCOPE})
  endif()
  set(source_dir ${PROJECT_SOURCE_DIR}/${folder})
  set(own ${CMAKE_BINARY_DIR}/include-scopes/own/${name})
  set(public ${CMAKE_BINARY_DIR}/include-scopes/public/${name})

  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_filename_component(parent ${own}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${own}/${folder})
      file(CREATE_LINK ${source_dir} ${own}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} PRIVATE ${own})
  endif()

  if(ARG_PUBLIC_HEADERS)
    file(REMOVE_RECURSE ${public})
    file(MAKE_DIRECTORY ${public}/${folder})
    foreach(header ${ARG_PUBLIC_HEADERS})
      if(NOT EXISTS ${source_dir}/${header})
        message(FATAL_ERROR "${folder}: public header ${header} does not exist")
      endif()
      file(CREATE_LINK ${source_dir}/${header} ${public}/${folder}/${header} SYMBOLIC)
    endforeach()
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${target} INTERFACE ${public})
    else()
      target_include_directories(${target} PUBLIC ${public})
    endif()
  endif()
endfunction()
