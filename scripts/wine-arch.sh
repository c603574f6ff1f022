#!/usr/bin/env bash
# Runs one Wine test of one architecture (ORV_WINE_ARCH): an x86 test on a machine
# that cannot run 32-bit Windows programs reports itself skipped (77) with the reason.
#   wine-arch.sh <command...>
set -u
if [ "${ORV_WINE_ARCH:-x64}" = x86 ]; then
  : "${WINEPREFIX:?}"
  status_file=$WINEPREFIX/x86-status
  [ -f "$status_file" ] || "$(dirname "$0")/wine-x86-check.sh" >/dev/null
  status=$(cat "$status_file" 2>/dev/null || echo "the 32-bit check did not run")
  if [ "$status" != ok ]; then
    echo "skipped: $status"
    exit 77
  fi
fi
exec "$@"
