#!/usr/bin/env bash
# The socket recorder at work: the recording agent listens on a free local port,
# a small HTTP client of ours (a name lookup, then a request to a local server)
# runs under Wine through `launcher.exe --stream --inject`, which loads the recorder
# (socket-recorder.dll, beside the launcher) into it, and the decoded recording
# is printed, then converted into a HAR file (browsers'
# developer tools, load-testing tools) and a pcapng capture (Wireshark, tshark),
# kept in build/demo-recording/ (or $ORV_DEMO_OUTPUT). Uses dist/ (after
# scripts/build.sh) and a private Wine prefix under build/; leaves nothing
# running behind.
set -eu
demo_name="socket recorder demo" demo_client=http-get.exe demo_work=demo-socket
. "$(dirname "$0")/../demo-wine.sh"

# A local web server on a free port.
mkdir -p "$work/www"
echo "Hello from the recorded demo." >"$work/www/index.html"
python3 - "$work/www" "$work/http.port" <<'EOF' >"$work/http.log" 2>&1 &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(server.server_address[1]))
server.serve_forever()
EOF
pids+=($!)

# The recording agent on a free port, keeping the elements as they come (raw).
start_agent

wait_for "$work/http.port" "[0-9]"
http_port=$(cat "$work/http.port")
agent_port=$(listening_port)

echo "recording agent on 127.0.0.1:$agent_port, web server on 127.0.0.1:$http_port"
record_client "" localhost "$http_port" /index.html
"$agent_bin" --input "$work/recording.raw" --format json --output "$work/recording.json"

echo
echo "The recording:"
python3 - "$work/recording.json" <<'EOF'
import base64, datetime, json, sys
for line in open(sys.argv[1]):
    element = json.loads(line)
    parts = []
    for a in element["attributes"]:
        value = a["value"]
        if a["name"] == "timestamp" and a["type"] == "I8":
            value = datetime.datetime.fromtimestamp(value / 1000, datetime.timezone.utc) \
                .strftime("%H:%M:%S.%f")[:-3]
        elif a["type"] == "AS":
            value = repr(base64.b64decode(value).decode("latin-1"))
        elif a["type"] == "UN":
            value = repr(value)
        parts.append(f"{a['name']}={value}")
    print(f"  {element['tag']:9} " + " ".join(parts))
EOF

# The same recording for the tools people already have.
out=${ORV_DEMO_OUTPUT:-$root/build/demo-recording}
mkdir -p "$out"
cp "$work/recording.raw" "$out/recording.raw"
"$agent_bin" --input "$out/recording.raw" --format har --output "$out/recording.har"
"$agent_bin" --input "$out/recording.raw" --format pcapng --output "$out/recording.pcapng"
echo
echo "The recording as HAR and pcapng:"
python3 - "$out/recording.har" <<'EOF'
import json, sys
entries = json.load(open(sys.argv[1]))["log"]["entries"]
if not entries:
    print("  (no HTTP exchange in the recording)")
for e in entries:
    r = e["response"]
    print(f"  {e['startedDateTime']}  {e['request']['method']} {e['request']['url']}"
          f" -> {r['status']} {r['statusText']}, {r['content']['size']} bytes, {e['time']} ms")
EOF
echo "  $out/recording.har     (a browser's developer tools: Network, Import HAR file)"
echo "  $out/recording.pcapng  (Wireshark; tshark -r recording.pcapng -d tcp.port==$http_port,http)"
if command -v tshark >/dev/null; then
  tshark -n -r "$out/recording.pcapng" -d "tcp.port==$http_port,http" 2>/dev/null | sed 's/^/  /'
fi
