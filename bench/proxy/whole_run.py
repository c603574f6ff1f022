#!/usr/bin/env python3
"""Whole runs of bulk-sender.exe under Wine, timed from start to end (the
recorder's exit wait included), unrecorded and under `launcher --inject` with
each delivery form, against an agent of this script's that keeps whole lines
per connection (a line cut by its connection's end is dropped, as
recording-agent drops it) and can be slowed, paused, killed or left out.

Used by the Wine benchmark (main below) and by tests/recorder's Wine delivery
tests. Each run ends, and its agent has read everything, before the next
starts: no run overlaps another's delivery.

  whole_run.py BUILD_DIR [THREADS SENDS BYTES ROUNDS]
BUILD_DIR is a Windows build tree (launcher, socket-recorder.dll,
bulk-sender.exe); WINEPREFIX and WINE as for scripts/wine-run.sh.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The agent, a process of its own so that it can be stopped and killed.
# SIGUSR1 ends its slowness; SIGTERM makes it write "lines partial" to
# stdout once every connection has ended, then the lines, and exit.
AGENT = r'''
import os, select, signal, socket, sys, threading, time
slow = float(sys.argv[1])
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4096)
lock = threading.Lock(); lines = []; partial = [0]; open_ = [0]; done = threading.Event()
def fast(*_):
    global slow
    slow = 0
signal.signal(signal.SIGUSR1, fast)
signal.signal(signal.SIGTERM, lambda *_: done.set())
# The port only once the handlers are in: a caller may stop this process at
# once and send both signals on resuming it, which would otherwise kill it.
print(s.getsockname()[1], flush=True)
def read(c, index):
    pending = b""
    try:
        while True:
            data = c.recv(1024 if slow else 262144)
            if not data:
                break
            pending += data
            cut = pending.rfind(b"\n") + 1
            if cut:
                got = [b"%d " % index + l for l in pending[:cut].split(b"\n")[:-1]]
                pending = pending[cut:]
                with lock:
                    lines.extend(got)
            if slow:
                time.sleep(slow)
    except OSError:
        pass
    c.close()
    with lock:
        partial[0] += 1 if pending else 0
        open_[0] -= 1
s.setblocking(False)
def accept():
    # Accepted and counted under the lock, so that the end below never sees
    # an empty backlog and no open connection while one is between the two.
    index = 0
    while True:
        select.select([s], [], [])
        with lock:
            try:
                c, _ = s.accept()
            except BlockingIOError:
                continue
            c.setblocking(True)
            index += 1
            open_[0] += 1
        threading.Thread(target=read, args=(c, index), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
while not done.is_set():
    time.sleep(0.05)
for _ in range(1200):
    # Done when every accepted connection has ended and none waits in the
    # backlog (a connection per element may still be queued there).
    time.sleep(0.2)
    with lock:
        if open_[0] == 0 and not select.select([s], [], [], 0)[0]:
            break
out = sys.stdout.buffer
with lock:
    out.write(b"%d %d\n" % (len(lines), partial[0]))
    out.write(b"\n".join(lines) + b"\n")
out.flush()
'''


class Agent:
    def __init__(self, slow=0.0):
        self.proc = subprocess.Popen([sys.executable, "-c", AGENT, str(slow)],
                                     stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        """(lines as (connection, text)), partial lines dropped)."""
        self.proc.send_signal(signal.SIGCONT)
        self.proc.send_signal(signal.SIGUSR1)
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=120)
        head, _, rest = out.partition(b"\n")
        if not head:  # killed: what it had read is gone with it
            return [], 0
        count, partial = (int(x) for x in head.split())
        lines = [l.split(b" ", 1) for l in rest.split(b"\n") if l][:count]
        return [(int(c), t.decode("latin-1")) for c, t in lines], partial


class Sink:
    """The program's peer: drains every connection."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(512)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._drain, args=(c,), daemon=True).start()

    @staticmethod
    def _drain(c):
        try:
            while c.recv(262144):
                pass
        except OSError:
            pass
        c.close()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class WholeRun:
    def __init__(self, build):
        self.dir = tempfile.mkdtemp(prefix="whole_run_")
        for f in ("src-native/launcher/launcher.exe", "src-native/inject/socket-recorder.dll",
                  "bench/proxy/bulk-sender.exe"):
            shutil.copy(os.path.join(build, f), self.dir)
        self.wine = os.environ.get("WINE", "/usr/lib/wine/wine64")
        self.env = dict(os.environ, WINEDEBUG="-all", DISPLAY="", WAYLAND_DISPLAY="",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # One wineserver for all runs: none pays its start.
        server = os.path.join(os.path.dirname(self.wine), "wineserver")
        subprocess.run([server, "-p30"], env=self.env, check=False)
        self.sink = Sink()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run(self, mode, port, threads, sends, size, env=None):
        """One run: mode None (unrecorded), "background", "stream" or
        "synchronous". Returns (seconds, exit code, stderr text)."""
        program = [os.path.join(self.dir, "bulk-sender.exe"), "127.0.0.1", str(self.sink.port),
                   str(threads), str(sends), str(size)]
        run_env = dict(self.env, **(env or {}))
        if mode is None:
            command = [self.wine] + program
        else:
            command = [self.wine, os.path.join(self.dir, "launcher.exe")]
            if mode == "stream":
                command.append("--stream")
            command += ["--inject", "127.0.0.1", str(port)] + program
            if mode == "synchronous":
                run_env["ORVANE_QUILLON_LMK_SOCKET_AGENT_DELIVERY"] = "synchronous"
        start = time.monotonic()
        proc = subprocess.run(command, env=run_env, capture_output=True, timeout=900)
        took = time.monotonic() - start
        return took, proc.returncode, proc.stderr.decode("latin-1").replace("\r\n", "\n")


def sends_of(lines):
    return [t for _, t in lines if t.startswith("<send ")]


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    build = argv[1]
    threads, sends, size, rounds = (int(x) for x in (argv[2:6] + ["1", "20000", "1024", "3"][len(argv) - 2:]))
    runner = WholeRun(build)
    try:
        table = {}
        for _ in range(rounds):
            for mode in (None, "background", "stream", "synchronous"):
                agent = Agent() if mode else None
                took, code, err = runner.run(mode, agent.port if agent else 0, threads, sends, size)
                delivered = len(sends_of(agent.stop()[0])) if agent else 0
                if code != 0:
                    print("run %s ended with %d: %s" % (mode, code, err[-500:]))
                table.setdefault(mode, []).append((took, delivered))
        plain = sorted(t for t, _ in table[None])[rounds // 2]
        print("Wine whole runs, %d thread(s) x %d sends of %d bytes, median of %d:" %
              (threads, sends, size, rounds))
        print("| Delivery | Whole run | Ratio to unrecorded | Send elements delivered |")
        print("|---|---|---|---|")
        for mode in (None, "background", "stream", "synchronous"):
            runs = sorted(table[mode])
            took, delivered = runs[rounds // 2]
            print("| %s | %.2f s | %.2fx | %s |" % (mode or "unrecorded", took, took / plain,
                                                  "-" if mode is None else
                                                  "%d of %d" % (delivered, threads * sends)))
    finally:
        runner.close()


if __name__ == "__main__":
    main(sys.argv)
