; A silent installer that calls the plug-in's exports and writes what it
; popped to a result file, one line per call, for run_wine_test.sh to read.
; Defines: PLUGIN_DIR, OUTFILE, RESULT, DISC1 (a folder holding first.cab).
Unicode false
!addplugindir /x86-ansi "${PLUGIN_DIR}"
Name "Sarnic test"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user

Section
  FileOpen $9 "${RESULT}" w

  Sarnic::Null
  Pop $0
  StrCpy $1 "empty"
  ClearErrors
  Pop $2
  IfErrors +2
    StrCpy $1 "not empty: $2"
  FileWrite $9 "null=$0|$1$\r$\n"

  ; On the current path.
  Push "Disk Title"
  Push "Insert disc 1"
  Push "${DISC1}"
  Push "first.cab"
  Sarnic::GetNextFile
  Pop $0
  Pop $1
  FileWrite $9 "here=$0|$1$\r$\n"

  ; Y: does not exist; the same folder is on the linked drive S:.
  Push "Disk Title"
  Push "Insert disc 2"
  Push "Y:\setup\"
  Push "second.cab"
  Sarnic::GetNextFile
  Pop $0
  Pop $1
  FileWrite $9 "second=$0|$1$\r$\n"

  ; Nothing on the stack.
  Sarnic::GetNextFile
  Pop $0
  Pop $1
  Pop $2
  FileWrite $9 "missing=$0|$1|$2$\r$\n"

  FileClose $9
SectionEnd
