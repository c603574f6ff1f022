#!/usr/bin/env bash
# Decides once per test run whether this machine runs 32-bit Windows programs:
# writes "ok", or the reason it cannot, to $WINEPREFIX/x86-status (and prints it).
# The x86 Wine tests read it through wine-arch.sh.
set -u
: "${WINEPREFIX:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= WAYLAND_DISPLAY=
loader=${ORV_WINE32:-/usr/lib/wine/wine}
status=ok
if [ ! -x "$loader" ]; then
  status="no 32-bit Wine loader at $loader (Debian: dpkg --add-architecture i386; apt-get install wine32:i386)"
elif [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
  status="the Wine prefix has no 32-bit system directory (syswow64): wine32 was missing when it was made"
else
  # The loader is an i386 program: a kernel without 32-bit support refuses it
  # (bash, unlike execvp, does not then try it as a script).
  "$loader" --version >/dev/null 2>&1
  rc=$?
  if [ $rc = 0 ]; then
    timeout 120 "$loader" cmd.exe /c exit 5 >/dev/null 2>&1
    rc=$?
  fi
  if [ $rc = 126 ]; then
    status="this kernel cannot execute 32-bit x86 code"
  elif [ $rc = 124 ]; then
    status="a 32-bit Windows program did not finish within 120 s under $loader"
  elif [ $rc != 5 ]; then
    status="a 32-bit Windows program does not run under $loader (exit $rc)"
  fi
fi
mkdir -p "$WINEPREFIX"
printf '%s\n' "$status" >"$WINEPREFIX/x86-status.$$"
mv -f "$WINEPREFIX/x86-status.$$" "$WINEPREFIX/x86-status"
echo "32-bit Windows programs: $status"
