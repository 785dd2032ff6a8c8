# The Debian package: `make package` (cpack in a configured build tree) gives
# duskmire_<version>_amd64.deb with everything `cmake --install` puts under /usr.
include(GNUInstallDirs)

# Debian wants the package's copyright and its changelog, compressed the reproducible way.
set(duskmire_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/duskmire)
set(duskmire_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${duskmire_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${duskmire_changelog_gz}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(duskmire_package_changelog ALL DEPENDS ${duskmire_changelog_gz})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${duskmire_changelog_gz}
  DESTINATION ${duskmire_doc_dir} COMPONENT package_documents)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME duskmire)
set(CPACK_PACKAGE_VENDOR Tolbrin)
set(CPACK_PACKAGE_CONTACT "Duskmire launcher team <launcher@duskmire.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Not "games": Debian keeps that section for packages whose programs live in /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the binaries were linked with (WebKitGTK, libcurl, ISA-L, ...) as dpkg-shlibdeps
# reads them from the binaries, so the list cannot drift from what the build really uses.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The game client is a Windows program; without Wine the launcher keeps it up to date but cannot
# start it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS wine)
# The portal address is fixed when the launcher is built, so the package says which portal its
# launcher talks to.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for the Duskmire game server")
# CPack puts the summary first and this below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Duskmire launcher keeps the game client up to date, starts it through
Wine, shows the server's news and the players online, and claims event gifts.
It keeps the client in the folder client_files below its working folder; the
menu entry starts it in ~/.local/share/duskmire.
.
Portal: ${DUSKMIRE_PORTAL_BASE}
.
This package also holds duskmire-manifest, the server operators' tool that
writes and verifies the update manifest of a client folder.")

include(CPack)
