# SPDX-License-Identifier: GPL-2.0-or-later
# Installation and packages. On POSIX systems `cmake --install` lays out the
# usual GNU directories, and `cpack -G DEB` makes a Debian package of them; the
# Windows build installs torvanel.exe beside a README and the licence, both
# with CR LF line ends, and `cpack -G ZIP` packs the three.
include(GNUInstallDirs)

if(WIN32)
  # The README begins with what a Windows user needs first.
  file(READ packaging/windows-start.md windows_start)
  file(READ README.md readme)
  file(WRITE ${PROJECT_BINARY_DIR}/README.windows.md "${windows_start}${readme}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md packaging/windows-start.md)
  configure_file(${PROJECT_BINARY_DIR}/README.windows.md README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(COPYING COPYING.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS torvanel RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/COPYING.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  # Debian wants the manual pages and the changelog compressed with gzip -9;
  # -n leaves the name and time out of the gzip header, so the same sources
  # give the same bytes in every build.
  find_program(TORVANEL_GZIP gzip REQUIRED)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/gzip)
  set(gzipped)
  foreach(source man/torvanel.1 man/marlisk-sim.1 packaging/changelog)
    get_filename_component(name ${source} NAME)
    set(out ${PROJECT_BINARY_DIR}/gzip/${name}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${TORVANEL_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source}
      COMMENT "Compressing ${source}"
      VERBATIM)
    list(APPEND gzipped ${out})
  endforeach()
  add_custom_target(gzipped_docs ALL DEPENDS ${gzipped})

  install(TARGETS torvanel marlisk-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/gzip/torvanel.1.gz ${PROJECT_BINARY_DIR}/gzip/marlisk-sim.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The copyright file and changelog.gz are where Debian's policy puts them,
  # in the package's documentation folder (the changelog of a native package
  # is changelog.gz, not changelog.Debian.gz).
  install(FILES README.md packaging/copyright ${PROJECT_BINARY_DIR}/gzip/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # What lintian is told to accept, each with its reason (tools/package-test.sh).
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)
    install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME torvanel)
  endif()
  install(FILES examples/sample.hex DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME torvanel)
set(CPACK_PACKAGE_VENDOR "Torvanel developers")
set(CPACK_PACKAGE_CONTACT "Torvanel maintainers <maintainers@torvanel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The long description; CPack puts the summary above it and indents it as
# dpkg wants, an empty line becoming " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "torvanel writes new firmware into a Marlisk GPS, a GPS tracker with a
built-in radio transmitter, over a serial port: it checks the unit's model
and firmware version against an Intel HEX file, writes the used code pages
(and, on request, the EEPROM pages) and reads each one back to verify it.

It also services the unit: I2C memory read, write and test, export of the
position log as KML, a text query, restart, a serial monitor, and a flash
page dump and rewrite.

marlisk-sim, a simulated unit behind a pseudo-terminal, is included to try
the program without a unit.")

include(CPack)
