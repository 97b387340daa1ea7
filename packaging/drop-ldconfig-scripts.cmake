# Run by CPack after it has made the packages: takes out of libkq1 the postinst and postrm that
# CPack writes to call ldconfig. The package's trigger refreshes the loader's cache instead, which
# is what Debian asks for.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^libkq1_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(READ ${tree}/DEBIAN/${script} text)
      string(REGEX REPLACE "#[^\n]*\n" "" code "${text}")
      string(REGEX REPLACE "set -e|ldconfig|if|then|fi|\\[|\\]|\"|\\$1|=|configure|remove|;|[ \t\n]" ""
             code "${code}")
      if(NOT code STREQUAL "")
        message(FATAL_ERROR "${name}: ${script} does more than call ldconfig:\n${text}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb} OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
