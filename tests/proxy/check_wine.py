#!/usr/bin/env python3
"""Runs proxy_client.exe under Wine beside a proxy ws2_32.dll, with a recording
agent of its own on 127.0.0.1, and checks what the agent received.

  check_wine.py MODE EXE DLL WORKDIR [MODE ARGS...]

MODE: main | threads | sends | quiet | noagent | ordinals (see proxy_client.cpp),
or outage KIND N CALLS: proxy_client's sends against an agent that is absent,
killed during the run or stopped (SIGSTOP) from the start.
The agent here is a plain listener: each connection must carry exactly one
element line, then the end of the stream.
"""
import os
import re
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from agent_listener import RESET, AgentListener, closed_port  # noqa: E402
from windows_program import proxy_env  # noqa: E402

PREFIX = "Orvane Quillon Loadmark Socket Extension Recorder (Wrapper):\n\t"
# A delivery thread killed at process exit leaves a reset (or, before any
# byte went, an empty) connection; its element is sent again by the exit.
MAX_CUT = 4


def run_client(exe, dll, workdir, port, args, extra_env=None):
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    shutil.copy(exe, os.path.join(workdir, "proxy_client.exe"))
    shutil.copy(dll, os.path.join(workdir, "ws2_32.dll"))
    env = proxy_env(port)
    env.update(extra_env or {})
    run = env.get("ORV_WINE_RUN") or env.get("WINE", "wine64")
    proc = subprocess.run([run, "proxy_client.exe"] + args, cwd=workdir, env=env,
                          capture_output=True, timeout=240)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")


def lines_of(connections, problems):
    """One element line per connection, nothing else; a few cut connections."""
    lines = []
    cut = 0
    for data in connections:
        if data in (b"", RESET):
            cut += 1
            continue
        text = data.decode("latin-1")
        if not text.endswith("/>\n") or text.count("\n") != 1 or not text.startswith("<"):
            problems.append("not one element line: %r" % text[:200])
            continue
        lines.append(text[:-1])
    if cut > MAX_CUT:
        problems.append("%d empty or reset connections" % cut)
    return lines


def attr(line, name):
    m = re.search(r' %s_(?:I4|U4|I8|AS|UN)="([^"]*)"' % name, line)
    return m.group(1) if m else None


def by_ticket(lines, problems):
    tickets = {}
    for line in lines:
        t = attr(line, "ticket")
        if t is None:
            problems.append("no ticket: " + line)
            continue
        tickets.setdefault(int(t, 16), []).append(line)
    return tickets


def check_process(tickets, problems):
    process = [l for ls in tickets.values() for l in ls if l.startswith("<process ")]
    if len(process) != 1:
        problems.append("%d process elements" % len(process))
        return None
    p = process[0]
    if attr(p, "ticket") != "1":
        problems.append("process element ticket is not 1: " + p)
    if not re.match(r'<process timestamp_I8="[0-9a-f]+" ticket_I4="1" commandline_UN="[^"]*'
                    r'proxy_client[^"]*" pid_I4="[0-9a-f]+"/>$', p):
        problems.append("process element: " + p)
    return p


def pattern_of(want):
    pattern = re.escape(want)
    for key in ("ts", "ticket", "dur"):
        pattern = pattern.replace(re.escape("{%s}" % key), "([0-9a-f]+)")
    return pattern


def check_main(connections, expectations, problems):
    lines = lines_of(connections, problems)
    tickets = by_ticket(lines, problems)
    process = check_process(tickets, problems)
    with open(expectations, encoding="latin-1") as f:
        wanted = [l.rstrip("\n") for l in f if l.strip()]
    ordered = []
    for t in sorted(tickets):
        if t == 1:
            continue
        # Several only for multi-address look-ups; delivered by parallel threads,
        # they may arrive in any order: each takes the place it matches.
        group = list(tickets[t])
        slots = wanted[len(ordered):len(ordered) + len(group)]
        placed = [None] * len(group)
        for line in group:
            for k, want in enumerate(slots):
                if placed[k] is None and re.fullmatch(pattern_of(want), line):
                    placed[k] = line
                    break
        rest = [l for l in group if l not in placed]
        ordered.extend(p if p is not None else rest.pop(0) for p in placed)
    pid = attr(process or "", "pid")
    start = int(attr(process, "timestamp"), 16) if process else 0
    last_ticket = 1
    for i in range(max(len(ordered), len(wanted))):
        got = ordered[i] if i < len(ordered) else "(nothing)"
        want = wanted[i] if i < len(wanted) else "(nothing)"
        if not re.fullmatch(pattern_of(want), got):
            problems.append("element %d:\n  got  %s\n  want %s" % (i + 1, got, want))
            continue
        ticket = int(attr(got, "ticket"), 16)
        if ticket < last_ticket:
            problems.append("ticket order: " + got)
        last_ticket = ticket
        if abs(int(attr(got, "timestamp"), 16) - start) > 600000:
            problems.append("timestamp far from attach: " + got)
        if attr(got, "pid") not in (None, pid):
            problems.append("pid differs from the process element's: " + got)


