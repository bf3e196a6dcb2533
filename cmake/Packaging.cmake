# Installation and the Debian package.
#
#   cmake --install <build> [--prefix /usr]   the program, its desktop entry,
#                                             its icon in the usual sizes, its
#                                             AppStream metainfo, manual page,
#                                             copyright and changelog
#   cpack -G DEB   (in <build>)               tarnwick-connect_<version>_<arch>.deb,
#                                             its Depends from the program's
#                                             shared libraries (dpkg-shlibdeps)
include(GNUInstallDirs)

# The program's rule is made at the end of the top directory, so this file
# may be included before or after the program's target exists; installed as a
# target, it is stripped in the package.
function(_tw_install_program)
  if(NOT TARGET tarnwick-connect)
    message(FATAL_ERROR "Packaging: no target tarnwick-connect")
  endif()
  install(TARGETS tarnwick-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tw_install_program)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarnwick-connect.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/tarnwick-connect-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME tarnwick-connect.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/tarnwick-connect.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# What software centres show (AppStream).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/dk.tarnwick.connect.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual page and the Debian changelog, compressed as Debian wants them
# (gzip -9, no name or time stamp inside, so the bytes are reproducible),
# and the copyright file.
find_program(TW_GZIP gzip REQUIRED)
set(_tw_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
set(_tw_pkg_gz ${_tw_pkg_dir}/tarnwick-connect.1.gz ${_tw_pkg_dir}/changelog.gz)
add_custom_command(
  OUTPUT ${_tw_pkg_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_tw_pkg_dir}
  COMMAND ${TW_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/man/tarnwick-connect.1 > ${_tw_pkg_dir}/tarnwick-connect.1.gz
  COMMAND ${TW_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${_tw_pkg_dir}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/tarnwick-connect.1 ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(tw-package-docs ALL DEPENDS ${_tw_pkg_gz})
install(FILES ${_tw_pkg_dir}/tarnwick-connect.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_tw_pkg_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwick-connect)

set(CPACK_PACKAGE_NAME tarnwick-connect)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_CONTACT "Tarnwick IT <it@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Secure access to Tarnwick's remote desktops, file store and mail")
# The long description in lines of at most 79 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "Tarnwick Connect enrolls this computer with Tarnwick's server, brings a
WireGuard tunnel up inside the program (no network adapter, no administrator
rights) and opens the organisation's remote desktops, file store and web mail
through it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the shared libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program starts by name rather than links: the remote desktop
# client, gio for the network drive (with GVfs's WebDAV backend), and the
# desktop's handler for opening addresses.
# The service cards draw their icons with colour emoji; Danish hyphenation
# for long service names.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "freerdp2-x11, libglib2.0-bin, gvfs-backends, xdg-utils, fonts-noto-color-emoji, hyphen-da")
set(CPACK_GENERATOR DEB)
include(CPack)

# The package as Debian and software centres see it: lintian without errors
# or warnings, the metainfo, the desktop entry and the manual pages (the
# plain build only: it is the one that builds the program).
if(TW_BUILD_TESTS AND NOT TW_SANITIZE)
  add_test(NAME package_check COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/check-package.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_check PROPERTIES LABELS package TIMEOUT 600)
endif()
