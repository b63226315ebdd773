; The per-user installer: into %LOCALAPPDATA%\Programs\Kestrelmoor, a folder the user may write, so the
; program keeps kestrelmoor.ini next to itself as it does anywhere else; no administrator rights asked.
; makensis -DVERSION=... -DSTAGE=folder with kestrelmoor.exe, LICENSE.txt and README.txt -DOUTFILE=...
; The uninstaller keeps kestrelmoor.ini and log.txt: it asks (silent: keeps) whether to remove them too;
; "uninstall.exe /S /REMOVESETTINGS" removes them without asking.

; A 64-bit installer for a 64-bit program (and Wine without its 32-bit half runs it too).
Target amd64-unicode
SetCompressor /SOLID lzma
; No file times in the installer: two builds of one commit give the same bytes.
SetDateSave off
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelmoor"

Name "Kestrelmoor ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kestrelmoor"
BrandingText "Kestrelmoor ${VERSION}"

!ifdef SIGN_UNINSTALLER
!uninstfinalize '"${SIGN_UNINSTALLER}" "%1"'
!endif

!define MUI_ICON "${STAGE}\kestrelmoor.ico"
!define MUI_UNICON "${STAGE}\kestrelmoor.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\kestrelmoor.exe"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; Japanese on a Japanese Windows, English (the first) everywhere else.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Japanese"

LangString REMOVE_SETTINGS ${LANG_JAPANESE} "設定ファイル (kestrelmoor.ini) とログ (log.txt) も削除しますか?"
LangString REMOVE_SETTINGS ${LANG_ENGLISH} "Remove the settings (kestrelmoor.ini) and the log (log.txt) too?"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  File "${STAGE}\kestrelmoor.exe"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; Started from the shortcut, the program's working folder (where log.txt goes) is its own.
  CreateShortcut "$SMPROGRAMS\Kestrelmoor.lnk" "$INSTDIR\kestrelmoor.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Kestrelmoor"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "the Kestrelmoor developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrelmoor.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\kestrelmoor.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\Kestrelmoor.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  IfErrors 0 remove_settings
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(REMOVE_SETTINGS)" /SD IDNO IDYES remove_settings
  Goto done
remove_settings:
  Delete "$INSTDIR\kestrelmoor.ini"
  Delete "$INSTDIR\log.txt"
done:
  ; Only when nothing of the user's is left.
  RMDir "$INSTDIR"
SectionEnd
