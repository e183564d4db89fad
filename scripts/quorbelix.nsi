; The Windows installer (NSIS 3, makensis), made by scripts/windows.sh:
;   makensis -DDIST=<folder of the programs> -DICON=resources/quorbelix.ico \
;            -DVERSION=1.0.1 -DOUTFILE=<setup.exe> quorbelix.nsi
; Installs the window, the runner, the store tool and the window's images into
; Program Files for every user, with a Start-menu entry and an uninstaller.
; The uninstaller removes exactly what was installed: each user's own data
; folder (%APPDATA%\Brelloc\quorbelix: the setups, passwords, known hosts,
; the window's state) stays, so reinstalling finds the setups again.
; Silent: setup.exe /S [/D=C:\Other\Folder] (/D last, no quotes).

; A 64-bit installer, like the programs it installs (and the only kind wine64
; runs).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef DIST | ICON | VERSION | OUTFILE
  !error "pass -DDIST=<folder> -DICON=<file.ico> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe>"
!endif

!define PRODUCT "Quorbelix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorbelix"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Every file the installer puts into the program folder, once: the same list
; installs and uninstalls.
!macro QbxPayload WITH
  !insertmacro ${WITH} "quorbelix.exe"
  !insertmacro ${WITH} "quorbelix-run.exe"
  !insertmacro ${WITH} "quorbelix-kv.exe"
  !insertmacro ${WITH} "app.ico"
  !insertmacro ${WITH} "new16.png"
  !insertmacro ${WITH} "run16.png"
  !insertmacro ${WITH} "runone16.png"
  !insertmacro ${WITH} "sett16.png"
  !insertmacro ${WITH} "stop16.png"
  !insertmacro ${WITH} "del16.png"
  !insertmacro ${WITH} "edit16.png"
  !insertmacro ${WITH} "exit16.png"
  !insertmacro ${WITH} "new16@2x.png"
  !insertmacro ${WITH} "run16@2x.png"
  !insertmacro ${WITH} "runone16@2x.png"
  !insertmacro ${WITH} "sett16@2x.png"
  !insertmacro ${WITH} "stop16@2x.png"
  !insertmacro ${WITH} "del16@2x.png"
  !insertmacro ${WITH} "edit16@2x.png"
  !insertmacro ${WITH} "exit16@2x.png"
!macroend
!macro QbxInstallFile NAME
  File "${DIST}\${NAME}"
!macroend
!macro QbxRemoveFile NAME
  Delete "$INSTDIR\${NAME}"
!macroend

Section "Quorbelix"
  ; The Start-menu entry is for every user, like the program folder.
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  !insertmacro QbxPayload QbxInstallFile
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quorbelix.exe" "" "$INSTDIR\quorbelix.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Brelloc"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorbelix.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  !insertmacro QbxPayload QbxRemoveFile
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: anything a user put there stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The users' data folders (%APPDATA%\Brelloc\quorbelix) are left alone.
SectionEnd
