# What `make install`, `cmake --install` and `make deb` put where. Every
# program target (TIDEWIRE_TOOLS, filled by tools/CMakeLists.txt) and quillsim
# goes into bin/; a program's manual page (doc/man/NAME.1) and bash completion
# (contrib/bash-completion/NAME) go with it when they exist, so a program
# added later is installed with its documentation without touching this file.
# The udev rule and ferry serve's systemd user unit go where udev and systemd
# look under the prefix.
include(GNUInstallDirs)

# Every rule below is in one component, which `make deb` (CPack) installs
# by name: its list of files then goes to install_manifest_tidewire.txt, and
# install_manifest.txt stays the list of the last `make install` (or
# `cmake --install`), which `make uninstall` removes.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tidewire)
# Installing builds nothing by itself: `make install` and `make deb` build
# the `programs` target first, in parallel, which is all that is installed.
# (Otherwise CPack's preinstall step would build every test and benchmark,
# one job at a time.)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TIDEWIRE_MAN_DIR ${CMAKE_SOURCE_DIR}/doc/man)
set(TIDEWIRE_COMPLETION_DIR ${CMAKE_SOURCE_DIR}/contrib/bash-completion)
set(TIDEWIRE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tidewire)

# Manual pages are installed gzipped (-n: no name or time stamp inside, so
# the package is the same from build to build), as Debian installs them.
find_program(GZIP gzip REQUIRED)
set(TIDEWIRE_MAN_OUT ${CMAKE_BINARY_DIR}/man)
set(man_outputs "")

set(installed_programs ${TIDEWIRE_TOOLS})
if(TARGET quillsim)
  list(APPEND installed_programs quillsim)
endif()
foreach(program ${installed_programs})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(EXISTS ${TIDEWIRE_MAN_DIR}/${program}.1)
    set(gz ${TIDEWIRE_MAN_OUT}/${program}.1.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TIDEWIRE_MAN_OUT}
      COMMAND ${CMAKE_COMMAND} -E copy ${TIDEWIRE_MAN_DIR}/${program}.1 ${TIDEWIRE_MAN_OUT}/${program}.1
      COMMAND ${GZIP} -9nf ${TIDEWIRE_MAN_OUT}/${program}.1
      DEPENDS ${TIDEWIRE_MAN_DIR}/${program}.1 VERBATIM)
    list(APPEND man_outputs ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  if(EXISTS ${TIDEWIRE_COMPLETION_DIR}/${program})
    install(FILES ${TIDEWIRE_COMPLETION_DIR}/${program}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
  endif()
endforeach()

add_custom_target(manpages ALL DEPENDS ${man_outputs})
add_dependencies(programs manpages)

# udev looks in lib/udev/rules.d, never in a multiarch library folder.
if(EXISTS ${CMAKE_SOURCE_DIR}/contrib/udev/60-tidewire.rules)
  install(FILES ${CMAKE_SOURCE_DIR}/contrib/udev/60-tidewire.rules DESTINATION lib/udev/rules.d)
endif()

# The systemd user unit of `ferry serve`. Its ExecStart names ferry where the
# install puts it, and the prefix is only known when installing (cmake
# --install --prefix, CPack's /usr), so the unit is written then.
set(TIDEWIRE_UNIT_IN ${CMAKE_SOURCE_DIR}/contrib/systemd/tidewire-serve.service.in)
set(TIDEWIRE_UNIT_OUT ${CMAKE_BINARY_DIR}/systemd/tidewire-serve.service)
if(EXISTS ${TIDEWIRE_UNIT_IN})
  install(CODE "
    set(TIDEWIRE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${TIDEWIRE_UNIT_IN}\" \"${TIDEWIRE_UNIT_OUT}\" @ONLY)")
  install(FILES ${TIDEWIRE_UNIT_OUT} DESTINATION lib/systemd/user)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/NOTICE
  DESTINATION ${TIDEWIRE_DOC_DIR})

# `uninstall` removes what the last install wrote (its install_manifest.txt),
# under the same DESTDIR.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the files of the last install")

# `make deb`: one Debian package of the same files under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tidewire developers <tidewire@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line HotSync tools for Palm OS handhelds")
set(CPACK_PACKAGE_DESCRIPTION "Small desktop programs that exchange data with a Palm OS handheld
over HotSync (serial cradle, USB, network): owner and NetSync settings,
memos, Hi-Note notes, datebook, ToDo and expense records, plus quillsim,
a simulated handheld for trying them without hardware.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# dpkg-shlibdeps finds the C and C++ runtimes; popt, libusb and libical (the
# readable view of ferry sync) are named outright so the package says what it
# needs even before every program links them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpopt0, libusb-1.0-0, libical3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
# The one component, installed by name (see the top of this file): one
# package, and the install's manifest left alone.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tidewire;tidewire;/")
include(CPack)
