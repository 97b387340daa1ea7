# Installation and packages. Four install components, each one Debian package made by CPack
# (`cpack -G DEB` in the build folder):
#   Runtime     -> libkq1     the module with its SONAME link
#   Development -> libkq-dev  the header, the libKQ.so link, kq.pc and the CMake package
#   Tools       -> kq-tools   kq with its completion, kqemu, kq-drawerd with its unit, kq-demo,
#                             man pages
#   Python      -> python3-kq the Python binding with its generated table of functions
# Each package's documentation folder holds the documents its programs and pages point at.
include(CMakePackageConfigHelpers)

set(KQ_SRC ${PROJECT_SOURCE_DIR})
set(KQ_BIN ${PROJECT_BINARY_DIR})

target_include_directories(KQ INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS KQ EXPORT KQTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                NAMELINK_COMPONENT Development)
install(FILES ${KQ_SRC}/include/kq.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# kq.pc names the prefix it is installed under, written when it is installed (cpack installs
# under /usr whatever the build was configured for), so that pkg-config strips the system
# folders of a /usr install and prints nothing for them. KQ_RELOCATABLE_PKGCONFIG makes it find
# its prefix from where it lies instead, for a tree that is moved after installation.
option(KQ_RELOCATABLE_PKGCONFIG "kq.pc finds its prefix from its own folder (pcfiledir)" OFF)
if(KQ_RELOCATABLE_PKGCONFIG)
  file(RELATIVE_PATH KQ_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" KQ_PC_TO_PREFIX "${KQ_PC_TO_PREFIX}")
  set(KQ_PC_PREFIX "\${pcfiledir}/${KQ_PC_TO_PREFIX}")
  configure_file(${KQ_SRC}/cmake/kq.pc.in ${KQ_BIN}/kq.pc @ONLY)
else()
  install(CODE "set(KQ_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(PROJECT_VERSION \"${PROJECT_VERSION}\")
configure_file(\"${KQ_SRC}/cmake/kq.pc.in\" \"${KQ_BIN}/kq.pc\" @ONLY)"
          COMPONENT Development)
endif()
install(FILES ${KQ_BIN}/kq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

set(KQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KQ)
install(EXPORT KQTargets NAMESPACE KQ:: DESTINATION ${KQ_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${KQ_SRC}/cmake/KQConfig.cmake.in ${KQ_BIN}/KQConfig.cmake
                              INSTALL_DESTINATION ${KQ_CMAKE_DIR})
write_basic_package_version_file(${KQ_BIN}/KQConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${KQ_BIN}/KQConfig.cmake ${KQ_BIN}/KQConfigVersion.cmake DESTINATION ${KQ_CMAKE_DIR}
        COMPONENT Development)

# Debian wants the copyright and a compressed changelog in every package's documentation folder,
# and man pages compressed. gzip -n keeps the files the same from one build to the next.
set(KQ_GZIPPED)
function(kq_gzip source output)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9 -n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set(KQ_GZIPPED ${KQ_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
file(MAKE_DIRECTORY ${KQ_BIN}/man)
kq_gzip(${KQ_SRC}/packaging/changelog ${KQ_BIN}/changelog.gz)

set(KQ_COMPONENTS Runtime Development)
set(KQ_PACKAGE_Runtime libkq1)
set(KQ_PACKAGE_Development libkq-dev)
set(KQ_PACKAGE_Tools kq-tools)

if(TARGET kq)
  list(APPEND KQ_COMPONENTS Tools)
  # The programs find the library beside their own folder, wherever the prefix is put.
  file(RELATIVE_PATH KQ_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(kq kq-demo PROPERTIES INSTALL_RPATH "\$ORIGIN/${KQ_BIN_TO_LIB}")
  # kq-demo starts the emulators and the drawer daemon from its own folder.
  install(TARGETS kq kqemu kq-drawerd kq-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT Tools)
  install(FILES ${KQ_SRC}/tools/kq/kq.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kq
          COMPONENT Tools)
  install(FILES ${KQ_SRC}/tools/kq-drawerd.service DESTINATION lib/systemd/system COMPONENT Tools)
  # The system group the drawer's users join, created by systemd-sysusers.
  if(EXISTS ${KQ_SRC}/tools/kq-drawerd.sysusers)
    install(FILES ${KQ_SRC}/tools/kq-drawerd.sysusers DESTINATION lib/sysusers.d
            RENAME kq-drawerd.conf COMPONENT Tools)
    set(KQ_TOOLS_POSTINST ${KQ_SRC}/packaging/kq-tools/postinst)
  endif()
  # kq-serve, the device service of browser tills, with its system and user units.
  set_target_properties(kq-serve PROPERTIES INSTALL_RPATH "\$ORIGIN/${KQ_BIN_TO_LIB}")
  install(TARGETS kq-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  install(FILES ${KQ_SRC}/tools/kq-serve/kq-serve.service DESTINATION lib/systemd/system
          COMPONENT Tools)
  install(FILES ${KQ_SRC}/tools/kq-serve/kq-serve.user.service DESTINATION lib/systemd/user
          RENAME kq-serve.service COMPONENT Tools)
  foreach(page kq/kq.1 kqemu/kqemu.1 kq-drawerd/kq-drawerd.8 kq-demo/kq-demo.1 kq-serve/kq-serve.1)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\." "" section ${name})
    kq_gzip(${KQ_SRC}/tools/${page} ${KQ_BIN}/man/${name}.gz)
    install(FILES ${KQ_BIN}/man/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT Tools)
  endforeach()
  # kq-printer-app, built where PAPPL is: the program, its unit, its user and its page.
  if(TARGET kq-printer-app)
    set_target_properties(kq-printer-app PROPERTIES INSTALL_RPATH "\$ORIGIN/${KQ_BIN_TO_LIB}")
    install(TARGETS kq-printer-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
    install(FILES ${KQ_SRC}/tools/kq-printer-app.service DESTINATION lib/systemd/system
            COMPONENT Tools)
    install(FILES ${KQ_SRC}/tools/kq-printer-app.sysusers DESTINATION lib/sysusers.d
            RENAME kq-printer-app.conf COMPONENT Tools)
    kq_gzip(${KQ_SRC}/tools/kq-printer-app/kq-printer-app.8 ${KQ_BIN}/man/kq-printer-app.8.gz)
    install(FILES ${KQ_BIN}/man/kq-printer-app.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
            COMPONENT Tools)
  endif()
endif()

# The Python binding in Debian's layout, with the table of functions it loads instead of the
# header, generated here from the same sources as kq's.
find_package(Python3 COMPONENTS Interpreter)
set(KQ_PACKAGE_Python python3-kq)
set(KQ_PYTHON_SRC ${KQ_SRC}/bindings/python/kq)
set(KQ_PYTHON_TABLE)
if(Python3_Interpreter_FOUND)
  list(APPEND KQ_COMPONENTS Python)
  set(KQ_PYTHON_TABLE ${KQ_BIN}/python/kq/_table.py)
  add_custom_command(
    OUTPUT ${KQ_PYTHON_TABLE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KQ_BIN}/python/kq
    COMMAND Python3::Interpreter ${KQ_PYTHON_SRC}/_api.py ${KQ_SRC}/include/kq.h
            ${KQ_SRC}/exports/exports.txt ${KQ_SRC}/exports/results.txt ${KQ_PYTHON_TABLE}
    DEPENDS ${KQ_PYTHON_SRC}/_api.py ${KQ_SRC}/include/kq.h ${KQ_SRC}/exports/exports.txt
            ${KQ_SRC}/exports/results.txt
    COMMENT "Generating the Python binding's table of functions")
  install(FILES ${KQ_PYTHON_SRC}/__init__.py ${KQ_PYTHON_SRC}/_api.py ${KQ_PYTHON_TABLE}
          DESTINATION lib/python3/dist-packages/kq COMPONENT Python)
endif()

# The documents each package's programs, pages and messages point at.
set(KQ_DOCS_Runtime)
set(KQ_DOCS_Development docs/families.md docs/ports.md)
set(KQ_DOCS_Tools docs/cli.md docs/linux.md docs/emulators.md docs/drawer.md docs/serve.md)
set(KQ_DOCS_Python docs/python.md)
if(TARGET kq)
  install(FILES ${KQ_SRC}/docs/examples/99-kq.rules
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kq-tools/examples COMPONENT Tools)
endif()

add_custom_target(kq_package_files ALL DEPENDS ${KQ_GZIPPED} ${KQ_PYTHON_TABLE})
foreach(component IN LISTS KQ_COMPONENTS)
  set(docs)
  foreach(doc IN LISTS KQ_DOCS_${component})
    list(APPEND docs ${KQ_SRC}/${doc})
  endforeach()
  install(FILES ${KQ_SRC}/packaging/copyright ${KQ_BIN}/changelog.gz ${docs}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KQ_PACKAGE_${component}} COMPONENT ${component})
endforeach()

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_PACKAGE_NAME kq)
set(CPACK_PACKAGE_VENDOR "KQ developers")
set(CPACK_PACKAGE_CONTACT "KQ developers <kq-developers@example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${KQ_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(KQ_SAME_VERSION "libkq1 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkq1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by dpkg's ldconfig trigger, not by maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${KQ_SRC}/packaging/triggers)
# Loaded at run time when present: libcups for print queues as ports, libX11 for the screen.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "libcups2, libx11-6")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "point-of-sale display, printer and cash drawer drivers
libKQ drives point-of-sale customer displays (VFD, LCD, D304 sign),
receipt printers (P20, KQ3, KQ7, KQ71, KQ9) and cash drawers on serial
and parallel ports, through plain C functions.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkq-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${KQ_SAME_VERSION})
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "point-of-sale device drivers - development files
libKQ drives point-of-sale customer displays, receipt printers and cash
drawers on serial and parallel ports.

This package holds the header kq.h, the libKQ.so link, the pkg-config
file kq.pc and the CMake package (find_package(KQ), target KQ::KQ).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kq-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${KQ_SAME_VERSION})
# kq's completion file is read by bash-completion, which a fresh system may not have.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS bash-completion)
if(KQ_TOOLS_POSTINST)
  # The drawer's group is made at installation, not only at the next boot.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${KQ_TOOLS_POSTINST})
endif()
# kq needs libKQ.so.1, which is in libkq1 and not yet on the system: dpkg-shlibdeps finds it in
# the build folder and the dependency on libkq1 is the one above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${KQ_BIN})
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "point-of-sale device drivers - command, emulators and drawer daemon
libKQ drives point-of-sale customer displays, receipt printers and cash
drawers on serial and parallel ports.

This package holds kq, which calls any libKQ function from a shell and
records and replays traces; kqemu, which emulates the displays,
printers and infrared adapter on a pseudo-terminal or a network port;
kq-drawerd, the cash drawer driver, with its systemd unit;
kq-serve, which lets a web POS in the browser print and hear the
printers' status through a local HTTP service, with its units; and
kq-printer-app, which makes the receipt printers IPP Everywhere printers,
with its systemd unit.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kq)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${KQ_SAME_VERSION}, python3:any")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "point-of-sale device drivers - Python binding
libKQ drives point-of-sale customer displays, receipt printers and cash
drawers on serial and parallel ports.

This package holds the kq module for Python 3, which calls every libKQ
function through ctypes, typed from a table built with the library.")

# CPack adds an ldconfig call to the maintainer scripts of every package holding a library under
# /usr/lib, even where a trigger does it; the packages are rebuilt without those scripts.
set(CPACK_POST_BUILD_SCRIPTS ${KQ_SRC}/packaging/drop-ldconfig-scripts.cmake)
include(CPack)
