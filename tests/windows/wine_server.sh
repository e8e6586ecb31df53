#!/usr/bin/env bash
# The Wine prefix and server of the Windows suite:
#   start   makes the prefix (once) and leaves its Wine server running, so
#           that each test program starts in a fraction of a second
#   stop    ends the server and every Wine process of the prefix
# WINEPREFIX comes from CTest; every step is time-limited.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}

case "${1:-}" in
  start)
    # Wine processes an aborted earlier run left would keep the waits below
    # waiting.
    timeout 30 wineserver -k 2>/dev/null || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # No display: the tests are console programs.
      env -u DISPLAY timeout 300 wineboot --init </dev/null >/dev/null 2>&1
      timeout 120 wineserver -w
    fi
    test -f "$WINEPREFIX/system.reg"
    # A persistent server, its output away from CTest's pipe, which would
    # otherwise stay open as long as the server lives.
    env -u DISPLAY wineserver -p </dev/null >/dev/null 2>&1
    # Start the prefix's services now rather than in the first test.
    env -u DISPLAY timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
    echo "Wine server running for $WINEPREFIX"
    ;;
  stop)
    timeout 60 wineserver -k 2>/dev/null || true
    timeout 60 wineserver -w 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
