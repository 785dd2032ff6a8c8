# The per-user Windows installer around duskmire.exe, made by scripts/windows-installer (the same
# steps `make windows` runs for the shipped launcher): duskmire-setup.exe beside duskmire.exe.
find_program(DUSKMIRE_MAKENSIS makensis)
if(NOT DUSKMIRE_MAKENSIS)
  message(FATAL_ERROR "makensis (Debian's nsis) is missing: run bash scripts/setup")
endif()
set(DUSKMIRE_INSTALLER_FILE ${CMAKE_BINARY_DIR}/duskmire-setup.exe)
add_custom_command(
  OUTPUT ${DUSKMIRE_INSTALLER_FILE}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-installer $<TARGET_FILE:duskmire> ${DUSKMIRE_INSTALLER_FILE}
  DEPENDS duskmire ${PROJECT_SOURCE_DIR}/scripts/windows-installer ${PROJECT_SOURCE_DIR}/packaging/windows/duskmire.nsi
          ${PROJECT_SOURCE_DIR}/resources/windows/duskmire.ico ${PROJECT_SOURCE_DIR}/CMakeLists.txt
  COMMENT "Making the Windows installer"
  VERBATIM)
add_custom_target(duskmire_installer ALL DEPENDS ${DUSKMIRE_INSTALLER_FILE})
