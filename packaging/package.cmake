# The Debian package: `cpack -G DEB` in the build directory makes vantor_<version>_<arch>.deb
# from the install rules (the window and its desktop entry and icons from shell/, vt from cli/,
# the service and its systemd unit from here). Included from the top CMakeLists.
include(GNUInstallDirs)

set(VT_PACKAGE_MAINTAINER "Vantor developers <vantor@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

# --- What only the package adds to the install: the service, its unit and the man pages.
install(TARGETS vantor-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/man/vantor-server.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(VT_BUILD_SHELL)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/man/vantor.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The unit names the installed program, so it is written when the prefix is known: at install
# time (cpack installs under /usr, `cmake --install --prefix` elsewhere).
install(CODE "
  set(VT_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vantor-server.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/vantor-server.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       TYPE FILE FILES \"${CMAKE_BINARY_DIR}/packaging/vantor-server.service\")
")

# --- The package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor)
set(CPACK_PACKAGE_VENDOR Vantor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of a file-transfer service, its terminal companion and reference service")
set(CPACK_PACKAGE_CONTACT "${VT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME vantor)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line of the control field is the summary above; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vantor uploads files and folders to a transfer service, which answers with a short
task code; anyone with the code downloads the task, every object and file checked by
MD5, with directories, links, modes and owners re-created.
.
This package holds the window (vantor), the terminal companion (vt) and the reference
service (vantor-server) with a systemd unit that is installed but not enabled.")
# Libraries are found by dpkg-shlibdeps; the fonts are what the page's emoji and Chinese text
# need, and xdg-open opens folders and links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# No postinst: nothing is enabled or created on install. prerm stops and disables the service
# on removal, postrm deletes its data on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/prerm;${CMAKE_CURRENT_LIST_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
