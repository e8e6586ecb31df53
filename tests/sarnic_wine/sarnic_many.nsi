; A silent installer that calls Null CALLS times, the plug-in loaded and
; freed around each call, and writes how many calls returned "Ok".
; Defines: PLUGIN_DIR, OUTFILE, RESULT, CALLS.
Unicode false
!addplugindir /x86-ansi "${PLUGIN_DIR}"
Name "Sarnic many calls"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user

Section
  StrCpy $1 0
  StrCpy $2 0
  loop:
    Sarnic::Null
    Pop $0
    StrCmp $0 "Ok" 0 +2
      IntOp $2 $2 + 1
    IntOp $1 $1 + 1
    IntCmp $1 ${CALLS} done loop done
  done:
  FileOpen $9 "${RESULT}" w
  FileWrite $9 "ok=$2/$1$\r$\n"
  FileClose $9
SectionEnd
