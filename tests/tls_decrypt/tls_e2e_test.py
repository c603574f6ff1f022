#!/usr/bin/env python3
"""TLS decryption end to end.

A Python TLS server writes its key log (SSLContext.keylog_filename). Clients
talk to it through a relay on 127.0.0.1 that keeps every byte each way, in
order: Python ssl clients with fixed TLS 1.2 cipher suites, and `openssl
s_client -ciphersuites` for each TLS 1.3 suite (Python cannot choose those).
The bytes become a raw recording made with the recorder's own encoder
(wire_recording), which the agent converts with --tls-keylog:
  - every HAR entry is https:// and its bodies equal what the server and the
    client sent;
  - `tshark -r file.pcapng -Y http` shows every request with no key file set
    (the Decryption Secrets Block), and none from a pcapng made without keys;
  - a key log with a connection's lines missing or damaged gives a clear
    note per connection and the count in the HAR's comment, and no crash.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading

TLS12 = [  # (OpenSSL name, encrypt-then-MAC)
    ("ECDHE-RSA-AES128-GCM-SHA256", True),
    ("ECDHE-RSA-AES256-GCM-SHA384", True),
    ("AES128-GCM-SHA256", True),
    ("AES256-GCM-SHA384", True),
    ("ECDHE-RSA-CHACHA20-POLY1305", True),
    ("ECDHE-RSA-AES128-SHA", True),
    ("ECDHE-RSA-AES256-SHA", False),
    ("AES128-SHA", False),
]
TLS13 = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]
OP_NO_ENCRYPT_THEN_MAC = 0x80000  # SSL_OP_NO_ENCRYPT_THEN_MAC, not named by Python


def body_for(path):
    """The response body of a path: binary, long enough for several records."""
    seed = sum(path.encode())
    return bytes((i * 131 + seed) & 0xFF for i in range(30000 + seed % 997))


class Server:
    def __init__(self, work, cert, key):
        self.keylog = os.path.join(work, "server-keys.log")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.keylog_filename = self.keylog
        ctx.set_ciphers("ALL:@SECLEVEL=0")
        ctx.options |= ssl.OP_NO_TICKET
        self.ctx = ctx
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = {}  # path -> request body
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                path = lines[0].split(" ")[1]
                headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
                length = int(headers.get("content-length", "0"))
                while len(data) < length:
                    data += conn.recv(65536)
                self.received[path], data = data[:length], data[length:]
                body = body_for(path)
                close = headers.get("connection") == "close"
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n%s\r\n" % (len(body), b"Connection: close\r\n" if close else b"") + body)
                if close:
                    conn.close()
                    return
        except (OSError, ssl.SSLError) as e:
            print("server:", e, file=sys.stderr)


class Relay:
    """One recorded connection: the client's side of it, byte for byte."""

    def __init__(self, server_port, dump):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.server_port = server_port
        self.dump = open(dump, "wb")
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def pipe(self, src, dst, kind):
        while True:
            data = src.recv(4096)  # a receive element holds at most 4096 bytes
            with self.lock:
                if data:
                    self.dump.write(kind + struct.pack(">I", len(data)) + data)
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            dst.sendall(data)

    def run(self):
        client, _ = self.listener.accept()
        upstream = socket.create_connection(("127.0.0.1", self.server_port))
        a = threading.Thread(target=self.pipe, args=(client, upstream, b"s"))
        b = threading.Thread(target=self.pipe, args=(upstream, client, b"r"))
        a.start(), b.start()
        a.join(), b.join()
        client.close(), upstream.close()
        self.dump.close()

    def wait(self):
        self.thread.join(30)


def request(path, port, body=b"", close=False):
    method = b"POST" if body else b"GET"
    extra = b"Content-Length: %d\r\n" % len(body) if body else b""
    extra += b"Connection: close\r\n" if close else b""
    return b"%s %s HTTP/1.1\r\nHost: localhost:%d\r\n%s\r\n" % (method, path.encode(), port, extra) + body


def read_response(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(65536)
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
    while len(rest) < length:
        rest += conn.recv(65536)
    return rest[:length]


def python_client(cipher, etm, server_port, dump, expected):
    relay = Relay(server_port, dump)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(cipher + ":@SECLEVEL=0")
    if not etm:
        ctx.options |= OP_NO_ENCRYPT_THEN_MAC
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", relay.port))) as conn:
        if conn.cipher()[0] != cipher:
            raise SystemExit("negotiated %s, not %s" % (conn.cipher()[0], cipher))
        for i, body in enumerate([b"", os.urandom(20000)]):
            path = "/tls12/%s/%d" % (cipher, i)
            conn.sendall(request(path, server_port, body))
            if read_response(conn) != body_for(path):
                raise SystemExit("%s: the client got another body" % path)
            expected.append((path, body))
    relay.wait()


def s_client(suite, server_port, dump, expected, work):
    relay = Relay(server_port, dump)
    path = "/tls13/" + suite
    body = os.urandom(5000)
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % relay.port, "-tls1_3",
                          "-ciphersuites", suite, "-quiet"],
                         input=request(path, server_port, body, close=True), capture_output=True, timeout=60)
    if body_for(path) not in out.stdout:
        raise SystemExit("s_client %s: no response (%s)" % (suite, out.stderr.decode(errors="replace")))
    expected.append((path, body))
    relay.wait()


