#!/usr/bin/env python3
"""Runs modern_client.exe under Wine against a peer of its own, once beside a
proxy ws2_32.dll with a recording agent, once without the proxy, and checks:
the program's results are the same both times, and the recording holds, byte
for byte both ways, what the peer saw.

  modern_check.py MODE EXE DLL WORKDIR

MODE: port | routine | event | accept | udp | addrinfow (see modern_client.cpp).
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_wine import AgentListener, attr, lines_of, report  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from element_values import unescape  # noqa: E402
from windows_program import proxy_env  # noqa: E402

TIMEOUT = 120


def data_of(line):
    return b"".join(unescape(v) for v in re.findall(r' data_AS="([^"]*)"', line))


class StreamPeer:
    """Answers every line with a reply made of awkward bytes; keeps what it saw."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.received = bytearray()
        self.sent = bytearray()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        conn.settimeout(TIMEOUT)
        pending = b""
        count = 0
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                self.received += data
                pending += data
                while b"\n" in pending:
                    _, pending = pending.split(b"\n", 1)
                    reply = b'reply %d "<&>\\\t\x00\xe9\n' % count
                    count += 1
                    conn.sendall(reply)
                    self.sent += reply
        except OSError:
            pass
        conn.close()


class DatagramPeer:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(TIMEOUT)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.sent = []
        self.client = None
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        try:
            while True:
                data, peer = self.sock.recvfrom(65536)
                self.client = peer
                self.received.append(data)
                reply = b"pong\x00\"" + data
                self.sock.sendto(reply, peer)
                self.sent.append(reply)
        except OSError:
            pass


def accept_peer(proc, seen):
    """Connects once the program says where; keeps what it saw."""
    line = proc.stdout.readline()
    seen["first"] = line
    m = re.match(rb"listening (\d+)", line)
    if not m:
        return
    c = socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=TIMEOUT)
    seen["sent"] = b"hi-accept"
    c.sendall(seen["sent"])
    got = b""
    while not got.endswith(b"\n"):
        data = c.recv(4096)
        if not data:
            break
        got += data
    seen["received"] = got
    c.sendall(b"tail\n")
    seen["sent"] += b"tail\n"
    c.close()


def run(mode, exe, dll, workdir, agent_port):
    """One run; dll None runs without the proxy. Returns (code, out, err, peer)."""
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    shutil.copy(exe, os.path.join(workdir, "modern_client.exe"))
    env = dict(os.environ)
    if dll is not None:
        shutil.copy(dll, os.path.join(workdir, "ws2_32.dll"))
        env = proxy_env(agent_port)
    peer = None
    args = [mode]
    if mode in ("port", "routine", "event"):
        peer = StreamPeer()
        args.append(str(peer.port))
    elif mode == "udp":
        peer = DatagramPeer()
        args.append(str(peer.port))
    wine = env.get("ORV_WINE_RUN") or env.get("WINE", "wine64")
    proc = subprocess.Popen([wine, "modern_client.exe"] + args, cwd=workdir, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = {}
    if mode == "accept":
        t = threading.Thread(target=accept_peer, args=(proc, seen), daemon=True)
        t.start()
        t.join(TIMEOUT)
        peer = seen
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        err += b"\n(timed out: the program hung)"
    if mode == "accept":
        out = seen.get("first", b"") + out
    return proc.returncode, out, err.decode("latin-1"), peer


def check_recording(mode, lines, peer, problems):
    elements = []
    for line in lines:
        t = attr(line, "ticket")
        elements.append((int(t, 16) if t else 0, line))
    elements.sort(key=lambda e: e[0])
    tags = [re.match(r"<(\w+)", l).group(1) for _, l in elements]
    if tags.count("process") != 1:
        problems.append("process elements: %d" % tags.count("process"))
    sends = [l for _, l in elements if l.startswith("<send ")]
    receives = [l for _, l in elements if l.startswith("<receive ")]
    sent = b"".join(data_of(l) for l in sends)
    received = b"".join(data_of(l) for l in receives)

    if mode in ("port", "routine", "event"):
        if sent != bytes(peer.received):
            problems.append("sent %r, the peer got %r" % (sent, bytes(peer.received)))
        if received != bytes(peer.sent):
            problems.append("received %r, the peer sent %r" % (received, bytes(peer.sent)))
        # The order the program saw: each reply after the request that caused it.
        order = [tag for tag in tags if tag in ("send", "receive")]
        if order[-6:] != ["send", "receive"] * 3:
            problems.append("send/receive order: %s" % order)
    if mode == "port":
        connects = [l for _, l in elements if l.startswith("<connect ")]
        want = ' ip_AS="127.0.0.1" port_I4="%x" ' % peer.port
        if len(connects) != 1 or want not in connects[0] or 'return_I4="0"' not in connects[0]:
            problems.append("ConnectEx's connect element: %s" % connects)
        if not sends or data_of(sends[0]) != b"port hello":
            problems.append("ConnectEx's first data: %s" % sends[:1])
    if mode == "accept":
        accepts = [l for _, l in elements if l.startswith("<accept ")]
        if len(accepts) != 1:
            problems.append("AcceptEx's accept elements: %s" % accepts)
        if received != peer.get("sent") or sent != peer.get("received"):
            problems.append("accept data: received %r sent %r, peer %r" % (received, sent, peer))
        if accepts and receives and attr(receives[0], "socket") != attr(accepts[0], "socket"):
            problems.append("AcceptEx's data not on the accepted socket")
    if mode == "udp":
        if sent != b"".join(peer.received) or received != b"".join(peer.sent):
            problems.append("datagrams: sent %r received %r; peer %r %r" %
                            (sent, received, peer.received, peer.sent))
        want = 'family_AS="AF_INET" ip_AS="127.0.0.1" port_I4="%x" duration_I4=' % peer.port
        for l in sends + receives:
            if want not in l:
                problems.append("datagram without its peer: " + l)
        if len(sends) != 2 or len(receives) != 2:
            problems.append("%d sends, %d receives" % (len(sends), len(receives)))
    if mode == "addrinfow":
        names = [l for _, l in elements if l.startswith("<addrinfo ")]
        # GetAddrInfoW, then GetAddrInfoExW: one ticket each.
        if len({attr(l, "ticket") for l in names}) != 2:
            problems.append("GetAddrInfoW and GetAddrInfoExW calls: %s" % names)
        if not names or not all(' name_UN="localhost" ' in l and 'ip_AS="127.0.0.1"' in l
                                for l in names):
            problems.append("GetAddrInfoW elements: %s" % names)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    mode, exe, dll, workdir = argv[1:5]
    problems = []
    agent = AgentListener()
    code, out, err, peer = run(mode, exe, dll, os.path.join(workdir, "recorded"), agent.port)
    connections = agent.stop()
    if code != 0:
        own = "\n".join(l for l in err.splitlines() if "modern_client" in l or "timed out" in l)
        problems.append("recorded run exited with %s:\n%s" % (code, own or err[-2000:]))
    plain_code, plain_out, plain_err, _ = run(mode, exe, None, os.path.join(workdir, "plain"), 0)
    if plain_code != 0:
        problems.append("run without the recorder exited with %s:\n%s" % (plain_code, plain_err[-2000:]))
    normal = lambda text: re.sub(rb"listening \d+", b"listening N", text)
    if normal(out) != normal(plain_out):
        problems.append("results differ:\n  recorded %r\n  plain    %r" % (out, plain_out))
    if code == 0:
        check_recording(mode, lines_of(connections, problems), peer, problems)
    return report(mode, problems)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
