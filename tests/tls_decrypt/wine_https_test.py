#!/usr/bin/env python3
"""A Windows HTTPS client under Wine, recorded with launcher --inject: WinHTTP
and SChannel, which under Wine runs on GnuTLS and writes the key log named by
SSLKEYLOGFILE. The recording is ciphertext; converted with --tls-keylog it
gives an https:// HAR entry with the server's exact body, and a pcapng in
which tshark finds the request with no key file given.

GnuTLS reads the Linux environment Wine started with, not the Windows one
launcher --tls-keylog sets, so the variable is set for Wine here.

  wine_https_test.py --agent A --launcher L --recorder R --https-get H --work DIR
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from real_agent import start_agent  # noqa: E402

parser = argparse.ArgumentParser()
for option in ("--agent", "--launcher", "--recorder", "--https-get", "--work"):
    parser.add_argument(option, required=True)
args = parser.parse_args()
for path in (args.launcher, args.recorder, args.https_get):
    if not os.path.exists(path):
        print(f"skipped: {path} is not built")
        sys.exit(77)
if not os.environ.get("ORV_WINE_RUN") or not os.environ.get("WINEPREFIX") or not shutil.which("openssl"):
    print("skipped: no Wine environment or no openssl command")
    sys.exit(77)
shutil.rmtree(args.work, ignore_errors=True)
os.makedirs(args.work)
w = lambda name: os.path.join(args.work, name)
failures = []
BODY = bytes(range(256)) * 200


def check(ok, what, *details):
    if not ok:
        failures.append(what + "".join("\n    " + repr(d)[:1500] for d in details))


subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                "-days", "2", "-keyout", w("key.pem"), "-out", w("cert.pem")], check=True, capture_output=True)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(w("cert.pem"), w("key.pem"))
server = socket.create_server(("127.0.0.1", 0))
port = server.getsockname()[1]


def serve():
    conn, _ = server.accept()
    with ctx.wrap_socket(conn, server_side=True) as s:
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                  b"Connection: close\r\n\r\n" % len(BODY) + BODY)


threading.Thread(target=serve, daemon=True).start()
agent, agent_port = start_agent([args.agent, "--port", "0", "--format", "raw", "--output", w("https.raw")])
for path in (args.launcher, args.recorder, args.https_get):
    shutil.copy(path, args.work)
keys = w("keys.log")
env = dict(os.environ, SSLKEYLOGFILE=keys)
run = subprocess.run([os.environ["ORV_WINE_RUN"], w("launcher.exe"), "--tls-keylog", keys, "--inject",
                      "127.0.0.1", str(agent_port), w("https-get.exe"), "localhost", str(port), "/wine/secret"],
                     capture_output=True, timeout=240, env=env)
check(run.returncode == 0 and run.stdout == BODY, "the client got its answer", run.returncode, run.stderr)
# The launcher delivered its elements before it ended; a bad element sent now
# is served after them, so its complaint says all are in.
with socket.create_connection(("127.0.0.1", agent_port)) as s:
    s.sendall(b"<mark/>\n")
for line in agent.stderr:
    if b"malformed element: unknown tag" in line:
        break
agent.send_signal(signal.SIGTERM)
agent.wait(timeout=60)
check(os.path.exists(keys) and os.path.getsize(keys) > 0, "GnuTLS wrote the key log")

subprocess.run([args.agent, "--input", w("https.raw"), "--format", "har", "--output", w("https.har"),
                "--tls-keylog", keys], check=True, timeout=60)
log = json.load(open(w("https.har")))["log"]
entries = log["entries"]
check(len(entries) == 1, "HAR: one exchange", entries, log.get("comment"))
if entries:
    e = entries[0]
    check(e["request"]["url"] == f"https://localhost:{port}/wine/secret", "HAR: the https URL", e["request"]["url"])
    content = e["response"]["content"]
    check(base64.b64decode(content.get("text", "")) == BODY, "HAR: the exact body", content.get("size"))
check("TLS decryption: 1 connections, 0 failed" in log.get("comment", ""), "HAR: the count", log.get("comment"))

if shutil.which("tshark"):
    subprocess.run([args.agent, "--input", w("https.raw"), "--format", "pcapng", "--output", w("https.pcapng"),
                    "--tls-keylog", keys], check=True, timeout=60)
    r = subprocess.run(["tshark", "-r", w("https.pcapng"), "-Y", "http.request", "-T", "fields",
                        "-e", "http.request.uri"], capture_output=True, text=True, timeout=60)
    check(r.stdout.split() == ["/wine/secret"], "tshark: the request, decrypted", r.stdout, r.stderr)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
