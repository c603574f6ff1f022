#!/usr/bin/env bash
# Runs one Windows program under the test run's Wine prefix, quietly and without a
# display; passes its exit code through. Usage: wine-run.sh program.exe [args...]
set -u
: "${WINEPREFIX:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" DISPLAY= WAYLAND_DISPLAY=
exec "${WINE:-/usr/lib/wine/wine64}" "$@"
