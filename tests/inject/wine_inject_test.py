#!/usr/bin/env python3
"""launcher --inject under Wine, one case per run (named on the command line):

  import, delay, system32, wsock32, go   the program of that name is run once
      plainly and once under `launcher --inject` against a peer on 127.0.0.1;
      the recording (through the real recording-agent) must hold what the peer
      really received and sent, each call once, and the program's output, exit
      code and the peer's view must be the same in both runs.
  failures   a missing or broken recorder ends the launcher with exit code 1 and
      a message naming the step; the program never runs.

The launcher and socket-recorder.dll are copied into a directory of their own
(as in dist/); the programs stay where they were built, with no ws2_32.dll
beside them and no DLL override. Exit 77 when something needed is not built."""
import argparse
import os
import re
import shutil
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from checks import Checks  # noqa: E402
from real_agent import RecordingAgent, attributes  # noqa: E402
from windows_program import SKIP, run_windows, skip_unless_runnable  # noqa: E402

LAUNCHER_PREFIX = "Orvane Quillon Loadmark Socket Extension Recorder (Launcher):\n\t"
WRAPPER_PREFIX = "Orvane Quillon Loadmark Socket Extension Recorder (Wrapper):\n\t"
REQUEST = bytes(range(256)) * 2
REPLY = bytes(range(255, -1, -1)) * 3 + b"end"
PROGRAM_EXIT = 5


