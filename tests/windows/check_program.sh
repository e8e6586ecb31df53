#!/usr/bin/env bash
# Checks that a program of the Windows build is what players can run: a
# 32-bit x86 PE file that imports nothing but Windows' own DLLs (the C and
# C++ runtimes are linked in).
#   check_program.sh OBJDUMP PROGRAM
set -euo pipefail
objdump=$1
program=$2

headers=$("$objdump" -f "$program")
if ! grep -q 'file format pei-i386' <<<"$headers"; then
  echo "$program is no 32-bit PE file:"; echo "$headers"
  exit 1
fi

allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|msvcrt|ws2_32|winhttp|crypt32|bcrypt|winmm|comctl32|shlwapi|version|rpcrt4|secur32|ntdll)\.dll$'
status=0
while read -r dll; do
  if ! grep -qiE "$allowed" <<<"$dll"; then
    echo "$program imports $dll, which is no Windows system DLL"
    status=1
  fi
done < <("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ "$status" = 0 ] && echo "$program: PE32 i386, system DLLs only"
exit "$status"
