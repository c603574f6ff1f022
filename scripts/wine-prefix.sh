#!/usr/bin/env bash
# Creates (setup) or stops (cleanup) the private Wine prefix of a test run.
# Expects WINEPREFIX and WINE in the environment (cmake/WineTest.cmake sets them);
# setup also decides whether the x86 tests can run (wine-x86-check.sh).
set -eu
: "${WINEPREFIX:?}" "${WINE:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= WAYLAND_DISPLAY=
server=${WINESERVER:-wineserver}
case "${1:-}" in
  setup)
    "$server" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    "$WINE" wineboot --init >/dev/null 2>&1
    "$server" -w
    test -d "$WINEPREFIX/drive_c/windows/system32"
    echo "wine prefix ready: $WINEPREFIX"
    "$(dirname "$0")/wine-x86-check.sh"
    ;;
  cleanup)
    "$server" -k >/dev/null 2>&1 || true
    ;;
  *) echo "usage: $0 setup|cleanup" >&2; exit 2 ;;
esac
