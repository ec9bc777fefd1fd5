; The Windows installer of Tarsk Orvel: a 64-bit NSIS installer that puts the program and the
; WebView2 loader into Program Files\Tarsk Orvel, adds a Start-menu shortcut and an uninstaller,
; and says so when the WebView2 Runtime, which the window needs, is missing.
;
;   makensis -DAPP_EXE=<tarsk-orvel.exe> -DLOADER_DLL=<WebView2Loader.dll> -DAPP_ICON=<icon.ico>
;            [-DPHONE_DLL_DIR=<folder of the phone stack's DLLs>] -DOUT_FILE=<setup.exe> installer.nsi
;
; With PHONE_DLL_DIR the device library's DLLs (LGPL, replaceable) go beside the program.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "LogicLib.nsh"

!define PRODUCT "Tarsk Orvel"
!define VERSION "0.0.5"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\pro.tessolvane.sync"
; The Evergreen WebView2 Runtime's registration (per machine, or per user).
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
Icon "${APP_ICON}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "tessolvane"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "tessolvane"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function CheckWebView2Runtime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed: ${PRODUCT} cannot open its window without it."
    MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nInstall the WebView2 Runtime from Microsoft, then start ${PRODUCT}." /SD IDOK
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $0 found."
  ${EndIf}
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetRegView 64
  SetOutPath "$INSTDIR"
  File "/oname=tarsk-orvel.exe" "${APP_EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER_DLL}"
!ifdef PHONE_DLL_DIR
  File "${PHONE_DLL_DIR}/libplist-2.0.dll"
  File "${PHONE_DLL_DIR}/libusbmuxd-2.0.dll"
  File "${PHONE_DLL_DIR}/libimobiledevice-1.0.dll"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\tarsk-orvel.exe" "" "$INSTDIR\tarsk-orvel.exe" 0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "tessolvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarsk-orvel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  Call CheckWebView2Runtime
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\tarsk-orvel.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\libplist-2.0.dll"
  Delete "$INSTDIR\libusbmuxd-2.0.dll"
  Delete "$INSTDIR\libimobiledevice-1.0.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
