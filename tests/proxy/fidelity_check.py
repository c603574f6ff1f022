#!/usr/bin/env python3
"""What a recording says against what really happened: fidelity_client.exe under
Wine, recorded by the proxy beside it (or by launcher --inject), against
servers of this script on the loopback, one agent (a plain listener) for all.

  fidelity_check.py proxy|inject CASE EXE WIN_BUILD WORKDIR [AGENT]

CASE:
  processes  six recorded processes at once, each naming its pid in its
             request: every element carries its process's pid, and each
             answer is recorded in the process that asked for it.
  timing     a server that waits before answering: the receive that waited
             records that wait as its duration.
  capture    a reset in the middle of an answer, the peer's close, a
             connected UDP socket and IPv6 loopback, compared with a tcpdump
             capture of the same run: stream payloads both ways, FIN and RST
             and their direction, local and remote ports.
With AGENT (recording-agent), the processes and timing cases also convert the
recording to HAR and pcapng: every HAR entry and pcapng stream belongs to the
process that asked, and the HAR's wait is within 20 ms of the server's.
Exit 77 (skipped) where tcpdump cannot capture on lo.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wine_support"))
from agent_listener import AgentListener  # noqa: E402
from element_values import unescape  # noqa: E402

SKIP = 77
WAIT_MS = 300
PROCESSES = 6
problems = []


def check(condition, what, *context):
    if not condition:
        problems.append(what + "".join("\n    %r" % (c,) for c in context))


# ---- elements ----------------------------------------------------------------

def parse(line):
    tag = re.match(r"<(\w+)", line).group(1)
    attributes = {}
    for name, kind, value in re.findall(r' (\w+)_(I4|U4|I8|AS|UN)="([^"]*)"', line):
        if kind in ("I4", "U4", "I8"):
            number = int(value, 16)
            if kind == "I4" and number >= 1 << 31:
                number -= 1 << 32
            attributes.setdefault(name, number)
        else:
            attributes.setdefault(name, unescape(value) if kind == "AS" else value)
    data = b"".join(unescape(v) for v in re.findall(r' data_AS="([^"]*)"', line))
    return {"tag": tag, "a": attributes, "data": data, "line": line}


def raw_of(connections):
    return b"".join(c for c in connections if c.startswith(b"<"))


def elements_of(connections):
    out = []
    for chunk in connections:
        for line in chunk.decode("latin-1").splitlines():
            if line.startswith("<"):
                out.append(parse(line))
    return out


# ---- servers -----------------------------------------------------------------

class Servers:
    """An HTTP-like server on 127.0.0.1 and ::1 (paths /pid/N, /wait/MS,
    /reset, /close) and a UDP echo server on 127.0.0.1."""

    def __init__(self):
        self.tcp4 = self._listen(socket.AF_INET, "127.0.0.1")
        self.tcp6 = self._listen(socket.AF_INET6, "::1")
        self.waited = []
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        threading.Thread(target=self._echo, daemon=True).start()

    def _listen(self, family, host):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind((host, 0))
        s.listen(64)
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()
        return s

    def port(self, s):
        return s.getsockname()[1]

    def _accept(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            request += chunk
        path = request.split(b" ")[1].decode()
        head = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
        if path.startswith("/pid/"):
            conn.sendall(head + b"pid " + path[5:].encode() + b"\n")
        elif path.startswith("/wait/"):
            # What the server really waited: from the whole request to the answer.
            read = time.monotonic()
            time.sleep(int(path[6:]) / 1000)
            conn.sendall(head + b"waited\n")
            self.waited.append((time.monotonic() - read) * 1000)
        elif path == "/reset":
            conn.sendall(head + b"partial answer, then a reset")
            time.sleep(0.2)
            # Linger 0: the close resets the connection instead of ending it.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
            return
        else:
            conn.sendall(head + b"the whole answer, then a close\n")
        conn.close()

    def _echo(self):
        while True:
            try:
                data, peer = self.udp.recvfrom(65536)
            except OSError:
                return
            self.udp.sendto(b"echo: " + data, peer)


# ---- running the client --------------------------------------------------------

class Runner:
    def __init__(self, mode, exe, win_build, workdir, agent_port):
        self.mode = mode
        self.workdir = workdir
        shutil.rmtree(workdir, ignore_errors=True)
        os.makedirs(workdir)
        shutil.copy(exe, os.path.join(workdir, "fidelity_client.exe"))
        self.env = dict(os.environ)
        self.env["ORVANE_QUILLON_LMK_SOCKET_AGENT_IP_ADDRESS"] = "127.0.0.1"
        self.env["WINEDEBUG"] = "-all"
        self.set_agent(agent_port)
        overrides = "mscoree,mshtml="
        if mode == "proxy":
            shutil.copy(os.path.join(win_build, "src-native", "ws2_32_vista", "ws2_32.dll"), workdir)
            # Wine prefers its builtin ws2_32; the proxy beside the program must win.
            overrides += ";ws2_32=n,b"
        else:
            for part in (("launcher", "launcher.exe"), ("inject", "socket-recorder.dll")):
                shutil.copy(os.path.join(win_build, "src-native", *part), workdir)
        self.env["WINEDLLOVERRIDES"] = overrides
        self.wine = self.env.get("ORV_WINE_RUN") or self.env.get("WINE", "wine64")
        self.agent_bin = None

    def set_agent(self, port):
        self.agent_port = port
        self.env["ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER"] = str(port)

    def start(self, *args):
        exe = "fidelity_client.exe"
        if self.mode == "inject":
            command = ["launcher.exe", "--inject", "127.0.0.1", str(self.agent_port),
                       "Z:" + os.path.join(self.workdir, exe).replace("/", "\\")]
        else:
            command = [exe]
        return subprocess.Popen([self.wine] + command + [str(a) for a in args], cwd=self.workdir,
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, *args):
        p = self.start(*args)
        out, err = p.communicate(timeout=180)
        out = out.decode("latin-1").replace("\r\n", "\n")
        check(p.returncode == 0, "fidelity_client %s: exit %d" % (args, p.returncode),
              out, err.decode("latin-1")[-2000:])
        return out


# ---- cases ---------------------------------------------------------------------

def by_ticket(elements):
    return sorted(elements, key=lambda e: e["a"].get("ticket", 0))


def case_processes(runner, servers, agent):
    port = servers.port(servers.tcp4)
    started = [runner.start("http", port, "pid") for _ in range(PROCESSES)]
    for p in started:
        p.communicate(timeout=180)
        check(p.returncode == 0, "a client process failed: %d" % p.returncode)
    connections = agent.stop()
    elements = elements_of(connections)
    processes = [e for e in elements if e["tag"] == "process"]
    pids = {e["a"]["pid"] for e in processes}
    check(len(pids) == PROCESSES, "%d distinct process elements" % len(pids), pids)
    recorded = [e for e in elements if e["tag"] not in ("exit",)]
    for e in recorded:
        check(e["a"].get("pid") in pids, "an element without its process's pid", e["line"])
    # Each request names its sender; its answer must be recorded in the same
    # process, on the same socket.
    answered = 0
    for pid in pids:
        mine = by_ticket([e for e in recorded if e["a"].get("pid") == pid])
        sends = [e for e in mine if e["tag"] == "send"]
        check(len(sends) == 1 and b"/pid/%d " % pid in sends[0]["data"],
              "process %d: its one request names it" % pid, [e["line"] for e in sends])
        if not sends:
            continue
        socket_id = sends[0]["a"]["socket"]
        received = b"".join(e["data"] for e in mine
                            if e["tag"] == "receive" and e["a"]["socket"] == socket_id)
        check(received.endswith(b"pid %d\n" % pid), "process %d: its answer" % pid, received)
        answered += received.endswith(b"pid %d\n" % pid)
        tags = [e["tag"] for e in mine]
        check(tags[:2] == ["process", "connect"] and tags[-1] == "close" and
              tags.count("receive") >= 2,
              "process %d: process, connect, send, receives, the peer's close, close" % pid, tags)
    print("%d processes, %d answers in their own process" % (len(pids), answered))
    har = convert(runner, connections, "har") if runner.agent_bin else None
    if har is not None:
        entries = har["log"]["entries"]
        check(len(entries) == PROCESSES, "HAR: one entry per process", len(entries))
        for entry in entries:
            asked = re.search(r"/pid/(\d+)$", entry["request"]["url"])
            text = entry["response"].get("content", {}).get("text", "")
            check(asked is not None and entry.get("_pid") == int(asked.group(1)) and
                  text == "pid %s\n" % asked.group(1),
                  "HAR: an entry of another process", entry.get("_pid"),
                  entry["request"]["url"], text)
        pages = {p["id"] for p in har["log"].get("pages", [])}
        check(len(pages) == PROCESSES and all(e.get("pageref") in pages for e in entries),
              "HAR: a page per process", pages)
        streams = pcapng_streams(runner, connections)
        check(len(streams) == PROCESSES, "pcapng: one stream per process", streams)
        for comment, request, answer in streams:
            asked = re.search(rb"GET /pid/(\d+) ", request)
            check(asked is not None and re.search(r"\b%s\b" % asked.group(1).decode(), comment)
                  and answer.endswith(b"pid " + asked.group(1) + b"\n"),
                  "pcapng: a stream of another process", comment, request, answer)


def case_timing(runner, servers, agent):
    out = runner.run("http", servers.port(servers.tcp4), "/wait/%d" % WAIT_MS)
    connections = agent.stop()
    elements = elements_of(connections)
    receives = by_ticket([e for e in elements if e["tag"] == "receive"])
    check(receives and receives[0]["data"].startswith(b"HTTP/1.0 200"), "the answer",
          [e["line"] for e in receives], out)
    server = servers.waited[0] if servers.waited else -1
    if receives:
        waited = receives[0]["a"].get("duration", -1)
        # The clock has the platform's granularity (about 16 ms at worst); the
        # request and the answer take their own time on top.
        check(server - 20 <= waited <= server + 100,
              "the first receive lasted %d ms, the server waited %.0f ms" % (waited, server))
        print("server waited %.0f ms, the receive recorded %d ms" % (server, waited))
    sends = [e for e in elements if e["tag"] == "send"]
    check(sends and all(0 <= e["a"].get("duration", -1) < WAIT_MS for e in sends),
          "the send's own duration", [e["line"] for e in sends])
    har = convert(runner, connections, "har") if runner.agent_bin else None
    if har is not None:
        entries = har["log"]["entries"]
        check(len(entries) == 1, "HAR: one entry", len(entries))
        if entries:
            wait = entries[0]["timings"]["wait"]
            # The same bounds as the receive's: the wait comes from its times.
            check(server - 20 <= wait <= server + 100,
                  "HAR: wait %s ms, the server waited %.0f ms" % (wait, server))
            print("HAR wait %s ms" % wait)


def convert(runner, connections, form):
    """The recording as the agent writes it in form; None after a problem."""
    raw = os.path.join(runner.workdir, "recording.raw")
    out = os.path.join(runner.workdir, "recording." + form)
    with open(raw, "wb") as f:
        f.write(raw_of(connections))
    p = subprocess.run([runner.agent_bin, "--input", raw, "--format", form, "--output", out],
                       capture_output=True)
    check(p.returncode == 0, "recording-agent --format %s: exit %d" % (form, p.returncode),
          p.stderr.decode("latin-1")[-2000:])
    if p.returncode != 0:
        return None
    if form == "har":
        with open(out, encoding="utf-8") as f:
            return json.load(f)
    return out


def pcapng_streams(runner, connections):
    """Each TCP stream of the pcapng: its first packet's comment, the client's
    bytes and the server's."""
    path = convert(runner, connections, "pcapng")
    if path is None or shutil.which("tshark") is None:
        return []
    fields = ["tcp.stream", "frame.comment", "tcp.srcport", "tcp.dstport", "tcp.payload"]
    cmd = ["tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=|", "-Y", "tcp"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True).stdout.decode("latin-1")
    streams = {}
    for line in out.splitlines():
        stream, comment, src, dst, payload = (line.split("|") + [""] * 5)[:5]
        entry = streams.setdefault(stream, {"comment": "", "client": None, "c": b"", "s": b""})
        if comment and not entry["comment"]:
            entry["comment"] = comment
        if entry["client"] is None:
            entry["client"] = src
        data = bytes.fromhex(payload.replace(":", ""))
        entry["c" if src == entry["client"] else "s"] += data
    return [(e["comment"], e["c"], e["s"]) for e in streams.values()]