def check_sends(lines, threads, calls, problems):
    """What proxy_client's sends mode recorded: every element exactly once."""
    tickets = by_ticket(lines, problems)
    check_process(tickets, problems)
    kinds = {"connect": 0, "send": 0, "close": 0}
    for line in lines:
        tag = line[1:line.index(" ")]
        if tag in kinds:
            kinds[tag] += 1
        if tag == "send" and not re.search(r' length_I4="40" return_I4="40" duration_I4="[0-9a-f]+"'
                                           r' pid_I4="[0-9a-f]+"/>$', line):
            problems.append("send element: " + line)
    want = {"connect": threads, "send": threads * calls, "close": threads}
    if kinds != want:
        problems.append("elements %r, want %r" % (kinds, want))
    total = threads * (calls + 2) + 1
    if sorted(tickets) != list(range(1, total + 1)) or any(len(v) != 1 for v in tickets.values()):
        problems.append("tickets are not unique and 1..%d (%d lines)" % (total, len(lines)))


AGENT_SCRIPT = """
import socket, sys, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
def read(c):
    while c.recv(65536): pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=read, args=(c,), daemon=True).start()
"""


def run_outage(kind, exe, dll, workdir, threads, calls, problems):
    """The program's results, time and messages with an agent that fails it."""
    import signal
    import time
    agent = None
    if kind == "absent":
        port = closed_port()
    else:
        agent = subprocess.Popen([sys.executable, "-c", AGENT_SCRIPT], stdout=subprocess.PIPE)
        port = int(agent.stdout.readline())
        if kind == "stopped":
            agent.send_signal(signal.SIGSTOP)
        else:
            # Killed once the run is under way.
            threading.Timer(1.0, agent.kill).start()
    start = time.time()
    try:
        code, out, err = run_client(exe, dll, workdir, port, ["sends", str(threads), str(calls)])
    finally:
        if agent is not None:
            agent.kill()
            agent.send_signal(signal.SIGCONT)
            agent.wait()
    elapsed = time.time() - start
    if code != 0:
        own = "\n".join(l for l in err.splitlines() if l.startswith("proxy_client"))
        problems.append("proxy_client exited with %d:\n%s" % (code, own or err[-3000:]))
    # Generous: a run takes seconds; an agent that stalled every element would
    # cost a connect time-out each.
    if elapsed > 120:
        problems.append("the run took %.0f s" % elapsed)
    messages = err.count("connect() returned") + \
        err.count("send() returned") + err.count("socket() returned")
    if messages > 3:
        problems.append("%d delivery messages:\n%s" % (messages, err[-2000:]))
    print("%s agent: %.1f s, %d delivery messages" % (kind, elapsed, messages))


