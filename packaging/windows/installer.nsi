; The uploader's Windows installer: per user, without administrator rights,
; in Korean. Built by the target windows_dist:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.3 -DFILE_VERSION=1.3.0.0
;            -DPROGRAM=vornek_uploader.exe -DICON=vornek_uploader.ico
;            -DURL=https://…/uploader/ -DOUTFILE=Setup.exe installer.nsi
; Silent use: Setup.exe /S installs with the autostart entry; it fails with
; exit code 2 while the uploader runs. uninstall.exe /S keeps the settings,
; upload state and log; uninstall.exe /S /PURGE deletes them too.
Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define APP_NAME "VornEK_Uploader"
!define DISPLAY_NAME "VornEK 업로더"
!define PUBLISHER "VornEK league"
!define EXE "vornek_uploader.exe"
!define ICON_FILE "vornek_uploader.ico"
!define SHORTCUT "$SMPROGRAMS\${DISPLAY_NAME}.lnk"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
; The running uploader holds the first port, an open settings window the second.
!define INSTANCE_PORT 49721
!define SETUP_PORT 49722

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\VornEK Uploader"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${DISPLAY_NAME} ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${DISPLAY_NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${DISPLAY_NAME} 설치"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "지금 실행"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Korean"

Section "${DISPLAY_NAME}" SEC_PROGRAM
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  File "/oname=${ICON_FILE}" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${ICON_FILE}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${ICON_FILE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; A reinstall without the autostart entry removes an earlier one.
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
SectionEnd

Section "Windows 시작 시 자동 실행" SEC_AUTOSTART
  ; No argument: the tray.
  WriteRegStr HKCU "${RUN_KEY}" "${APP_NAME}" '"$INSTDIR\${EXE}"'
SectionEnd

; Before the program: the uninstaller runs on from a copy of itself, and
; whoever waits for it sees it done when the install folder is gone.
Section /o "un.설정, 업로드 기록과 로그도 삭제" SEC_PURGE
  RMDir /r "$APPDATA\${APP_NAME}"
SectionEnd

Section "-un.program"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${ICON_FILE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

; Sets $0 to 1 when a loopback port is taken (a bind of a fresh socket fails),
; otherwise 0, also when no socket can be made. The port is on the stack.
!macro RUNNING_CHECK_FUNCTIONS prefix
Function ${prefix}port_taken
  Exch $1
  Push $2
  Push $3
  Push $4
  StrCpy $0 0
  System::Alloc 1024  ; WSADATA
  Pop $2
  System::Call "ws2_32::WSAStartup(i 0x202, p r2) i .r3"
  ${If} $3 = 0
    System::Call "ws2_32::socket(i 2, i 1, i 6) p .r3"  ; AF_INET, SOCK_STREAM, TCP
    ${If} $3 <> -1  ; INVALID_SOCKET
      System::Call "ws2_32::htons(i r1) i .r1"
      ; sockaddr_in: family, port, 127.0.0.1, zero padding
      System::Call "*(&i2 2, &i2 r1, &i1 127, &i1 0, &i1 0, &i1 1, l 0) p .r4"
      System::Call "ws2_32::bind(p r3, p r4, i 16) i .r1"
      ${If} $1 <> 0
        StrCpy $0 1
      ${EndIf}
      System::Call "ws2_32::closesocket(p r3)"
      System::Free $4
    ${EndIf}
    System::Call "ws2_32::WSACleanup()"
  ${EndIf}
  System::Free $2
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Asks the player to quit the running uploader until both ports are free;
; cancelling (the only answer of a silent run) ends with exit code 2.
Function ${prefix}wait_until_not_running
  ${Do}
    Push ${INSTANCE_PORT}
    Call ${prefix}port_taken
    ${If} $0 = 0
      Push ${SETUP_PORT}
      Call ${prefix}port_taken
    ${EndIf}
    ${If} $0 = 0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${DISPLAY_NAME}가 실행 중입니다.$\r$\n트레이 아이콘 메뉴의 $\"종료$\"로 끝낸 뒤 $\"다시 시도$\"를 누르세요." \
      /SD IDCANCEL IDRETRY again
    SetErrorLevel 2
    Quit
    again:
  ${Loop}
FunctionEnd
!macroend
!insertmacro RUNNING_CHECK_FUNCTIONS ""
!insertmacro RUNNING_CHECK_FUNCTIONS "un."

Function .onInit
  Call wait_until_not_running
FunctionEnd

Function un.onInit
  Call un.wait_until_not_running
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SEC_PURGE} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