class Capture:
    """tcpdump on lo, written to a file, stopped with SIGINT."""

    def __init__(self, path, ports):
        self.path = path
        expression = " or ".join("port %d" % p for p in ports)
        self.proc = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-n", "-w", path, expression],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening on lo" once it captures.
        line = self.proc.stderr.readline().decode("latin-1")
        self.ok = "listening on" in line
        self.message = line

    def stop(self, udp_port):
        """Ends the capture once it holds everything sent so far: a last
        datagram goes out, and tcpdump handles packets in order."""
        sentinel = b"end of the capture"
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(100):
            s.sendto(sentinel, ("127.0.0.1", udp_port))
            time.sleep(0.2)
            with open(self.path, "rb") as f:
                if sentinel in f.read():
                    break
        s.close()
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)

    def packets(self):
        fields = ["ip.proto", "ipv6.nxt", "tcp.srcport", "tcp.dstport", "udp.srcport",
                  "udp.dstport", "tcp.flags.fin", "tcp.flags.reset", "tcp.payload", "udp.payload"]
        cmd = ["tshark", "-n", "-r", self.path, "-T", "fields", "-E", "separator=|"]
        for f in fields:
            cmd += ["-e", f]
        out = subprocess.run(cmd, capture_output=True, check=True).stdout.decode()
        packets = []
        for line in out.splitlines():
            v = dict(zip(fields, line.split("|")))
            udp = bool(v["udp.srcport"])
            packets.append({
                "udp": udp,
                "src": int(v["udp.srcport"] if udp else v["tcp.srcport"]),
                "dst": int(v["udp.dstport"] if udp else v["tcp.dstport"]),
                "fin": v["tcp.flags.fin"] in ("1", "True"),
                "rst": v["tcp.flags.reset"] in ("1", "True"),
                "payload": bytes.fromhex((v["udp.payload"] if udp else v["tcp.payload"])
                                         .replace(":", "")),
            })
        return packets


