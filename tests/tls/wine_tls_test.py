#!/usr/bin/env python3
"""HTTPS of SChannel programs recorded as plaintext, under Wine, one case per run:

  wine_tls_test.py --via proxy|inject --mode winhttp|sspi|table [paths...]

The client (tls_client.c) makes two connections at once, three keep-alive
requests each (bodies of 45000 and 50000 bytes: several TLS records), to a
TLS server of our own that runs Python's ssl over memory BIOs, so that it
knows both the ciphertext that crossed the wire and the plaintext. The client
runs once without the recorder and once recorded, through the proxy
ws2_32.dll beside it (ws2_32=n,b) or through `launcher --inject`, with the
real recording-agent writing JSON. Checks: the program's output and exit code
are unchanged; per connection, the recorded send and receive elements are
the ciphertext the server received and sent, and the tlssend and tlsreceive
elements, all attributed to that connection's socket, are the plaintext the
server decrypted and encrypted, byte for byte. With --har, the recording made
into a HAR holds https:// entries with the exact bodies.
Exit 77 when something needed is not built or cannot run here."""
import argparse
import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from checks import Checks  # noqa: E402
from real_agent import RecordingAgent, attributes  # noqa: E402
from windows_program import SKIP, proxy_env, run_windows, skip_unless_runnable  # noqa: E402

WRAPPER_PREFIX = "Orvane Quillon Loadmark Socket Extension Recorder (Wrapper):\n\t"
PROGRAMS = {"winhttp": "tls-winhttp.exe", "sspi": "tls-sspi.exe", "table": "tls-sspi.exe"}


def pattern(n):
    return bytes((i * 13) % 251 for i in range(n))


class TlsServer:
    """HTTP/1.1 over TLS 1.2 on 127.0.0.1; keeps each connection's wire and plaintext."""

    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        # Wine 8's SChannel (GnuTLS) speaks TLS 1.2.
        self.context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = []
        self.errors = []
        self.threads = []
        self.lock = threading.Lock()
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            record = {"wire_in": bytearray(), "wire_out": bytearray(),
                      "plain_in": bytearray(), "plain_out": bytearray()}
            with self.lock:
                self.connections.append(record)
            t = threading.Thread(target=self._serve, args=(conn, record), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn, record):
        conn.settimeout(60)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context.wrap_bio(incoming, outgoing, server_side=True)

        def flush():
            data = outgoing.read()
            if data:
                record["wire_out"] += data
                conn.sendall(data)

        def pump():
            data = conn.recv(65536)
            if not data:
                return False
            record["wire_in"] += data
            incoming.write(data)
            return True

        try:
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    flush()
                    if not pump():
                        return
            flush()
            pending = b""
            while True:
                try:
                    chunk = tls.read(65536)
                except ssl.SSLWantReadError:
                    flush()
                    if not pump():
                        return
                    continue
                except ssl.SSLZeroReturnError:
                    return  # close_notify: nothing more is answered
                if not chunk:
                    return
                record["plain_in"] += chunk
                pending += chunk
                while True:
                    answer, pending = self._answer(pending)
                    if answer is None:
                        break
                    record["plain_out"] += answer
                    tls.write(answer)
                    flush()
        except (OSError, ssl.SSLError) as e:
            self.errors.append(repr(e))
        finally:
            conn.close()

    @staticmethod
    def _answer(pending):
        end = pending.find(b"\r\n\r\n")
        if end < 0:
            return None, pending
        head = pending[:end].decode("latin-1").split("\r\n")
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        if len(pending) < end + 4 + length:
            return None, pending
        body = pending[end + 4:end + 4 + length]
        rest = pending[end + 4 + length:]
        path = head[0].split(" ")[1]
        if path.startswith("/echo/"):
            reply = body
        elif path.startswith("/size/"):
            reply = pattern(int(path[6:]))
        else:
            reply = b"hello from the server, connection " + path[-1:].encode() + b"\n"
        answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Content-Length: " + str(len(reply)).encode() + b"\r\n\r\n" + reply)
        return answer, rest

    def finish(self):
        self.sock.close()
        for t in list(self.threads):
            t.join(30)
        with self.lock:
            return [{k: bytes(v) for k, v in c.items()} for c in self.connections]


