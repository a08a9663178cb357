# CPack post-build step: what Debian's own tools do to a package and CPack does not.
#  - libcanwire0 loses the postinst and postrm that CPack writes whenever a package
#    holds a library under /usr/lib, each of which only runs ldconfig: the package's
#    triggers file (activate-noawait ldconfig) already has dpkg run it once per
#    transaction, so the scripts were a second call.
#  - Every ELF file loses its .comment and .note sections (compiler version strings,
#    nothing a loader reads), as dh_strip removes them; CPack's strip keeps them.
#    The md5sums are written again to match.
# Run by cpack with CPACK_PACKAGE_FILES set (CPACK_POST_BUILD_SCRIPTS).
# Threading: not applicable (packaging time).
find_program(CANWIRE_OBJCOPY objcopy)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name ${deb} NAME)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  if(name MATCHES "^libcanwire[0-9]+_")
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${tree}/${file})
      continue()
    endif()
    file(READ ${tree}/${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46" AND CANWIRE_OBJCOPY)
      execute_process(COMMAND ${CANWIRE_OBJCOPY} --remove-section=.comment --remove-section=.note ${tree}/${file}
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objcopy failed on ${file} of ${name}")
      endif()
    endif()
    file(MD5 ${tree}/${file} sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb} OUTPUT_QUIET RESULT_VARIABLE rc)
  file(REMOVE_RECURSE ${tree})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
  endif()
endforeach()
