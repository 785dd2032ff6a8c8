; The Windows installer of the launcher, for makensis (scripts/windows-installer passes the defines).
; Per user: no administrator rights, everything under the player's own profile and registry hive.
; The shortcuts start the launcher in its install folder, so the game's client_files lands there.
;
;   makensis -DLAUNCHER=duskmire.exe -DICON=duskmire.ico -DVERSION=1.0.0 -DOUTFILE=setup.exe duskmire.nsi
;
; Silent use: setup.exe /S [/D=C:\another folder]   (/D last, unquoted, as NSIS reads it)
;             uninstall.exe /S [/REMOVECLIENTFILES]  (without it a silent uninstall keeps client_files)

!ifndef LAUNCHER | ICON | VERSION | OUTFILE
  !error "define LAUNCHER, ICON, VERSION and OUTFILE (scripts/windows-installer does)"
!endif

; A 64-bit installer: the launcher is 64-bit, and a 32-bit one would need WOW64 (which 64-bit Wine
; alone lacks) and would see the 32-bit registry view.
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!define PRODUCT "Duskmire"
!define PUBLISHER "Tolbrin"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Duskmire"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; Where Windows keeps programs installed for one user (FOLDERID_UserProgramFiles); a reinstall
; keeps the folder the player chose the last time.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) the authors. All rights reserved."

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncher

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "${PRODUCT}" SectionLauncher
  ; The output folder is also the working folder of the shortcuts made below.
  SetOutPath "$INSTDIR"
  File "/oname=duskmire.exe" "${LAUNCHER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\duskmire.exe" "" "$INSTDIR\duskmire.exe" 0
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\duskmire.exe" "" "$INSTDIR\duskmire.exe" 0

  ; The entry of the installed-programs list (Settings, Apps; Control Panel, Programs).
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\duskmire.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: the launcher's own files, not the game it downloads later.
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function StartLauncher
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\duskmire.exe"'
FunctionEnd

Var RemoveClientFiles

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVECLIENTFILES" $R1
  StrCpy $RemoveClientFiles "no"
  IfErrors +2
  StrCpy $RemoveClientFiles "yes"
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\duskmire.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The game the launcher downloaded: asked for (No by default); a silent uninstall keeps it unless
  ; /REMOVECLIENTFILES says otherwise.
  IfFileExists "$INSTDIR\client_files\*.*" 0 client_files_done
  StrCmp $RemoveClientFiles "yes" remove_client_files
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Also remove the game's files in$\r$\n$INSTDIR\client_files?$\r$\n$\r$\nKeep them to play again after a new install without downloading the game again." \
    /SD IDNO IDNO client_files_done
remove_client_files:
  RMDir /r "$INSTDIR\client_files"
client_files_done:

  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: a folder the player chose may hold other things.
  RMDir "$INSTDIR"
SectionEnd
