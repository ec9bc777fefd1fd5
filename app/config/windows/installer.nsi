; The Windows installer of Tarsk Orvel: a 64-bit NSIS installer that puts the program and the
; WebView2 loader into Program Files\Tarsk Orvel, adds a Start-menu shortcut and an uninstaller,
; and says so when the WebView2 Runtime, which the window needs, is missing.
; - An install over an existing one (found by its uninstall entry) goes into that install's
;   folder, whatever folder was asked for: one copy and one entry, whose uninstaller is the new one.
; - Neither installer nor uninstaller replaces or removes a program that is running: they stop
;   before changing anything, with a message (and exit code 2 when silent); they check when they
;   start and again right before the files are replaced or removed.
; - A folder outside Program Files gets Program Files' access rules from the start, or the install
;   stops before writing anything (see SecureInstallFolder).
; - The uninstaller leaves each user's data: the web view's profile and the stored session.
;
;   makensis -DAPP_EXE=<tarsk-orvel.exe> -DLOADER_DLL=<WebView2Loader.dll> -DAPP_ICON=<icon.ico>
;            -DNOTICES_DIR=<folder of THIRD-PARTY-NOTICES.txt and licenses\>
;            [-DPHONE_DLL_DIR=<folder of the phone stack's DLLs>] -DOUT_FILE=<setup.exe> installer.nsi
;
; With PHONE_DLL_DIR the device library's DLLs (LGPL, replaceable) go beside the program. The
; third-party notices and the licence texts (scripts/third-party-notices.py) go beside it always.
; HOLD_BEFORE_REPLACING=<path> is for the installer test only (never for a shipped installer): right
; before its last running-program check, the installer makes <path>.waiting and waits until
; <path>.go exists.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Tarsk Orvel"
!define VERSION "0.0.5"
!define VERSION_MAJOR 0
!define VERSION_MINOR 0
!define PUBLISHER "tessolvane"
!define APP_FILE "tarsk-orvel.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\pro.tessolvane.sync"
; The Evergreen WebView2 Runtime's registration (per machine, or per user).
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
Icon "${APP_ICON}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An earlier install's folder is the default (and, see .onInit, the only choice).
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page directory SkipFolderPageOnUpgrade
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The program in $INSTDIR is running when its file cannot be opened for writing: Windows keeps a
; running program's file from being written or removed. Then say so and stop, changing nothing.
!macro REFUSE_WHILE_RUNNING what
  ${If} ${FileExists} "$INSTDIR\${APP_FILE}"
    ClearErrors
    FileOpen $0 "$INSTDIR\${APP_FILE}" a
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is running ($INSTDIR\${APP_FILE} is in use).$\r$\n$\r$\nClose ${PRODUCT}, then ${what} again." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    FileClose $0
  ${EndIf}
!macroend

!macro REFUSE_WHILE_RUNNING_BEFORE_REPLACING what
!ifdef HOLD_BEFORE_REPLACING
  FileOpen $0 "${HOLD_BEFORE_REPLACING}.waiting" w
  FileClose $0
  StrCpy $1 0
  ${DoUntil} ${FileExists} "${HOLD_BEFORE_REPLACING}.go"
    ${If} $1 >= 600
      ${ExitDo}
    ${EndIf}
    Sleep 100
    IntOp $1 $1 + 1
  ${Loop}
!endif
  ; The program may have been started since the installer started (its pages wait for the user).
  !insertmacro REFUSE_WHILE_RUNNING "${what}"
!macroend

; Program Files' access rules for an install folder outside it (C:\Apps\..., another drive), so that
; no user but an administrator can replace the program or put a DLL beside it: the owner is
; Administrators; Administrators and SYSTEM have full control and Users read and execute, over the
; folder and everything in it, and nothing comes from the folder's parent. A folder inside
; Program Files inherits these rules already.
; - A new folder is made with these rules (its missing parents are made first, with their own
;   parent's rules, and removed again when it cannot be made).
; - An existing folder that holds anything is taken only when its owner is Administrators or SYSTEM
;   (an earlier install's folder is): a folder any other user made may hold a DLL they put there,
;   which the program would load, and whose rules no change to the folder would take back. It then
;   gets the owner and rules in one request; an empty folder is taken from any owner, and must
;   still be empty once it has them.
; - When the folder cannot be made so or is refused, the install stops before anything is written,
;   with a message (and exit code 3 when silent).
; SECURING_STUBS=<path> is for the installer test only (never for a shipped installer): when
; <path>.owner exists, its first line is taken as the folder's owner (wine reports every file's
; owner as the user); when <path>.fail exists, making or securing the folder is not asked for and
; counts as failed with ERROR_ACCESS_DENIED.
!define INSTALL_FOLDER_SDDL "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
!define ADMINISTRATORS_SID "S-1-5-32-544"
!define SYSTEM_SID "S-1-5-18"

!macro STOP_FOR_FOLDER text
  DetailPrint "${text}"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel 3
  Quit
!macroend

; $R9 = 1 when the folder $R0 holds nothing, else 0.
Function FolderIsEmpty
  StrCpy $R9 1
  ClearErrors
  FindFirst $R7 $R8 "$R0\*"
  ${DoUntil} ${Errors}
    ${If} $R8 != "."
    ${AndIf} $R8 != ".."
      StrCpy $R9 0
      ${ExitDo}
    ${EndIf}
    FindNext $R7 $R8
  ${Loop}
  FindClose $R7
FunctionEnd

; $R5 = the owner of the folder $R0 as a SID string, or "" when it cannot be read.
Function FolderOwner
  StrCpy $R5 ""
  System::Call 'advapi32::GetNamedSecurityInfoW(w R0, i 1, i 1, *p .R2, p 0, p 0, p 0, *p .R3) i .R1'
  ${If} $R1 == 0
    System::Call 'advapi32::ConvertSidToStringSidW(p R2, *p .R7) i .R1'
    ${If} $R1 != 0
      System::Call '*$R7(&w${NSIS_MAX_STRLEN} .R5)'
      System::Call 'kernel32::LocalFree(p R7)'
    ${EndIf}
    System::Call 'kernel32::LocalFree(p R3)'
  ${EndIf}
!ifdef SECURING_STUBS
  ${If} ${FileExists} "${SECURING_STUBS}.owner"
    FileOpen $R7 "${SECURING_STUBS}.owner" r
    FileRead $R7 $R5
    FileClose $R7
    ${Do}
      StrCpy $R7 $R5 1 -1
      ${If} $R7 != "$\n"
      ${AndIf} $R7 != "$\r"
        ${ExitDo}
      ${EndIf}
      StrCpy $R5 $R5 -1
    ${Loop}
  ${EndIf}
!endif
FunctionEnd

Function SecureInstallFolder
  GetFullPathName $R0 "$INSTDIR"
  ${If} $R0 == ""
    StrCpy $R0 "$INSTDIR"
  ${EndIf}
  StrLen $R1 "$PROGRAMFILES64\"
  StrCpy $R2 "$R0" $R1
  StrLen $R1 "$PROGRAMFILES32\"
  StrCpy $R3 "$R0" $R1
  ${If} $R2 == "$PROGRAMFILES64\"
  ${OrIf} $R3 == "$PROGRAMFILES32\"
    Return
  ${EndIf}
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${INSTALL_FOLDER_SDDL}", i 1, *p .R4, p 0) i .R1 ?e'
  Pop $R2
  ${If} $R1 == 0
    !insertmacro STOP_FOR_FOLDER "The folder $R0 could not be given Program Files' access rules (error $R2).$\r$\n$\r$\nNothing was installed."
  ${EndIf}
  ${If} ${FileExists} "$R0\*.*"
    Call FolderOwner
    StrCpy $R6 0
    ${If} $R5 == "${ADMINISTRATORS_SID}"
    ${OrIf} $R5 == "${SYSTEM_SID}"
      StrCpy $R6 1
    ${EndIf}
    Call FolderIsEmpty
    ${If} $R6 == 0
    ${AndIf} $R9 == 0
      !insertmacro STOP_FOR_FOLDER "The folder $R0 already holds files, and its owner is not Administrators or SYSTEM (it is $R5): another user of this computer may have put files there that ${PRODUCT} would load.$\r$\n$\r$\nChoose an empty or new folder, or Program Files. Nothing was installed."
    ${EndIf}
    ; The owner and the rules, not protected by inheritance from the parent, in one request.
    System::Call 'advapi32::GetSecurityDescriptorOwner(p R4, *p .R2, *i .R3)'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p R4, *i .R1, *p .R3, *i .R1)'
!ifdef SECURING_STUBS
    ${If} ${FileExists} "${SECURING_STUBS}.fail"
      StrCpy $R1 5
    ${Else}
      System::Call 'advapi32::SetNamedSecurityInfoW(w R0, i 1, i 0x80000005, p R2, p 0, p R3, p 0) i .R1'
    ${EndIf}
!else
    System::Call 'advapi32::SetNamedSecurityInfoW(w R0, i 1, i 0x80000005, p R2, p 0, p R3, p 0) i .R1'
!endif
    System::Call 'kernel32::LocalFree(p R4)'
    ${If} $R1 != 0
      !insertmacro STOP_FOR_FOLDER "The folder $R0 could not be given Program Files' access rules (error $R1).$\r$\n$\r$\nNothing was installed."
    ${EndIf}
    ; Someone else's empty folder: nothing may have been put there before it was secured.
    ${If} $R6 == 0
      Call FolderIsEmpty
      ${If} $R9 == 0
        !insertmacro STOP_FOR_FOLDER "Files were put into the folder $R0 while ${PRODUCT} was being installed there.$\r$\n$\r$\nChoose another folder. Nothing was installed."
      ${EndIf}
    ${EndIf}
  ${Else}
    ; The topmost missing parent ($R7), made here and removed again if the folder cannot be made.
    StrCpy $R7 ""
    ${GetParent} "$R0" $R8
    ${DoWhile} $R8 != ""
      ${If} ${FileExists} "$R8\*.*"
        ${ExitDo}
      ${EndIf}
      StrCpy $R7 $R8
      ${GetParent} "$R8" $R8
    ${Loop}
    ${GetParent} "$R0" $R8
    ${If} $R7 != ""
      CreateDirectory "$R8"
    ${EndIf}
    ; SECURITY_ATTRIBUTES: nLength, the descriptor (8-byte aligned), bInheritHandle.
    System::Call '*(i 24, i 0, p R4, i 0, i 0) p .R3'
!ifdef SECURING_STUBS
    ${If} ${FileExists} "${SECURING_STUBS}.fail"
      StrCpy $R1 0
      StrCpy $R2 5
    ${Else}
      System::Call 'kernel32::CreateDirectoryW(w R0, p R3) i .R1 ?e'
      Pop $R2
    ${EndIf}
!else
    System::Call 'kernel32::CreateDirectoryW(w R0, p R3) i .R1 ?e'
    Pop $R2
!endif
    System::Free $R3
    System::Call 'kernel32::LocalFree(p R4)'
    ${If} $R1 == 0
      ${If} $R7 != ""
        ${DoWhile} $R8 != $R7
          RMDir "$R8"
          ${GetParent} "$R8" $R8
        ${Loop}
        RMDir "$R7"
      ${EndIf}
      !insertmacro STOP_FOR_FOLDER "The folder $R0 could not be made with Program Files' access rules (error $R2).$\r$\n$\r$\nNothing was installed."
    ${EndIf}
  ${EndIf}
  DetailPrint "The folder $R0 has Program Files' access rules."
FunctionEnd

Var upgrade

Function .onInit
  SetRegView 64
  ; An existing install is upgraded in its own folder, even when another folder was asked for
  ; (/D=): a second copy would share the one uninstall entry.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\uninstall.exe"
    StrCpy $INSTDIR $0
    StrCpy $upgrade 1
  ${EndIf}
  !insertmacro REFUSE_WHILE_RUNNING "run the installer"
FunctionEnd

Function SkipFolderPageOnUpgrade
  ${If} $upgrade == 1
    Abort
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro REFUSE_WHILE_RUNNING "uninstall it"
FunctionEnd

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
  !insertmacro REFUSE_WHILE_RUNNING_BEFORE_REPLACING "run the installer"
  ; Before anything is written there: SetOutPath would make the folder with its parent's rules.
  Call SecureInstallFolder
  SetOutPath "$INSTDIR"
  File "/oname=${APP_FILE}" "${APP_EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER_DLL}"
!ifdef PHONE_DLL_DIR
  File "${PHONE_DLL_DIR}/libplist-2.0.dll"
  File "${PHONE_DLL_DIR}/libusbmuxd-2.0.dll"
  File "${PHONE_DLL_DIR}/libimobiledevice-1.0.dll"
!endif
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES_DIR}/THIRD-PARTY-NOTICES.txt"
  ; An upgrade's licence texts replace the earlier ones: none of a dropped component stays.
  Delete "$INSTDIR\licenses\*.txt"
  SetOutPath "$INSTDIR\licenses"
  File "${NOTICES_DIR}/licenses/*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${APP_FILE}" "" "$INSTDIR\${APP_FILE}" 0
  ; What Apps & features shows.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMajor" ${VERSION_MAJOR}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMinor" ${VERSION_MINOR}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_FILE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  Call CheckWebView2Runtime
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  !insertmacro REFUSE_WHILE_RUNNING_BEFORE_REPLACING "uninstall it"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${APP_FILE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\libplist-2.0.dll"
  Delete "$INSTDIR\libusbmuxd-2.0.dll"
  Delete "$INSTDIR\libimobiledevice-1.0.dll"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\licenses\*.txt"
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
