#!/usr/bin/env bash
# The recording agent and the agent link: recording-agent listens on a free
# local port and decodes to JSON; element-sender delivers a sample session
# through AgentLink (the process element first, then connect, send, receive,
# close, exit); the decoded recording is printed. Leaves nothing running.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=${ORV_DIST_DIR:-$root/dist}
bin=$dist/linux-x86_64/bin
for f in "$bin/recording-agent" "$bin/element-sender"; do
  if [ ! -x "$f" ]; then
    echo "agent demo: $f is missing (run scripts/build.sh first)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
agent_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/recording-agent" --port 0 --format json --count 6 --idle-timeout 30 \
  --output "$work/recording.json" 2>"$work/agent.err" &
agent_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/agent.err")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "agent demo: the recording agent did not start:" >&2
  cat "$work/agent.err" >&2
  exit 1
fi
echo "recording-agent: $(head -n 1 "$work/agent.err")"

echo "element-sender sends, one connection per element:"
"$bin/element-sender" --address 127.0.0.1 --port "$port" --check-errors | sed 's/^/  /'
wait "$agent_pid"
agent_pid=

echo "the agent decoded:"
if command -v python3 >/dev/null; then
  python3 -c '
import json, sys, base64
for line in open(sys.argv[1]):
    e = json.loads(line)
    parts = []
    for a in e["attributes"]:
        v = a["value"]
        if a["type"] == "AS":
            v = repr(base64.b64decode(v))
            if len(v) > 70: v = v[:67] + "..."
        parts.append("%s(%s)=%s" % (a["name"], a["type"], v))
    print("  %-8s %s" % (e["tag"], " ".join(parts)))
' "$work/recording.json"
else
  sed 's/^/  /' "$work/recording.json"
fi
tail -n +2 "$work/agent.err" | sed 's/^/  agent: /'
