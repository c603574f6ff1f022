# Sourced by the Wine demonstrations of scripts/demo.d: the x64 launcher, the
# injected recorder and the agent from dist/, a private Wine prefix made once,
# and a work folder removed at the end with every process in $pids.
# Before sourcing: demo_name (for messages), demo_client (a file of
# dist/windows-x64/samples/), demo_work (the work folder's name prefix).
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=${ORV_DIST_DIR:-$root/dist}
variant=${ORV_DEMO_VARIANT:-ws2_32}
agent_bin=$dist/linux-x86_64/bin/recording-agent
launcher=$dist/windows-x64/$variant/launcher.exe
recorder=$dist/windows-x64/$variant/socket-recorder.dll
client=$dist/windows-x64/samples/$demo_client
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

for f in "$agent_bin" "$launcher" "$recorder" "$client"; do
  if [ ! -e "$f" ]; then
    echo "$demo_name: $f is missing (run scripts/build.sh first)" >&2
    exit 1
  fi
done

export WINEPREFIX=${ORV_DEMO_WINEPREFIX:-$root/build/demo-wineprefix}
export WINEDEBUG=-all DISPLAY= WAYLAND_DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d "$root/build/$demo_work-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
  echo "(making the demo's Wine prefix, once)"
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi

wait_for() { # file, pattern
  for _ in $(seq 1 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$demo_name: timed out waiting for $1" >&2
  cat "$1" >&2 2>/dev/null || true
  return 1
}

# The recording agent on a free port, writing raw elements to
# $work/recording.raw; listening_port prints its port once it listens.
start_agent() {
  "$agent_bin" --port 0 --format raw --output "$work/recording.raw" --idle-timeout 120 \
    2>"$work/agent.err" &
  pids+=($!)
}
listening_port() {
  wait_for "$work/agent.err" "listening on" &&
    sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/agent.err" | head -1
}

# Runs $demo_client with args under Wine through `launcher.exe --stream
# --inject` (the launcher and the recorder beside it, in $work/recorded)
# against the agent of start_agent on $agent_port; shows the command, the
# program's output (each line after indent) and its exit code, then waits for
# the recording's end.
record_client() { # indent, client args...
  local indent=$1 status
  shift
  mkdir -p "$work/recorded"
  cp "$launcher" "$recorder" "$client" "$work/recorded/"
  echo "\$ launcher.exe --stream --inject 127.0.0.1 $agent_port $demo_client $*"
  set +e
  (cd "$work/recorded" &&
    "$wine" launcher.exe --stream --inject 127.0.0.1 "$agent_port" "$demo_client" "$@") |
    tr -d '\r' | sed "s/^/$indent/"
  status=${PIPESTATUS[0]}
  set -e
  echo "(exit code $status)"
  wait_for "$work/recording.raw" '<exit/>'
}
