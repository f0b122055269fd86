; The KAVELO-6 driver package: the 64-bit ASIO driver into the 64-bit system folder, the
; 32-bit settings panel and its README documents into a folder of the user's choice.
;
; Built by the `installer` target; makensis gets these defines:
;   DRIVER      path of the x86-64 Mervadrv.dll
;   PANEL       path of the i686 Mervapnl.exe
;   README_DIR  folder holding Readme_XX.htm
;   VERSION     version text written for the panel's version line
;   OUTFILE     path of the installer to write

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MODEL "KAVELO-6"
!define DRIVER_CLSID "{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}"
; The key the panel reads: install folder (default value), "version" and "copyright".
!define PANEL_CLASS_KEY "Software\Classes\CLSID\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}"
!define PANEL_KEY "${PANEL_CLASS_KEY}\MERVAKEY"
!define ASIO_KEY "SOFTWARE\ASIO"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${MODEL}"
!define SHORTCUT_DIR "$SMPROGRAMS\${MODEL}"
!define SHORTCUT "${SHORTCUT_DIR}\${MODEL} Driver Settings.lnk"
!define NOTICE "© The authors of the ${MODEL} host software"
; The panel reads registry values of fewer than 360 bytes (179 UTF-16 units with the
; terminator), so a longer install folder would leave it without its README.
!define MAX_INSTDIR_CHARS 178

Name "${MODEL} Driver"
OutFile "${OUTFILE}"
; The panel is a 32-bit program; 32-bit programs live in the 32-bit program folder.
InstallDir "$PROGRAMFILES32\${MODEL}"
BrandingText "${MODEL} Driver ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${MODEL} Driver"
VIAddVersionKey /LANG=1033 "FileDescription" "${MODEL} driver package"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${NOTICE}"

!define MUI_ABORTWARNING
!define MUI_DIRECTORYPAGE_TEXT_TOP "$(DirHint)"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The languages of the panel; the first is the fallback for any other system language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "Italian"
!insertmacro MUI_LANGUAGE "Dutch"
!insertmacro MUI_LANGUAGE "Portuguese"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "Japanese"

!addincludedir "${__FILEDIR__}"
!include "strings.nsh"

Function .onInit
  SetRegView 64
  ; In silent mode no page checks the folder given with /D=, so check it here.
  StrLen $0 $INSTDIR
  ${If} $0 > ${MAX_INSTDIR_CHARS}
    MessageBox MB_ICONSTOP|MB_OK "$(DirTooLong)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Function .onVerifyInstDir
  StrLen $0 $INSTDIR
  ${If} $0 > ${MAX_INSTDIR_CHARS}
    Abort
  ${EndIf}
FunctionEnd

!macro FailInstall TEXT
  MessageBox MB_ICONSTOP|MB_OK "${TEXT}" /SD IDOK
  SetErrorLevel 3
  Abort
!macroend

