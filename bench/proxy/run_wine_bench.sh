#!/usr/bin/env bash
# Runs proxy_bench_win.exe under Wine against a proxy DLL.
#   run_wine_bench.sh EXE DLL [ROUNDS]
# ws2_32=n,b: Wine would otherwise hand back its builtin for the proxy's path.
set -eu
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}ws2_32=n,b"
exec "${WINE:-/usr/lib/wine/wine64}" "$1" "Z:$2" "${3:-7}"
