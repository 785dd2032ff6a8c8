# Desktop integration on Linux: the menu entry, the script it runs and the emblem in the hicolor
# theme, so that `cmake --install` gives the launcher a name and an icon in the desktop's menus.
# The component lets packagers and the tests install these alone.
include(GNUInstallDirs)

set(duskmire_resources_dir ${CMAKE_CURRENT_LIST_DIR})
install(FILES ${duskmire_resources_dir}/linux/duskmire.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT desktop)
# The menu entry starts the launcher through this, in a folder of the player's own.
install(PROGRAMS ${duskmire_resources_dir}/linux/duskmire-desktop
  DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT desktop)
foreach(size IN ITEMS 256 128 64 48 32 16)
  install(FILES ${duskmire_resources_dir}/linux/icons/hicolor/${size}x${size}/apps/duskmire.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    COMPONENT desktop)
endforeach()