def main(argv):
    if len(argv) < 5:
        sys.exit(__doc__)
    mode, exe, dll, workdir = argv[1:5]
    extra = argv[5:]
    problems = []
    if mode == "outage":
        run_outage(extra[0], exe, dll, workdir, int(extra[1]), int(extra[2]), problems)
        for p in problems:
            print(p)
        print("outage %s: %s" % (extra[0], "ok" if not problems else "%d problems" % len(problems)))
        return 1 if problems else 0
    if mode == "noagent":
        port = closed_port()
        agent = None
    else:
        agent = AgentListener()
        port = agent.port
    args = [mode] + extra
    expectations = os.path.join(workdir, "expected.txt")
    if mode == "main":
        args = ["main", "expected.txt"]
    # These runs count every element: the exit may wait as long as delivery
    # takes (the default bound of 2 s has tests of its own).
    wait_all = {"ORVANE_QUILLON_LMK_SOCKET_AGENT_EXIT_WAIT_MS": "600000"}
    code, out, err = run_client(exe, dll, workdir, port, args,
                                wait_all if mode in ("threads", "sends", "sends_exit") else None)
    if code != 0:
        # The attach's message on functions the real library lacks is noise here.
        own = "\n".join(l for l in err.splitlines() if "proxy_client" in l)
        problems.append("proxy_client exited with %d:\n%s" % (code, own or err[-3000:]))

    if mode == "main":
        connections = agent.stop()
        if code == 0:
            check_main(connections, expectations, problems)
    elif mode == "threads":
        threads, calls = int(extra[0]), int(extra[1])
        connections = agent.stop(threads * calls + 1)
        lines = lines_of(connections, problems)
        tickets = by_ticket(lines, problems)
        check_process(tickets, problems)
        closes = [l for l in lines if re.match(r'<close timestamp_I8="[0-9a-f]+" ticket_I4="[0-9a-f]+"'
                                               r' socket_U4="[0-9a-f]+" pid_I4="[0-9a-f]+"/>$', l)]
        if len(closes) != threads * calls or len(lines) != len(closes) + 1:
            problems.append("%d close elements of %d lines, want %d" %
                            (len(closes), len(lines), threads * calls))
        if sorted(tickets) != list(range(1, threads * calls + 2)) or \
                any(len(v) != 1 for v in tickets.values()):
            problems.append("tickets are not unique and 1..%d" % (threads * calls + 1))
    elif mode == "sends":
        threads, calls = int(extra[0]), int(extra[1])
        connections = agent.stop(threads * (calls + 2) + 1)
        check_sends(lines_of(connections, problems), threads, calls, problems)
    elif mode == "quiet":
        connections = agent.stop()
        if connections:
            problems.append("%d connections from a process without recorded calls" % len(connections))
        if "missing function failed as unsupported" not in out:
            problems.append("the missing-function fallback was not exercised")
        # Every missing function was named in one message at attach, and
        # attach went on.
        text = err.replace("\r\n", "\n")
        found = re.findall(re.escape(PREFIX) + r"the system's ws2_32\.dll lacks (\d+) function\(s\), "
                           r"which fail as unsupported: ([^\n]*)\n", text)
        names = found[0][1].split(", ") if len(found) == 1 else []
        if len(found) != 1 or text.count(PREFIX) != 1 or "WahCloseThread" not in names or \
                int(found[0][0]) != len(names):
            problems.append("want one message naming every missing function:\n%s" % err[-2000:])
    elif mode == "noagent":
        # The process element and nine recorded elements (connect, accept,
        # send, recv, close, close, refused connect, close, close) are lost in
        # one outage, reported once; the failed second closesocket writes none.
        message = (PREFIX + "connect() returned SOCKET_ERROR, WSAGetLastError=10061: "
                   "WSAECONNREFUSED; 10 elements not delivered\n")
        text = err.replace("\r\n", "\n")
        if text.count(message) != 1 or text.count("SOCKET_ERROR") != 1:
            problems.append("want one outage message for 10 elements:\n%s" % err[-2000:])
    elif mode == "ordinals":
        connections = agent.stop(2)
        lines = lines_of(connections, problems)
        sends = [l for l in lines if re.match(r'<send timestamp_I8="[0-9a-f]+" ticket_I4="2" '
                                              r'socket_U4="7ffffff0" data_AS="x" length_I4="1" '
                                              r'return_I4="ffffffff" duration_I4="[0-9a-f]+" '
                                              r'pid_I4="[0-9a-f]+"/>$', l)]
        if len(lines) != 2 or len(sends) != 1:
            problems.append("send by ordinal not recorded as expected: %r" % lines)
    else:
        sys.exit(__doc__)
    return report(mode, problems)


def report(name, problems):
    """Prints the problems and a summary line; the exit code."""
    for p in problems:
        print(p)
    print("%s: %s" % (name, "ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
