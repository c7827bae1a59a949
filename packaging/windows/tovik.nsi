; The TOVIK installer: a per-user install, no elevation (the program's manifest
; asks for the invoker's level too). packaging/windows/make-installer defines
; VERSION, OUTFILE, ICON and FILES (an include naming the program's files).

; A 64-bit installer for the 64-bit program; it needs no 32-bit layer under wine.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!define IDENTIFIER "app.tovik.desktop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "${FILES}"

Name "TOVIK"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\TOVIK"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "TOVIK ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "CompanyName" "tovik"
VIAddVersionKey /LANG=1033 "FileDescription" "TOVIK Setup"
VIAddVersionKey /LANG=1033 "ProductName" "TOVIK"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 tovik"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\tovik.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start TOVIK"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The runtime registers its version as "pv" per machine (in the 32-bit view of
; the registry) or per user. An empty value or 0.0.0.0 means it was removed.
Function WebView2Installed
  Push $0
  SetRegView 32
  ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  SetRegView default
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Exch $0
FunctionEnd

Section "TOVIK" main
  SectionIn RO
  SetOutPath "$INSTDIR"
  !insertmacro TOVIK_INSTALL_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\TOVIK.lnk" "$INSTDIR\tovik.exe" "" "$INSTDIR\tovik.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "TOVIK"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "tovik"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tovik.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  Call WebView2Installed
  Pop $0
  ${If} $0 == 0
    DetailPrint "The Microsoft Edge WebView2 Runtime was not found."
    MessageBox MB_YESNO|MB_ICONINFORMATION \
      "TOVIK shows its window through the Microsoft Edge WebView2 Runtime, which was not found on this computer. It may be installed only for another user account.$\r$\n$\r$\nOpen Microsoft's download page now?" \
      /SD IDNO IDNO done
    ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
    done:
  ${EndIf}
SectionEnd

; Only what the installer put there goes; the user's data folder
; ($LOCALAPPDATA\${IDENTIFIER}) stays, and so does a folder the user chose that
; holds other files.
Section "Uninstall"
  !insertmacro TOVIK_REMOVE_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\TOVIK.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
