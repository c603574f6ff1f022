#!/usr/bin/env bash
# Runs the Windows simulated host under Wine, one case per process:
#   run_host_wine.sh <Windows build dir>
# Each case puts one stand-in weft.dll folder on the program's path (or none)
# and checks what the agent wrote: nothing on standard output, and the
# expected line (a prefix of it: the system's own text follows) on standard
# error.
set -u
build=$1
host=$build/tests/jvmpi/jvmpi_host_win.exe
agent=$build/src/ai/dll/weft_jvmpi/jvmpi.dll
standins=$build/tests/jvmpi
status=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT

winpath() { "$WINE" winepath -w "$1" 2>/dev/null; }
agent_w=$(winpath "$agent")

# case name | stand-in folder ("" = none) | arguments | expected start of standard error
cases=(
  "library missing||load weft.properties|jvmpi: ERROR: PLAT_DLOPEN for library weft.dll (error 126"
  "weftInitialize missing|standin_no_weftInitialize|load weft.properties|jvmpi: ERROR: PLAT_DLSYM for function weftInitialize in weft.dll (error 127"
  "weftShutdown missing|standin_no_weftShutdown|load weft.properties|jvmpi: ERROR: PLAT_DLSYM for function weftShutdown in weft.dll (error 127"
  "option text unchanged|standin_full|load C:\\a b\\weft.properties|"
  "option text absent|standin_full|load -|"
  "class-load hook|standin_full|hook|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name dir args expected <<<"$entry"
  path_w=""
  if [ -n "$dir" ]; then path_w=$(winpath "$standins/$dir"); fi
  read -r mode rest <<<"$args"
  if [ "$mode" = load ]; then
    out=$(WINEPATH="$path_w" "$WINE" "$host" "$agent_w" load "$rest" 2>"$err" | tr -d '\r')
    rc=${PIPESTATUS[0]}
  else
    out=$(WINEPATH="$path_w" "$WINE" "$host" "$agent_w" hook 2>"$err" | tr -d '\r')
    rc=${PIPESTATUS[0]}
  fi
  # The host's own lines and Wine's ("fixme:") are not the agent's.
  agent_err=$(tr -d '\r' <"$err" | grep '^jvmpi: ' || true)
  ok=1
  [ "$rc" = 0 ] && [ -z "$out" ] || ok=0
  if [ -z "$expected" ]; then
    [ -z "$agent_err" ] || ok=0
  else
    case "$agent_err" in "$expected"*) ;; *) ok=0 ;; esac
    [ "$(printf '%s\n' "$agent_err" | wc -l)" = 1 ] || ok=0
  fi
  if [ $ok = 0 ]; then
    echo "FAILED: $name (exit $rc)"
    echo "  expected stderr to start: [$expected]"
    echo "  got stdout:               [$out]"
    sed 's/^/  stderr: /' "$err"
    status=1
  else
    echo "ok: $name"
  fi
done
exit $status