def flow(packets, local, remote, udp):
    """What went each way between the two ports, and the FIN/RST senders."""
    out = {"sent": b"", "received": b"", "fin": set(), "rst": set()}
    for p in packets:
        if p["udp"] != udp or {p["src"], p["dst"]} != {local, remote}:
            continue
        side = "client" if p["src"] == local else "server"
        out["sent" if side == "client" else "received"] += p["payload"]
        if p["fin"]:
            out["fin"].add(side)
        if p["rst"]:
            out["rst"].add(side)
    return out


def case_capture(runner, servers, agent, workdir):
    if shutil.which("tcpdump") is None or shutil.which("tshark") is None:
        print("skipped: tcpdump or tshark is missing")
        sys.exit(SKIP)
    p4, p6, pu = servers.port(servers.tcp4), servers.port(servers.tcp6), servers.port(servers.udp)
    capture = Capture(os.path.join(workdir, "lo.pcap"), [p4, p6, pu])
    if not capture.ok:
        capture.proc.kill()
        print("skipped: tcpdump cannot capture on lo: " + capture.message)
        sys.exit(SKIP)
    runs = [("reset", ["http", p4, "/reset"], p4, False),
            ("close", ["http", p4, "/close"], p4, False),
            ("udp", ["udp", pu], pu, True),
            ("ipv6", ["http6", p6, "/close"], p6, False)]
    # One agent per run: Wine gives processes run one after the other the
    # same pid, and they get the same socket handles.
    outputs, recordings = {}, {}
    for name, args, _, _ in runs:
        outputs[name] = runner.run(*args)
        recordings[name] = elements_of(agent.stop())
        agent = AgentListener()
        runner.set_agent(agent.port)
    capture.stop(pu)
    agent.stop()
    packets = capture.packets()
    for name, _, port, udp in runs:
        elements = recordings[name]
        connects = [e for e in elements if e["tag"] == "connect"]
        check(len(connects) == 1, name + ": one connect", [e["line"] for e in connects])
        if not connects:
            continue
        connect = connects[0]
        pid, s = connect["a"]["pid"], connect["a"]["socket"]
        mine = by_ticket([e for e in elements if e["a"].get("pid") == pid and
                          e["a"].get("socket") == s])
        local = connect["a"].get("localport")
        check(connect["a"].get("type") == (2 if udp else 1), name + ": the socket's type",
              connect["line"])
        check(connect["a"].get("localip") == (b"0:0:0:0:0:0:0:1" if name == "ipv6" else b"127.0.0.1"),
              name + ": the local address", connect["line"])
        real = flow(packets, local, port, udp)
        sent = b"".join(e["data"] for e in mine if e["tag"] == "send")
        received = b"".join(e["data"] for e in mine if e["tag"] == "receive")
        check(real["sent"] != b"" and sent == real["sent"],
              name + ": the bytes sent, as captured from local port %s" % local, sent, real["sent"])
        check(received == real["received"], name + ": the bytes received, as captured",
              received, real["received"])
        last = [e for e in mine if e["tag"] == "receive"][-1:]
        if name == "reset":
            check("server" in real["rst"], "reset: the capture has the server's RST", real)
            check(last and last[0]["a"].get("error") == 10054 and last[0]["data"] == b""
                  and last[0]["a"].get("return") == -1,
                  "reset: the last receive is the reset, with its error",
                  [e["line"] for e in last], outputs[name])
        elif not udp:
            check("server" in real["fin"] and not real["rst"], name + ": the server's FIN", real)
            check(last and last[0]["a"].get("return") == 0 and last[0]["data"] == b""
                  and "error" not in last[0]["a"],
                  name + ": the last receive is the peer's close", [e["line"] for e in last])
        print("%s: local port %s, %d bytes out, %d back, FIN %s, RST %s" %
              (name, local, len(sent), len(received), sorted(real["fin"]), sorted(real["rst"])))


def main(argv):
    if len(argv) not in (6, 7) or argv[1] not in ("proxy", "inject") or \
            argv[2] not in ("processes", "timing", "capture"):
        sys.exit(__doc__)
    mode, case, exe, win_build, workdir = argv[1:6]
    servers = Servers()
    agent = AgentListener()
    runner = Runner(mode, exe, win_build, workdir, agent.port)
    runner.agent_bin = argv[6] if len(argv) == 7 else None
    if case == "processes":
        case_processes(runner, servers, agent)
    elif case == "timing":
        case_timing(runner, servers, agent)
    else:
        case_capture(runner, servers, agent, workdir)
    for p in problems:
        print("FAIL: " + p)
    print("%s %s: %s" % (mode, case, "ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