class Peer:
    """Serves one connection: reads the request, answers, closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(120)
        self.port = self.sock.getsockname()[1]
        self.received = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(60)
        data = b""
        try:
            while len(data) < len(REQUEST):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            conn.sendall(REPLY)
        except OSError:
            pass
        conn.close()
        self.received = data

    def finish(self):
        self.sock.close()
        self.thread.join(30)
        return self.received


class Case(Checks):
    def __init__(self, args):
        super().__init__()
        self.args = args
        self.arch = os.environ.get("ORV_WINE_ARCH", "x64")
        self.work = os.path.join(args.work, self.arch, args.case)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        # The launcher's own directory, as installed: launcher and recorder only.
        self.variant = os.path.join(self.work, "variant")
        os.makedirs(self.variant)
        for f in (args.launcher, args.recorder):
            if not os.path.exists(f):
                print(f"not built: {f}")
                sys.exit(SKIP)
            shutil.copy(f, self.variant)
        self.launcher = os.path.join(self.variant, "launcher.exe")

    def run(self, *argv):
        return run_windows(argv)  # no override of ws2_32

    def program(self):
        if self.args.case == "go":
            path = self.args.go
        else:
            path = os.path.join(self.args.programs, f"client-{self.args.case}.exe")
        if not os.path.exists(path):
            print(f"not built: {path}")
            sys.exit(SKIP)
        beside = [f for f in os.listdir(os.path.dirname(path)) if f.lower() == "ws2_32.dll"]
        if beside:
            raise SystemExit(f"a ws2_32.dll lies beside {path}: the test would not show anything")
        return path

    def recorded_run(self):
        program = self.program()
        plain_peer = Peer()
        plain = self.run(program, "127.0.0.1", str(plain_peer.port))
        plain_seen = plain_peer.finish()
        skip_unless_runnable(plain)
        self.check(plain[0] == PROGRAM_EXIT and plain_seen == REQUEST, "plain run works",
                   plain, plain_seen)

        agent = RecordingAgent(self.args.agent, os.path.join(self.work, "recording.json"))
        peer = Peer()
        rc, out, err = self.run(self.launcher, "--inject", "127.0.0.1", str(agent.port),
                                program, "127.0.0.1", str(peer.port))
        seen = peer.finish()
        elements = agent.elements("exit")
        self.check(rc == plain[0], "exit code is the program's, as without the recorder", rc, plain[0], err)
        self.check(out == plain[1], "the program's output is unchanged", out, plain[1])
        self.check(err == plain[2], "nothing written to the program's error stream", err, plain[2])
        self.check(seen == REQUEST, "the peer received what it did without the recorder", seen)
        self.check_recording(elements, peer.port, seen)
        self.plain = plain

    def absent_agent(self):
        """No agent listening: the program runs as without the recorder; its
        elements are lost in one outage, reported once with their count; the
        exit element fails with the launcher's connect message."""
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))  # bound, never listening: refuses
        peer = Peer()
        rc, out, err = self.run(self.launcher, "--inject", "127.0.0.1",
                                str(dead.getsockname()[1]), self.program(), "127.0.0.1",
                                str(peer.port))
        seen = peer.finish()
        dead.close()
        self.check(rc == self.plain[0] and out == self.plain[1] and seen == REQUEST,
                   "no agent: the program runs as without the recorder", rc, out, seen)
        message = "connect() returned SOCKET_ERROR, WSAGetLastError=10061: WSAECONNREFUSED"
        self.check(err.count(WRAPPER_PREFIX + message + "; ") == 1 and
                   err.count(" elements not delivered\n") == 1 and
                   err.count(LAUNCHER_PREFIX + message + "\n") == 1,
                   "no agent: the recorder's and the launcher's connect messages", err)

    def check_recording(self, elements, peer_port, seen):
        tags = [e["tag"] for e in elements]
        self.check(tags[:1] == ["process"] and attributes(elements[0]).get("ticket") == 1,
                   "the process element comes first, with ticket 1", tags)
        self.check(tags[-1:] == ["exit"] and tags.count("exit") == 1, "the exit element comes last",
                   tags)
        # Two delivery threads may hand elements over out of order; the
        # tickets give the order of the calls.
        elements = sorted(elements, key=lambda e: attributes(e).get("ticket", 1 << 62))
        connects = [attributes(e) for e in elements if e["tag"] == "connect"]
        connected = [c for c in connects if c.get("port") == peer_port]
        if self.args.case == "go":
            # Go opens its connections with ConnectEx (obtained through WSAIoctl):
            # recorded once the recorded calls cover it.
            self.check(len(connected) <= 1, "at most one connect element for the peer", connects)
        else:
            self.check(len(connected) == 1 and connected[0].get("ip") == b"127.0.0.1",
                       "one connect element, to the peer", connects)
        sockets = {c["socket"] for c in connected}
        data = [(e["tag"], attributes(e)) for e in elements if e["tag"] in ("send", "receive")]
        if not sockets:
            sockets = {a["socket"] for _, a in data}
        sent = b"".join(a["data"] for t, a in data if t == "send" and a["socket"] in sockets)
        received = b"".join(a["data"] for t, a in data if t == "receive" and a["socket"] in sockets)
        self.check(len(sockets) == 1, "one socket carries the data", sockets)
        # A call recorded twice (through wsock32, say) would show as doubled bytes.
        self.check(sent == seen, "the recorded sends are what the peer received, byte for byte",
                   sent[:64], len(sent), len(seen))
        self.check(received == REPLY, "the recorded receives are what the peer sent, byte for byte",
                   received[:64], len(received), len(REPLY))
        closes = [attributes(e) for e in elements if e["tag"] == "close"]
        self.check(len([c for c in closes if c["socket"] in sockets]) == 1,
                   "one close element for that socket", closes)

    def proxy_note(self):
        """Without --inject: no note under Wine, which loads the proxy beside the
        program whatever Windows version it reports."""
        program = self.program()
        rc, out, err = self.run(self.launcher, "127.0.0.1", "1", program, "127.0.0.1", "1")
        notes = re.findall(re.escape(LAUNCHER_PREFIX) + r"Windows (\d+)\.(\d+) loads its own "
                           r"ws2_32\.dll[^\n]*use launcher --inject\n", err)
        version = self.run_version()
        self.check(version >= (6, 1) and not notes,
                   f"no proxy note under Wine reporting Windows {version}", err)

    def run_version(self):
        # What Wine reports: winver's registry value read through reg.exe.
        rc, out, _ = self.run("reg", "query",
                              r"HKLM\Software\Microsoft\Windows NT\CurrentVersion",
                              "/v", "CurrentVersion")
        m = re.search(r"CurrentVersion\s+REG_SZ\s+(\d+)\.(\d+)", out)
        return (int(m.group(1)), int(m.group(2))) if m else (0, 0)

    def failures_case(self):
        program = os.path.join(self.args.programs, "client-import.exe")
        if not os.path.exists(program):
            sys.exit(SKIP)
        recorder = os.path.join(self.variant, "socket-recorder.dll")
        peer = Peer()
        # Not a PE file: the load fails inside the program.
        with open(recorder, "wb") as f:
            f.write(b"not a library")
        rc, out, err = self.run(self.launcher, "--inject", "127.0.0.1", "1", program,
                                "127.0.0.1", str(peer.port))
        self.check(rc == 1, "a recorder that cannot load: exit code 1", rc, err)
        self.check(err.startswith(LAUNCHER_PREFIX + "Fatal, cannot load the recorder into the "
                                  "program: LoadLibraryW(recorder) in the program failed, "
                                  "GetLastError returns 193\n"),
                   "the message names the step and the Windows error", err)
        self.check(out == "", "the program did not run", out)
        os.remove(recorder)
        rc, out, err = self.run(self.launcher, "--inject", "127.0.0.1", "1", program,
                                "127.0.0.1", str(peer.port))
        self.check(rc == 1 and err.startswith(LAUNCHER_PREFIX + "Fatal, cannot find the recorder ")
                   and "socket-recorder.dll, GetLastError returns 2\n" in err,
                   "a missing recorder: exit code 1 and its path", rc, err)
        self.check(peer.finish() is None, "the program never connected")
        rc, out, err = self.run(self.launcher, "--inject", "127.0.0.1", "1")
        self.check(rc == 1 and err.startswith(LAUNCHER_PREFIX + "Fatal, needs program arguments...: ")
                   and err.endswith(" --inject <agent-ip-address> <agent-port> <recorded-program> "
                                    "<recorded-program-args>...\n"),
                   "too few arguments: usage with --inject, exit code 1", rc, err)
        other = {"x64": "x86", "x86": "x64"}[self.arch]
        other_program = self.args.programs.replace(f"/win{'64' if self.arch == 'x64' else '32'}/",
                                                   f"/win{'32' if other == 'x86' else '64'}/")
        other_program = os.path.join(other_program, "client-import.exe")
        shutil.copy(self.args.recorder, self.variant)
        if os.path.exists(other_program):
            # A Windows path: the launcher reads the file's machine word before it
            # starts anything (starting it could stall a host without 32-bit support).
            dos_path = "Z:" + other_program.replace("/", "\\")
            rc, out, err = self.run(self.launcher, "--inject", "127.0.0.1", "1", dos_path)
            if "Fatal, cannot launch" in err:
                print(f"skipped: this machine cannot start {other} programs")
            else:
                bits = {"x64": 64, "x86": 32}
                self.check(rc == 1 and f"is a {bits[other]}-bit program and this launcher records "
                           f"{bits[self.arch]}-bit programs" in err and out == "",
                           "a program of the other architecture is refused", rc, out, err)


def main():
    p = argparse.ArgumentParser()
    for name in ("agent", "launcher", "recorder", "programs", "go", "work"):
        p.add_argument("--" + name, required=True)
    p.add_argument("case")
    args = p.parse_args()
    case = Case(args)
    if args.case == "failures":
        case.failures_case()
    else:
        case.recorded_run()
        if args.case == "import":
            case.absent_agent()
            case.proxy_note()
    return case.exit_code()


if __name__ == "__main__":
    sys.exit(main())
