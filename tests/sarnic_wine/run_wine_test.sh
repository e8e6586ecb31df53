#!/usr/bin/env bash
# The plug-in's Wine tests, one step per CTest test:
#   prefix    BUILD                          make the Wine prefix (once)
#   installer BUILD MAKENSIS NSI DLL_DIR     build and run the silent installer
#   windowed  BUILD MAKENSIS NSI DLL_DIR     build and run the windowed installer
#   many      BUILD MAKENSIS NSI DLL_DIR     build and run 2,000 calls, silently
#   host      BUILD DLL_DIR                  run the test host
#   cycles    BUILD DLL_DIR                  500 loads, calls and frees in the host
#   stop      BUILD                          stop the prefix's Wine server
# WINEPREFIX and WINEDEBUG come from CTest; every Wine run is time-limited.
set -euo pipefail

mode=$1
build=$2
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}

# The Wine path of a host path (Z: is the host's root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Runs a command for at most LIMIT seconds on a virtual X server of its
# own: Xvfb picks a free display itself (-displayfd), so runs on one
# machine never race for a number. The prefix's Wine processes are let
# finish before the X server goes, so none of them outlives its display.
#   with_x LIMIT COMMAND...
with_x() {
  local limit=$1 dir xvfb display rc=0
  shift
  dir=$(mktemp -d)
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 300); do
    [ -s "$dir/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  display=$(cat "$dir/display")
  if [ -z "$display" ]; then
    echo "Xvfb did not start:"; cat "$dir/xvfb.log"
    kill "$xvfb" 2>/dev/null || true
    rm -rf "$dir"
    return 1
  fi
  DISPLAY=":$display" timeout -k 10 "$limit" "$@" || rc=$?
  DISPLAY=":$display" timeout 60 wineserver -w || timeout 30 wineserver -k || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
  return "$rc"
}

case "$mode" in
  prefix)
    # Wine processes an aborted earlier run left in this prefix would keep
    # the wait below waiting.
    timeout 30 wineserver -k 2>/dev/null || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # Never on a desktop the caller may have open.
      env -u DISPLAY timeout 300 wineboot --init
    fi
    # Wait until the set-up has really finished.
    env -u DISPLAY timeout 120 wineserver -w
    test -f "$WINEPREFIX/system.reg"
    ;;

  installer)
    makensis=$3 nsi=$4 dll_dir=$5
    data=$build/wine-data/installer
    rm -rf "$data"
    mkdir -p "$data/disc1/setup" "$data/second/setup"
    : >"$data/disc1/setup/first.cab"
    : >"$data/second/setup/second.cab"
    ln -sfn "$data/second" "$WINEPREFIX/dosdevices/s:"
    disc1="$(winpath "$data/disc1/setup")\\"
    "$makensis" -V2 -DPLUGIN_DIR="$dll_dir" -DOUTFILE="$data/installer.exe" \
      -DRESULT="$(winpath "$data/result.txt")" -DDISC1="$disc1" "$nsi"
    with_x 180 wine "$data/installer.exe" /S
    expected=$(printf '%s\r\n' \
      "null=Ok|empty" \
      "here=Ok|$disc1" \
      'second=Ok|S:\\setup\' \
      "missing=error|9|Filename was not specified.")
    actual=$(cat "$data/result.txt")
    if [ "$actual" != "$expected" ]; then
      echo "installer results differ"
      echo "--- expected"; printf '%s\n' "$expected"
      echo "--- actual"; printf '%s\n' "$actual"
      exit 1
    fi
    echo "installer results as expected"
    ;;

  windowed)
    # Not silent: the calls from the section run on the installer's worker
    # thread while the window's thread keeps its own message loop. A call
    # that waits for the window's thread in vain shows as the time limit.
    makensis=$3 nsi=$4 dll_dir=$5
    data=$build/wine-data/windowed
    rm -rf "$data"
    mkdir -p "$data/disc1/setup"
    : >"$data/disc1/setup/first.cab"
    disc1="$(winpath "$data/disc1/setup")\\"
    "$makensis" -V2 -DPLUGIN_DIR="$dll_dir" -DOUTFILE="$data/installer.exe" \
      -DRESULT="$(winpath "$data/result.txt")" -DDISC1="$disc1" "$nsi"
    start=$(date +%s%N)
    with_x 150 wine "$data/installer.exe"
    echo "windowed installer: $(( ($(date +%s%N) - start) / 1000000 )) ms for 120 calls"
    expected=$(printf '%s\r\n' \
      "page-pre=Ok" \
      "page-show=Ok" \
      "section-first=2/2" \
      "section-then=50/50" \
      "section-kept=5/5" \
      "section-freed=1/1" \
      "after-section=Ok")
    actual=$(cat "$data/result.txt" 2>/dev/null || true)
    if [ "$actual" != "$expected" ]; then
      echo "windowed installer results differ"
      echo "--- expected"; printf '%s\n' "$expected"
      echo "--- actual"; printf '%s\n' "$actual"
      exit 1
    fi
    echo "windowed installer results as expected"
    ;;

  many)
    makensis=$3 nsi=$4 dll_dir=$5
    data=$build/wine-data/many
    rm -rf "$data"
    mkdir -p "$data"
    "$makensis" -V2 -DPLUGIN_DIR="$dll_dir" -DOUTFILE="$data/installer.exe" \
      -DRESULT="$(winpath "$data/result.txt")" -DCALLS=2000 "$nsi"
    rc=0
    with_x 150 wine "$data/installer.exe" /S || rc=$?
    actual=$(cat "$data/result.txt" 2>/dev/null || true)
    echo "installer exit code $rc, result: $actual"
    [ "$rc" = 0 ] && [ "$actual" = "$(printf 'ok=2000/2000\r\n')" ]
    ;;

  cycles)
    dll_dir=$3
    with_x 200 wine "$dll_dir/sarnic_test_host.exe" "$(winpath "$dll_dir/Sarnic.dll")" cycles 500 \
      | tee "$build/wine-cycles.log"
    grep -q '^ALL PASSED' "$build/wine-cycles.log"
    ;;

  host)
    dll_dir=$3
    with_x 180 wine "$dll_dir/sarnic_test_host.exe" "$(winpath "$dll_dir/Sarnic.dll")" | tee "$build/wine-host.log"
    grep -q '^ALL PASSED' "$build/wine-host.log"
    ;;

  stop)
    timeout 60 wineserver -k || true
    ;;

  *)
    echo "unknown step: $mode" >&2
    exit 2
    ;;
esac
