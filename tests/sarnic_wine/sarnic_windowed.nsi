; A windowed installer (not silent) that calls the plug-in from the
; instfiles page's callbacks, on the window's own thread, and from its
; section, on the installer's worker thread, without /NOUNLOAD, so that the
; plug-in is loaded and freed around every call. Each call's results are
; checked here; the result file says how many rounds came out right.
; Defines: PLUGIN_DIR, OUTFILE, RESULT, DISC1 (a folder holding first.cab).
Unicode false
!addplugindir /x86-ansi "${PLUGIN_DIR}"
Name "Sarnic windowed test"
OutFile "${OUTFILE}"
RequestExecutionLevel user
AutoCloseWindow true
ShowInstDetails show
Page instfiles InstPre InstShow

Var Result
Var Good

; One round: Null, then GetNextFile for a file on the current path.
; Leaves "Ok" or what went wrong in $Result. FLAG is empty, or /NOUNLOAD
; to keep the plug-in loaded after the call.
!macro RoundWith flag
  Sarnic::Null ${flag}
  Pop $0
  ClearErrors
  Pop $1
  ${If} $0 == "Ok"
  ${AndIf} ${Errors}
    Push "Disk Title"
    Push "Insert disc 1"
    Push "${DISC1}"
    Push "first.cab"
    Sarnic::GetNextFile ${flag}
    Pop $0
    Pop $1
    ${If} $0 == "Ok"
    ${AndIf} $1 == "${DISC1}"
      StrCpy $Result "Ok"
    ${Else}
      StrCpy $Result "GetNextFile gave $0|$1"
    ${EndIf}
  ${Else}
    StrCpy $Result "Null gave $0|$1"
  ${EndIf}
!macroend

!macro Round
  !insertmacro RoundWith ""
!macroend

!include LogicLib.nsh

; Rounds from the section: COUNT rounds, "name=good/COUNT" in the file,
; and the first failure, if any.
!macro RoundsWith name count flag
  StrCpy $Good 0
  StrCpy $2 0
  ${DoWhile} $2 < ${count}
    !insertmacro RoundWith "${flag}"
    ${If} $Result == "Ok"
      IntOp $Good $Good + 1
    ${Else}
      FileWrite $9 "${name} round $2: $Result$\r$\n"
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  FileWrite $9 "${name}=$Good/${count}$\r$\n"
!macroend

!macro Rounds name count
  !insertmacro RoundsWith ${name} ${count} ""
!macroend

Function InstPre
  FileOpen $9 "${RESULT}" w
  !insertmacro Round
  FileWrite $9 "page-pre=$Result$\r$\n"
FunctionEnd

Function InstShow
  !insertmacro Round
  FileWrite $9 "page-show=$Result$\r$\n"
FunctionEnd

Section
  !insertmacro Rounds section-first 2
  !insertmacro Rounds section-then 50
  ; Kept loaded between these calls, then freed after the next.
  !insertmacro RoundsWith section-kept 5 /NOUNLOAD
  !insertmacro Rounds section-freed 1
SectionEnd

Function .onInstSuccess
  !insertmacro Round
  FileWrite $9 "after-section=$Result$\r$\n"
  FileClose $9
FunctionEnd