class Case(Checks):
    def __init__(self, args):
        super().__init__(detail_chars=1500)
        self.args = args
        self.arch = os.environ.get("ORV_WINE_ARCH", "x64")
        # A directory per test: the HAR run of a mode may run beside its plain run.
        self.work = os.path.join(args.work, self.arch,
                                 f"{args.via}_{args.mode}{'_har' if args.har else ''}")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.program = os.path.join(args.programs, PROGRAMS[args.mode])
        needed = [self.program, args.agent, args.launcher if args.via == "inject" else args.proxy]
        if args.via == "inject":
            needed.append(args.recorder)
        for f in needed:
            if not os.path.exists(f):
                print(f"not built: {f}")
                sys.exit(SKIP)
        self.cert = os.path.join(self.work, "cert.pem")
        self.key = os.path.join(self.work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True)

    def run(self, argv, cwd, env_extra):
        return run_windows(argv, cwd=cwd, env=env_extra, timeout=180)

    def plain_run(self):
        server = TlsServer(self.cert, self.key)
        result = self.run([self.program, self.args.mode, str(server.port)],
                          os.path.dirname(self.program), {})
        server.finish()
        skip_unless_runnable(result)
        self.check(result[0] == 0 and result[1].count(" 200 ") == 6, "plain run works", result)
        return result

    def recorded_run(self):
        agent = RecordingAgent(self.args.agent, os.path.join(self.work, "recording.json"))
        server = TlsServer(self.cert, self.key)
        args = [self.args.mode, str(server.port)]
        if self.args.via == "inject":
            variant = os.path.join(self.work, "variant")
            os.makedirs(variant)
            for f in (self.args.launcher, self.args.recorder):
                shutil.copy(f, variant)
            result = self.run([os.path.join(variant, "launcher.exe"), "--inject", "127.0.0.1",
                               str(agent.port), self.program, *args],
                              os.path.dirname(self.program), {})
            elements = agent.elements("exit")
        else:
            beside = os.path.join(self.work, "program")
            os.makedirs(beside)
            shutil.copy(self.program, beside)
            shutil.copy(self.args.proxy, os.path.join(beside, "ws2_32.dll"))
            env = proxy_env(agent.port, {"WINEDLLOVERRIDES": "mscoree,mshtml="})
            result = self.run([os.path.join(beside, os.path.basename(self.program)), *args],
                              beside, env)
            elements = agent.elements()
        return result, server.finish(), server.errors, elements

    def check_recording(self, elements, connections):
        elements = sorted(elements, key=lambda e: attributes(e).get("ticket", 1 << 62))
        # Each lifetime of a socket handle, up to its close (WinHTTP connects
        # without blocking: its connect fails with WSAEWOULDBLOCK).
        lifetimes, open_ = [], {}
        for e in elements:
            a = attributes(e)
            s = a.get("socket")
            if s is not None and s not in open_ and e["tag"] != "close":
                open_[s] = {"wire_out": b"", "wire_in": b"", "tls_out": b"", "tls_in": b""}
                lifetimes.append(open_[s])
            if e["tag"] in ("send", "receive") and s in open_:
                key = "wire_out" if e["tag"] == "send" else "wire_in"
                open_[s][key] += a.get("data", b"")
            elif e["tag"] in ("tlssend", "tlsreceive") and s in open_:
                key = "tls_out" if e["tag"] == "tlssend" else "tls_in"
                open_[s][key] += a["data"]
            elif e["tag"] == "close":
                open_.pop(s, None)
        tls = [e for e in elements if e["tag"] in ("tlssend", "tlsreceive")]
        unattributed = [attributes(e) for e in tls if "socket" not in attributes(e)]
        self.check(tls and not unattributed, "every TLS record is attributed to a socket",
                   len(tls), unattributed[:3])
        self.check(all(list(attributes(e))[-1] == "pid" and
                       attributes(e)["length"] == len(attributes(e)["data"]) for e in tls),
                   "the TLS elements carry their length and, last, the process id")
        self.check(len(connections) == 2, "the server saw two connections", len(connections))
        for n, c in enumerate(connections):
            mine = [l for l in lifetimes if l["wire_out"] == c["wire_in"]]
            self.check(len(mine) == 1 and mine[0]["wire_in"] == c["wire_out"],
                       f"connection {n}: the send and receive elements are the ciphertext on the wire",
                       len(c["wire_in"]), len(c["wire_out"]),
                       [(len(l["wire_out"]), len(l["wire_in"])) for l in lifetimes])
            if len(mine) != 1:
                continue
            got = mine[0]
            self.check(got["tls_out"] == c["plain_in"],
                       f"connection {n}: tlssend is what the server decrypted, byte for byte",
                       len(got["tls_out"]), len(c["plain_in"]), got["tls_out"][:80])
            self.check(got["tls_in"] == c["plain_out"],
                       f"connection {n}: tlsreceive is what the server encrypted, byte for byte",
                       len(got["tls_in"]), len(c["plain_out"]), got["tls_in"][:80])
            self.check(len(c["plain_in"]) > 45000 and len(c["plain_out"]) > 95000,
                       f"connection {n}: bodies of several records each way")

    def check_har(self, raw_path):
        """The recording as a HAR: https:// entries with the exact bodies."""
        har_path = os.path.join(self.work, "recording.har")
        p = subprocess.run([self.args.agent, "--input", raw_path, "--format", "har", "--output",
                            har_path], capture_output=True, timeout=60)
        self.check(p.returncode == 0, "the agent makes a HAR of the recording", p.stderr[-500:])
        if p.returncode != 0:
            return
        with open(har_path, encoding="utf-8") as f:
            entries = json.load(f)["log"]["entries"]
        https = [e for e in entries if e["request"]["url"].startswith("https://")]
        self.check(len(https) == 6, "six https:// entries", [e["request"]["url"] for e in entries])

        def body(content):
            text = content.get("text", "")
            if content.get("encoding") == "base64":
                return base64.b64decode(text)
            return text.encode("utf-8")

        posts = [e for e in https if e["request"]["method"] == "POST"]
        bigs = [e for e in https if e["request"]["url"].endswith("/size/50000")]
        self.check(len(posts) == 2 and all(
            body(e["request"]["postData"]) == body(e["response"]["content"]) and
            len(body(e["response"]["content"])) == 45000 for e in posts),
            "the POST entries hold the exact 45000-byte bodies both ways")
        self.check(len(bigs) == 2 and all(body(e["response"]["content"]) == pattern(50000)
                                          for e in bigs),
                   "the large GET entries hold the exact 50000-byte body")

    def main(self):
        plain = self.plain_run()
        (rc, out, err), connections, server_errors, elements = self.recorded_run()
        self.check(rc == plain[0], "exit code is the program's, as without the recorder",
                   rc, plain[0], err[-800:])
        self.check(out == plain[1], "the program's output is unchanged", out, plain[1])
        # The proxy names the exports the system's library lacks (Wine's lacks some).
        missing = re.compile(re.escape(WRAPPER_PREFIX) + r"(\w+ not found!!!|the system's "
                             r"ws2_32\.dll lacks \d+ function\(s\), which fail as unsupported"
                             r"[^\n]*)\n")
        self.check(missing.sub("", err) == plain[2], "nothing written to the program's error stream",
                   err, plain[2])
        self.check(not server_errors, "the server saw no TLS errors", server_errors)
        self.check_recording(elements, connections)
        if self.args.har:
            self.check_har_run()
        return self.exit_code()

    def check_har_run(self):
        """One more recorded run with the agent writing raw lines, made into a HAR."""
        agent = RecordingAgent(self.args.agent, os.path.join(self.work, "recording.raw"), "raw")
        server = TlsServer(self.cert, self.key)
        variant = os.path.join(self.work, "variant-har")
        os.makedirs(variant, exist_ok=True)
        for f in (self.args.launcher, self.args.recorder):
            shutil.copy(f, variant)
        self.run([os.path.join(variant, "launcher.exe"), "--inject", "127.0.0.1", str(agent.port),
                  self.program, self.args.mode, str(server.port)], os.path.dirname(self.program), {})
        server.finish()
        agent.stop(lambda: "<exit " in agent.text(), seconds=30)
        self.check_har(agent.output)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--via", choices=["proxy", "inject"], required=True)
    parser.add_argument("--mode", choices=sorted(PROGRAMS), required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--programs", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--har", action="store_true")
    sys.exit(Case(parser.parse_args()).main())


if __name__ == "__main__":
    main()
