# Installation and packages. On POSIX systems `cmake --install` lays out the
# usual GNU directories, and `cpack -G DEB` makes a Debian package of them; the
# Windows build installs torvanel.exe beside a README with CR LF line ends, and
# `cpack -G ZIP` packs the two.
include(GNUInstallDirs)

if(WIN32)
  configure_file(README.md README.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS torvanel RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS torvanel marlisk-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES man/torvanel.1 man/marlisk-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
