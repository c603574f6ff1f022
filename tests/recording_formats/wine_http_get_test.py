#!/usr/bin/env python3
"""The demonstration's client, http-get.exe, recorded under Wine through
launcher.exe and the proxy, against a local web server: the raw recording
converted with --input gives a HAR entry with the request and the exact
bytes the server sent, and a capture in which tshark finds the request and
the payloads. A second agent, writing HAR live and stopped with SIGTERM once
the launcher is done, writes the same HAR.

  wine_http_get_test.py --agent A --launcher L --proxy P --http-get H --work DIR
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

SKIP = 77
failures = []


def check(ok, what, *details):
    if not ok:
        failures.append(what + "".join("\n    " + repr(d)[:1500] for d in details))


parser = argparse.ArgumentParser()
for option in ("--agent", "--launcher", "--proxy", "--http-get", "--work"):
    parser.add_argument(option, required=True)
args = parser.parse_args()
for path in (args.launcher, args.proxy, args.http_get):
    if not os.path.exists(path):
        print(f"skipped: {path} is not built")
        sys.exit(SKIP)
if not os.environ.get("ORV_WINE_RUN") or not os.environ.get("WINEPREFIX"):
    print("skipped: no Wine environment")
    sys.exit(SKIP)
os.makedirs(args.work, exist_ok=True)

# Text with a byte that is not UTF-8, so the HAR must carry it in base64.
BODY = b"Hello from the recorded test.\n\xe9t\xe9\n"


def serve(server):
    conn, _ = server.accept()
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(BODY), BODY))


class Agent:
    def __init__(self, fmt, out):
        self.proc = subprocess.Popen([args.agent, "--port", "0", "--format", fmt, "--output", out],
                                     stderr=subprocess.PIPE)
        first = self.proc.stderr.readline().decode()
        if not first.startswith("listening on 127.0.0.1:"):
            sys.exit(f"agent did not start: {first!r}")
        self.port = first.strip().rsplit(":", 1)[1]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        err = self.proc.stderr.read().decode()
        return self.proc.wait(timeout=60), err


def record(fmt, out):
    """One run of http-get under the launcher; the agent stopped by SIGTERM."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    threading.Thread(target=serve, args=(server,), daemon=True).start()
    agent = Agent(fmt, out)
    directory = tempfile.mkdtemp(prefix="http-get-", dir=args.work)
    try:
        for path in (args.launcher, args.proxy, args.http_get):
            shutil.copy(path, directory)
        env = dict(os.environ, WINEDLLOVERRIDES="ws2_32=n,b;mscoree,mshtml=")
        run = subprocess.run([os.environ["ORV_WINE_RUN"], os.path.join(directory, "launcher.exe"),
                              "127.0.0.1", agent.port, os.path.join(directory, "http-get.exe"),
                              "localhost", str(server.getsockname()[1]), "/index.html"],
                             capture_output=True, timeout=240, env=env)
        check(run.returncode == 0 and BODY in run.stdout.replace(b"\r\n", b"\n"),
              f"{fmt}: the client got its answer", run.returncode, run.stdout, run.stderr)
        # The launcher delivered its elements before it ended; a bad element
        # sent now is served after them, so its complaint says all are taken.
        with socket.create_connection(("127.0.0.1", int(agent.port))) as s:
            s.sendall(b"<mark/>\n")
        seen = []
        for line in agent.proc.stderr:  # until the mark's own complaint
            seen.append(line.decode())
            if "malformed element: unknown tag" in seen[-1]:
                break
        check(seen and "unknown tag" in seen[-1], f"{fmt}: the mark is refused", seen)
        if len(seen) > 1:  # the agent's word on other peers, for the log
            print(f"{fmt}: the agent also said:", *seen[:-1], sep="\n  ")
        status, err = agent.stop()
        check(status == 0, f"{fmt}: the agent ends with 0 on SIGTERM", status, err)
        return server.getsockname()[1]
    finally:
        server.close()
        shutil.rmtree(directory, ignore_errors=True)


raw = os.path.join(args.work, "http-get.raw")
port = record("raw", raw)
check(b"<exit/>" in open(raw, "rb").read(), "raw: the whole session is recorded")

har_path = os.path.join(args.work, "http-get.har")
run = subprocess.run([args.agent, "--input", raw, "--format", "har", "--output", har_path],
                     capture_output=True, timeout=60)
check(run.returncode == 0 and run.stderr == b"", "--input to HAR: clean run", run.stderr)
har = json.load(open(har_path))
entries = har["log"]["entries"]
check(len(entries) == 1, "HAR: one exchange", entries)
if entries:
    e = entries[0]
    check(e["request"]["url"] == f"http://localhost:{port}/index.html", "HAR: the URL names the host",
          e["request"]["url"])
    check(e["serverIPAddress"] == "127.0.0.1", "HAR: the server's address", e.get("serverIPAddress"))
    check({"name": "User-Agent", "value": "http-get"} in e["request"]["headers"],
          "HAR: the request headers", e["request"]["headers"])
    content = e["response"]["content"]
    check(content.get("encoding") == "base64" and base64.b64decode(content["text"]) == BODY,
          "HAR: the exact body bytes", content)

if shutil.which("tshark"):
    capture = os.path.join(args.work, "http-get.pcapng")
    subprocess.run([args.agent, "--input", raw, "--format", "pcapng", "--output", capture],
                   check=True, timeout=60)
    decode = ["-d", f"tcp.port=={port},http"]
    out = subprocess.run(["tshark", "-n", "-r", capture, *decode, "-Y", "http", "-T", "fields",
                          "-e", "http.request.method", "-e", "http.request.uri",
                          "-e", "http.response.code"], capture_output=True, timeout=120)
    rows = out.stdout.decode().split()
    check(rows == ["GET", "/index.html", "200"], "tshark: the request and its answer", rows,
          out.stderr)
    payload = subprocess.run(["tshark", "-n", "-r", capture, "-Y", "tcp.len > 0", "-T", "fields",
                              "-e", "tcp.payload", "-o", "tcp.desegment_tcp_streams:FALSE"],
                             capture_output=True, timeout=120).stdout.decode().split()
    check(BODY in b"".join(bytes.fromhex(p) for p in payload), "tshark: the body's bytes")

# The same session recorded as HAR live: the same exchange.
live_path = os.path.join(args.work, "http-get.live.har")
live_port = record("har", live_path)
live = json.load(open(live_path))["log"]["entries"]
check(len(live) == 1 and live[0]["request"]["url"] ==
      f"http://localhost:{live_port}/index.html" and
      base64.b64decode(live[0]["response"]["content"]["text"]) == BODY,
      "live HAR: the same exchange", live)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