Section "Driver"
  SetShellVarContext all
  SetRegView 64

  ; An earlier install in another folder goes first, or its files would outlive every
  ; uninstall. Its uninstaller runs in place (_?=) so that ExecWait waits for it.
  ReadRegStr $2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $2 != ""
  ${AndIf} $2 != $INSTDIR
  ${AndIf} ${FileExists} "$2\Uninstall.exe"
    ExecWait '"$2\Uninstall.exe" /S _?=$2'
    Delete "$2\Uninstall.exe"
    RMDir "$2"
  ${EndIf}

  ; A reinstall keeps what an earlier install recorded about the shared ASIO list key.
  ReadRegDWORD $1 HKLM "${UNINSTALL_KEY}" "AsioKeyCreated"
  ${If} $1 != 1
    StrCpy $1 0
    ClearErrors
    EnumRegKey $0 HKLM "${ASIO_KEY}" 0
    ${If} ${Errors}
      StrCpy $1 1
    ${EndIf}
  ${EndIf}

  ; The driver module belongs in the 64-bit system folder: it registers itself there and
  ; hosts find it through that path.
  SetOutPath "$SYSDIR"
  SetOverwrite try
  ClearErrors
  File "/oname=Mervadrv.dll" "${DRIVER}"
  ${If} ${Errors}
    !insertmacro FailInstall "$(FileInUse)"
  ${EndIf}
  ClearErrors
  RegDLL "$SYSDIR\Mervadrv.dll"
  ${If} ${Errors}
    !insertmacro FailInstall "$(RegisterFailed)"
  ${EndIf}

  SetOutPath "$INSTDIR"
  ClearErrors
  File "/oname=Mervapnl.exe" "${PANEL}"
  ${If} ${Errors}
    !insertmacro FailInstall "$(FileInUse)"
  ${EndIf}
  SetOutPath "$INSTDIR\Readme"
  File "${README_DIR}/Readme_EN.htm"
  File "${README_DIR}/Readme_DE.htm"
  File "${README_DIR}/Readme_ES.htm"
  File "${README_DIR}/Readme_FR.htm"
  File "${README_DIR}/Readme_IT.htm"
  File "${README_DIR}/Readme_NL.htm"
  File "${README_DIR}/Readme_PT.htm"
  File "${README_DIR}/Readme_JP.htm"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The shipped panel is 32-bit and reads the 32-bit view; a 64-bit build of it reads the
  ; 64-bit view. Both get the same values.
  SetRegView 32
  Call WritePanelKey
  SetRegView 64
  Call WritePanelKey

  CreateDirectory "${SHORTCUT_DIR}"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\Mervapnl.exe" "" "$INSTDIR\Mervapnl.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${MODEL} Driver"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Mervapnl.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AsioKeyCreated" $1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $2 $3
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function WritePanelKey
  WriteRegStr HKLM "${PANEL_KEY}" "" "$INSTDIR"
  WriteRegStr HKLM "${PANEL_KEY}" "version" "${VERSION}"
  WriteRegStr HKLM "${PANEL_KEY}" "copyright" "${NOTICE}"
FunctionEnd

Function un.RemovePanelKey
  DeleteRegKey HKLM "${PANEL_KEY}"
  ; The class key is this package's own identifier; it goes unless something was put below it.
  DeleteRegKey /ifempty HKLM "${PANEL_CLASS_KEY}"
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64

  ; The module removes its own class registration and ASIO entry; when it is already gone,
  ; remove the same keys directly.
  ${If} ${FileExists} "$SYSDIR\Mervadrv.dll"
    ClearErrors
    UnRegDLL "$SYSDIR\Mervadrv.dll"
  ${EndIf}
  DeleteRegKey HKLM "Software\Classes\CLSID\${DRIVER_CLSID}"
  DeleteRegKey HKLM "${ASIO_KEY}\${MODEL}"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AsioKeyCreated"
  ${If} $0 == 1
    DeleteRegKey /ifempty HKLM "${ASIO_KEY}"
  ${EndIf}
  Delete /REBOOTOK "$SYSDIR\Mervadrv.dll"

  SetRegView 32
  Call un.RemovePanelKey
  SetRegView 64
  Call un.RemovePanelKey

  Delete "${SHORTCUT}"
  RMDir "${SHORTCUT_DIR}"

  ; Only the files this package put there: anything the user added keeps the folder alive.
  Delete "$INSTDIR\Readme\Readme_EN.htm"
  Delete "$INSTDIR\Readme\Readme_DE.htm"
  Delete "$INSTDIR\Readme\Readme_ES.htm"
  Delete "$INSTDIR\Readme\Readme_FR.htm"
  Delete "$INSTDIR\Readme\Readme_IT.htm"
  Delete "$INSTDIR\Readme\Readme_NL.htm"
  Delete "$INSTDIR\Readme\Readme_PT.htm"
  Delete "$INSTDIR\Readme\Readme_JP.htm"
  RMDir "$INSTDIR\Readme"
  Delete /REBOOTOK "$INSTDIR\Mervapnl.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
