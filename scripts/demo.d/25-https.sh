#!/usr/bin/env bash
# HTTPS recorded as what the program said: a WinHTTP client of ours makes two
# connections with three keep-alive requests each to a local HTTPS server
# (self-signed certificate, which the client does not check) and runs under
# Wine through `launcher.exe --stream --inject`. The recording keeps the ciphertext in
# its send and receive elements and the plaintext of SChannel's records in
# tlssend and tlsreceive elements; made into a HAR, it has https:// entries
# with the exact bodies. Kept in build/demo-https/ (or $ORV_DEMO_HTTPS_OUTPUT).
# Uses dist/ (after scripts/build.sh) and a private Wine prefix under build/;
# leaves nothing running behind.
set -eu
demo_name="HTTPS demo" demo_client=tls-winhttp.exe demo_work=demo-https
. "$(dirname "$0")/../demo-wine.sh"

# A local HTTPS server (TLS 1.2: Wine's SChannel) on a free port.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
python3 - "$work" <<'EOF' >"$work/https.log" 2>&1 &
import http.server, ssl, sys
work = sys.argv[1]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/size/"):
            self.answer(bytes((i * 13) % 251 for i in range(int(self.path[6:]))))
        else:
            self.answer(b"hello from the server, connection " + self.path[-1:].encode() + b"\n")

    def do_POST(self):
        self.answer(self.rfile.read(int(self.headers["Content-Length"])))

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(work + "/cert.pem", work + "/key.pem")
context.maximum_version = ssl.TLSVersion.TLSv1_2
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(work + "/https.port", "w").write(str(server.server_address[1]))
server.serve_forever()
EOF
pids+=($!)

start_agent

wait_for "$work/https.port" "[0-9]"
https_port=$(cat "$work/https.port")
agent_port=$(listening_port)

echo "recording agent on 127.0.0.1:$agent_port, HTTPS server on 127.0.0.1:$https_port"
record_client "  " winhttp "$https_port"

out=${ORV_DEMO_HTTPS_OUTPUT:-$root/build/demo-https}
mkdir -p "$out"
cp "$work/recording.raw" "$out/recording.raw"
"$agent_bin" --input "$out/recording.raw" --format json --output "$out/recording.json"
"$agent_bin" --input "$out/recording.raw" --format har --output "$out/recording.har"

echo
echo "What crossed the wire, and what the program said (the records that start a request or a response):"
python3 - "$out/recording.json" <<'EOF'
import base64, collections, json, sys
counts = collections.Counter()
elements = [json.loads(line) for line in open(sys.argv[1])]
ticket = lambda e: next((a["value"] for a in e["attributes"] if a["name"] == "ticket"), 0)
for element in sorted(elements, key=ticket):  # the order of the calls
    values = {a["name"]: a["value"] for a in element["attributes"]}
    tag = element["tag"]
    if tag in ("send", "receive"):
        counts[tag] += len(base64.b64decode(values.get("data", "")))
    elif tag in ("tlssend", "tlsreceive"):
        data = base64.b64decode(values["data"])
        counts[tag] += len(data)
        counts[tag + " records"] += 1
        if data.startswith((b"GET ", b"POST ", b"HTTP/")):
            first = data[:56].decode("latin-1").replace("\r\n", " ")
            print(f"  {tag:10} socket {values.get('socket', '?'):>5}  {len(data):6} bytes  {first}")
print(f"  ciphertext: {counts['send']} bytes sent, {counts['receive']} received; plaintext: "
      f"{counts['tlssend']} bytes sent in {counts['tlssend records']} records, "
      f"{counts['tlsreceive']} received in {counts['tlsreceive records']}")
EOF

echo
echo "The recording as HAR:"
python3 - "$out/recording.har" <<'EOF'
import json, sys
log = json.load(open(sys.argv[1]))["log"]
for e in log["entries"]:
    r = e["response"]
    print(f"  {e['request']['method']:4} {e['request']['url']} -> {r['status']}, "
          f"{r['content']['size']} bytes")
if not any(e["request"]["url"].startswith("https://") for e in log["entries"]):
    print("  (no https:// entries: this recording-agent does not read tlssend/tlsreceive yet)")
EOF
echo "  $out/recording.har     (a browser's developer tools: Network, Import HAR file)"