def har_body(obj, key):
    if obj.get("encoding") == "base64":
        return base64.b64decode(obj[key])
    return obj[key].encode("utf-8", "surrogateescape")


def convert(args, raw, fmt, out, keylog=None):
    cmd = [args.agent, "--input", raw, "--format", fmt, "--output", out]
    if keylog:
        cmd += ["--tls-keylog", keylog]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit("agent failed (%d): %s" % (r.returncode, r.stderr))
    return r.stderr


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--wire-recording", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    if shutil.which("openssl") is None or shutil.which("tshark") is None:
        print("skipped: needs the openssl command and tshark")
        return 77
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    w = lambda name: os.path.join(args.work, name)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "2", "-keyout", w("key.pem"), "-out", w("cert.pem")],
                   check=True, capture_output=True)
    server = Server(args.work, w("cert.pem"), w("key.pem"))
    expected, dumps = [], []
    for i, (cipher, etm) in enumerate(TLS12):
        dumps.append(w("c%d.dump" % len(dumps)))
        python_client(cipher, etm, server.port, dumps[-1], expected)
    for suite in TLS13:
        dumps.append(w("c%d.dump" % len(dumps)))
        s_client(suite, server.port, dumps[-1], expected, args.work)
    raw = w("recording.raw")
    subprocess.run([args.wire_recording, raw, str(server.port)] + dumps, check=True)
    failures = []

    # HAR: one https entry per request, exact bodies both ways.
    convert(args, raw, "har", w("out.har"), server.keylog)
    har = json.load(open(w("out.har")))["log"]
    entries = {e["request"]["url"]: e for e in har["entries"]}
    for path, body in expected:
        url = "https://localhost:%d%s" % (server.port, path)
        e = entries.get(url)
        if e is None:
            failures.append("no HAR entry for " + url)
            continue
        if har_body(e["response"]["content"], "text") != body_for(path):
            failures.append(url + ": response body differs")
        sent = har_body(e["request"]["postData"], "text") if body else b""
        if sent != body or server.received.get(path) != body:
            failures.append(url + ": request body differs")
    if len(har["entries"]) != len(expected):
        failures.append("%d HAR entries for %d requests" % (len(har["entries"]), len(expected)))
    if "TLS decryption: %d connections, 0 failed" % len(dumps) not in har.get("comment", ""):
        failures.append("HAR comment: " + har.get("comment", ""))

    # pcapng: tshark decrypts with the file's own secrets.
    convert(args, raw, "pcapng", w("out.pcapng"), server.keylog)
    convert(args, raw, "pcapng", w("plain.pcapng"))
    def uris(path):
        r = subprocess.run(["tshark", "-r", path, "-Y", "http.request", "-T", "fields", "-e", "http.request.uri"],
                           capture_output=True, text=True, timeout=120)
        return sorted(l for l in r.stdout.split("\n") if l)
    got = uris(w("out.pcapng"))
    if got != sorted(p for p, _ in expected):
        failures.append("tshark requests: %s" % got)
    if uris(w("plain.pcapng")):
        failures.append("tshark decrypted a pcapng without secrets")

    # Keys missing for one connection, and damaged for another.
    lines = [l for l in open(server.keylog).read().splitlines() if l and not l.startswith("#")]
    randoms = []
    for l in lines:
        r = l.split(" ")[1]
        if r not in randoms:
            randoms.append(r)
    damaged = []
    for l in lines:
        label, r, secret = l.split(" ")
        if r == randoms[0]:
            continue  # missing
        if r == randoms[-1]:
            secret = ("0" if secret[0] != "0" else "1") + secret[1:]
        damaged.append(" ".join([label, r, secret]))
    damaged.append("CLIENT_RANDOM zz not-hex")
    open(w("damaged-keys.log"), "w").write("\n".join(damaged) + "\n")
    stderr = convert(args, raw, "har", w("damaged.har"), w("damaged-keys.log"))
    comment = json.load(open(w("damaged.har")))["log"].get("comment", "")
    for needle in ["TLS decryption: %d connections, 2 failed" % len(dumps),
                   "not decrypted: no keys in the key log for client random " + randoms[0].lower(),
                   "failed authentication"]:
        if needle not in comment:
            failures.append("damaged keys: %r not in the HAR comment: %s" % (needle, comment))
    if "malformed lines in the key log skipped" not in stderr:
        failures.append("damaged keys: stderr says " + stderr)

    for f in failures:
        print("FAIL:", f)
    print("%d requests over %d connections checked" % (len(expected), len(dumps)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
