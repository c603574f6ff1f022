#!/usr/bin/env python3
"""The launcher under Wine (the build of ORV_WINE_ARCH): one behaviour per run, named on the
command line. A listener on 127.0.0.1 (tests/wine_support) stands in for the
recording agent and keeps each connection's text in the order they came. Exit 77
when the Windows builds the case needs are missing."""
import argparse
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from agent_listener import AgentListener, closed_port  # noqa: E402
from windows_program import SKIP, run_windows  # noqa: E402

PREFIX = "Orvane Quillon Loadmark Socket Extension Recorder (Launcher):\n\t"
# Said once by the launcher on Windows 7 and later (the inject tests check it);
# the behaviours here are the same with or without it.
PROXY_NOTE = re.compile(re.escape(PREFIX) + r"Windows \d+\.\d+ loads its own ws2_32\.dll[^\n]*--inject\n")


class Agent(AgentListener):
    """The shared stand-in for the recording agent, with each connection as text."""

    def close(self):
        """Every connection made so far, in the order they were accepted."""
        return [data.decode("latin-1") for data in self.stop()]


class Wine:
    def __init__(self, args):
        self.prefix = os.environ.get("WINEPREFIX")
        self.launcher = args.launcher
        self.probe = args.probe
        # A 64-bit prefix gives 32-bit programs syswow64 as their system directory.
        self.system_dir = "syswow64" if os.environ.get("ORV_WINE_ARCH") == "x86" else "system32"

    def system_unix(self, *names):
        return os.path.join(self.prefix, "drive_c", "windows", self.system_dir, *names)

    def system_windows(self, name, upper=False):
        path = "C:\\windows\\" + self.system_dir + "\\" + name
        return path.upper() if upper else path

    def run(self, *argv, env=None):
        """Runs a Windows program; returns (exit status, stdout, stderr) as text."""
        rc, out, err = run_windows(argv, env=env)
        assert len(PROXY_NOTE.findall(err)) <= 1, err
        return rc, out, PROXY_NOTE.sub("", err, count=1)

    def launch(self, port, program, *args, env=None):
        return self.run(self.launcher, "127.0.0.1", str(port), program, *args, env=env)

    def exit_code(self, port, program, *args):
        """The launcher's full 32-bit exit code, as a Windows parent sees it."""
        rc, out, err = self.run(self.probe, "run", self.launcher, "127.0.0.1", str(port),
                                program, *args)
        lines = [l for l in out.splitlines() if l.startswith("exit ")]
        assert rc == 0 and len(lines) == 1, (rc, out, err)
        return int(lines[0].split()[1]), out, err

    def windows_path(self, unix_path):
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def unix_path(self, windows_path):
        rc, out, _ = self.run("winepath", "-u", windows_path)
        assert rc == 0, windows_path
        return out.strip()


failures = []


def check(condition, what, *context):
    if not condition:
        failures.append(what)
        print("FAIL:", what)
        for c in context:
            print("   ", repr(c))


def report_lines(out):
    return dict(l.split(" ", 1) for l in out.splitlines() if " " in l)


# --- cases -------------------------------------------------------------------

def case_usage(wine, args):
    agent = Agent()
    rc, out, err = wine.run(wine.launcher, "127.0.0.1", str(agent.port))
    check(rc == 1, "usage: exit code 1", rc)
    name = wine.windows_path(wine.launcher)
    check(err == PREFIX + "Fatal, needs program arguments...: " + name +
          " <agent-ip-address> <agent-port> <recorded-program> <recorded-program-args>...\n",
          "usage: the message names the launcher", err)
    check(agent.close() == [], "usage: nothing reaches the agent")


def case_exit_codes(wine, args):
    agent = Agent()
    # 0xFFFFFFFF: a program that ends with -1 is not a program that failed to start.
    for code in [0, 1, 3, 255, 70000, 0x7FFFFFFE, 0xFFFFFFFF]:
        got, out, err = wine.exit_code(agent.port, wine.probe, "exit", str(code))
        check(got == code, f"exit code {code} passes through", got, out, err)
        check(err == "", f"exit code {code}: no messages", err)
    # The status a Unix parent sees, too (Wine keeps the low 8 bits).
    rc, _, _ = wine.launch(agent.port, wine.probe, "exit", "3")
    check(rc == 3, "exit code 3 seen by a Unix parent", rc)
    check(agent.close() == ["<exit/>\n"] * 8, "one exit element per run")


def case_outside_system(wine, args):
    agent = Agent()
    rc, out, err = wine.launch(agent.port, wine.probe, "report", "0")
    info = report_lines(out)
    check(rc == 0, "outside: exit code", rc, err)
    check(info.get("module", "").lower() == wine.windows_path(wine.probe).lower(),
          "outside: started in place, not copied", out)
    check(info.get("env") == f"127.0.0.1 {agent.port}", "outside: agent variables inherited", out)
    check(err == "", "outside: no messages", err)
    # The probe's own line arrives before the launcher's: exit comes after the end.
    lines = agent.close()
    check(lines == ["<probe/>\n", "<exit/>\n"], "outside: exactly one exit, last", lines)


def escape_as(text):
    return text.replace("\\", "\\\\")


def case_staged_copy(wine, args):
    name = "lt" + uuid.uuid4().hex[:8] + ".exe"
    program = wine.system_unix(name)
    mui_dir = wine.system_unix("en-US")
    mui = os.path.join(mui_dir, name + ".mui")
    rc, out, _ = wine.run(wine.probe, "temp")
    temp_windows = out.strip()
    temp = wine.unix_path(temp_windows)
    stale = os.path.join(temp, name.upper())
    os.makedirs(mui_dir, exist_ok=True)
    try:
        shutil.copy(wine.probe, program)
        with open(mui, "wb") as f:
            f.write(b"mui")
        with open(stale, "wb") as f:
            f.write(b"an older file of the same name")
        typed = wine.system_windows(name, upper=True)
        agent = Agent()
        before = int(time.time() * 1000)
        rc, out, err = wine.launch(agent.port, typed, "report", "7")
        after = int(time.time() * 1000)
        info = report_lines(out)
        copy = temp_windows + name.upper()
        check(rc == 7, "staged: exit code is the program's", rc, err)
        check(info.get("module", "").lower() == copy.lower(), "staged: started from the copy", out)
        check(info.get("mui") == "1", "staged: en-US .mui beside the copy", out)
        check(err == "", "staged: no messages", err)
        check(not os.path.exists(stale), "staged: copy deleted afterwards")
        check(not os.path.exists(os.path.join(temp, "en-US", name.upper() + ".mui")),
              "staged: mui copy deleted afterwards")
        lines = agent.close()
        check(len(lines) == 3 and lines[0] == "<probe/>\n" and lines[2] == "<exit/>\n",
              "staged: probe, copyfile, exit in that order", lines)
        if len(lines) == 3:
            copyfile = lines[1]
            check(copyfile.startswith("<copyfile timestamp_I8=\"") and
                  copyfile.endswith(f"\" from_AS=\"{escape_as(typed)}\" "
                                    f"to_AS=\"{escape_as(copy)}\"/>\n"),
                  "staged: copyfile element", copyfile)
            stamp = copyfile.split('"')[1]
            # Milliseconds since the epoch, taken during the run (a second's slack
            # for clocks read at different resolutions).
            check(before - 1000 <= int(stamp, 16) <= after + 1000,
                  "staged: timestamp in milliseconds of the run", stamp, before, after)
    finally:
        for path in (program, mui, stale):
            if os.path.exists(path):
                os.remove(path)


def case_copy_fails(wine, args):
    """A system-directory program that cannot be copied: exit -1, nothing
    started or reported, and a file of that name already in the temporary
    directory is left alone (it is not ours)."""
    name = "lt" + uuid.uuid4().hex[:8] + ".exe"
    typed = wine.system_windows(name)  # no such file
    _, out, _ = wine.run(wine.probe, "temp")
    temp_windows = out.strip()
    other = os.path.join(wine.unix_path(temp_windows), name)
    with open(other, "wb") as f:
        f.write(b"somebody else's file")
    try:
        agent = Agent()
        got, out, err = wine.exit_code(agent.port, typed, "exit", "0")
        check(got == 0xFFFFFFFF, "copy fails: exit code -1", got, err)
        message = PREFIX + f"CopyFile({typed}, {temp_windows}{name}, FALSE) returned 0, GetLastError=2: "
        check(err.startswith(message) and err.count(PREFIX) == 1 and err.endswith("\n"),
              "copy fails: the CopyFile message in perror form, alone", err)
        check(os.path.exists(other) and open(other, "rb").read() == b"somebody else's file",
              "copy fails: the file already there is kept")
        check(agent.close() == [], "copy fails: nothing reaches the agent")
    finally:
        if os.path.exists(other):
            os.remove(other)


def case_no_winsock(wine, args):
    """The real ws2_32.dll cannot be loaded for the report: the program has run,
    but the launcher says so and exits with 1 instead of the program's code."""
    agent = Agent()
    rc, out, err = wine.launch(agent.port, "cmd.exe", "/c", "exit 4",
                               env={"WINEDLLOVERRIDES": "ws2_32=;mscoree,mshtml="})
    check(rc == 1, "no winsock: exit code 1", rc, err)
    check(PREFIX + "Fatal, LoadLibrary(" in err and
          "\\ws2_32.dll) failed, GetLastError returns " in err and err.endswith("\n"),
          "no winsock: the LoadLibrary message", err)
    check(agent.close() == [], "no winsock: nothing reaches the agent")


def case_cannot_start(wine, args):
    agent = Agent()
    missing = os.path.join(args.work, "missing-" + uuid.uuid4().hex[:8] + ".exe")
    typed = wine.windows_path(missing)
    got, out, err = wine.exit_code(agent.port, typed)
    check(got == 0xFFFFFFFF, "cannot start: exit code -1", got)
    launch = PREFIX + f"Fatal, cannot launch {typed}: "
    check(err.startswith(launch) and err.endswith("\n") and len(err) > len(launch) + 1 and
          err.count(PREFIX) == 1, "cannot start: one message, perror form", err)
    check(agent.close() == ["<exit/>\n"], "cannot start: the exit element")


def case_bare_name(wine, args):
    """A bare name that is not in the current directory: nothing is staged,
    nothing is said, and the search path finds the program."""
    agent = Agent()
    rc, out, err = wine.launch(agent.port, "cmd.exe", "/c", "exit 4")
    check(rc == 4, "bare name: found on the search path and run", rc, out, err)
    check(err == "", "bare name: no message", err)
    check(agent.close() == ["<exit/>\n"], "bare name: nothing staged, no copyfile")


def case_no_agent(wine, args):
    port = closed_port()
    got, out, err = wine.exit_code(port, wine.probe, "exit", "5")
    check(got == 5, "no agent: exit code is still the program's", got)
    message = PREFIX + "connect() returned SOCKET_ERROR, WSAGetLastError=10061: "
    check(err.count(message) == 1, "no agent: one connect message for the exit element", err)


def case_quoting(wine, args):
    hard = ["", "plain", "a b", "a\tb", " ", "\t", " lead", "trail ", "\"", "\"\"", "\"quoted\"",
            "say \"hi\"", "x\"y", "end\"", "\"start", "a \" b", "\\", "\\\\", "a\\", "a b\\",
            "a b\\\\", "a\\\\\\", "\\\"", "\\\\\"", "a\\\"b", "a\\\\\"b", "a\\\\\\\"b", "a b\\\"",
            "C:\\Program Files\\dir\\", "\\\\server\\share", "\"a b\"", "tab\\\t\\", "caf\u00e9",
            "%PATH%", "a&b|c<d>e^f"]
    agent = Agent()
    rc, out, err = wine.launch(agent.port, wine.probe, "args", *hard)
    check(rc == 0, "quoting: exit code", rc, err)
    got = [l[4:] for l in out.splitlines() if l.startswith("arg ")]
    # The program's argv is in the ANSI code page; everything here is Latin-1.
    want = [a.encode("cp1252").hex() for a in hard]
    check(len(got) == len(want), "quoting: argument count", out)
    for g, w, a in zip(got, want, hard):
        check(g == w, f"quoting: {a!r} arrives unchanged", bytes.fromhex(g))
    agent.close()


def case_program_name(wine, args):
    """The program runs under the name it was given, blanks and long names
    included, not under a short (8.3) form."""
    agent = Agent()
    directory = tempfile.mkdtemp(prefix="long directory name ", dir=args.work)
    try:
        program = os.path.join(directory, "a long program name.exe")
        shutil.copy(wine.probe, program)
        for typed in (wine.windows_path(program), wine.windows_path(program)[:-4]):
            rc, out, err = wine.launch(agent.port, typed, "args", "a b")
            lines = report_lines(out)
            check(rc == 0 and err == "", f"program name {typed!r}: runs quietly", rc, err)
            check(lines.get("argv0") == typed.encode("cp1252").hex(),
                  f"program name {typed!r}: argv[0] as typed", out)
            check(lines.get("arg") == b"a b".hex(), f"program name {typed!r}: its argument", out)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    agent.close()


def case_long_paths(wine, args):
    agent = Agent()
    # Longer than the 260-character buffers: refused, never cut.
    program = "C:\\" + "d" * 300 + "\\x.exe"
    rc, out, err = wine.launch(agent.port, program, "exit", "0")
    check(rc == 1, "long program path: exit code 1", rc)
    check(err.startswith(PREFIX + "Fatal, program path too long (") and program in err,
          "long program path: clear message", err)
    # A system-directory program whose staged copy would not fit.
    name = "lt" + uuid.uuid4().hex[:8] + "n" * 220 + ".exe"
    path = wine.system_unix(name)
    shutil.copy(wine.probe, path)
    try:
        rc, out, err = wine.launch(agent.port, wine.system_windows(name), "report", "0")
        check(rc == 1, "long staging path: exit code 1", rc, err)
        check("path too long" in err and out == "", "long staging path: refused, not started",
              out, err)
    finally:
        os.remove(path)
    # A temporary directory that does not fit: refused before anything is copied.
    temp = "C:\\" + "t" * 280
    rc, out, err = wine.run("cmd.exe", "/c", f"set TMP={temp}&& set TEMP={temp}&& "
                            f"{wine.windows_path(wine.launcher)} 127.0.0.1 {agent.port} "
                            f"{wine.system_windows('cmd.exe')} /c exit 3")
    check(rc == 1, "long temporary directory: exit code 1", rc, err)
    check(err == PREFIX + f"Fatal, temporary directory path too long ({len(temp)} characters, "
          f"at most 259): {temp}\n", "long temporary directory: clear message", err)
    check(agent.close() == [], "long paths: nothing reaches the agent")


def case_recording(wine, args):
    """The proxy records a real client that lives beside it: under Wine a child
    does not inherit the launcher's DLL directory, so the client's own directory
    must hold the proxy."""
    for path in (args.http_get, args.proxy):
        if not path or not os.path.exists(path):
            print(f"skipped: {path} is not built")
            sys.exit(SKIP)
    directory = tempfile.mkdtemp(prefix="recording-", dir=args.work)
    try:
        for path in (wine.launcher, args.http_get, args.proxy):
            shutil.copy(path, directory)
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        body = b"hello from the test server\n"

        def serve():
            conn, _ = server.accept()
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            conn.close()

        threading.Thread(target=serve, daemon=True).start()
        agent = Agent()
        launcher = os.path.join(directory, "launcher.exe")
        client = os.path.join(directory, "http-get.exe")
        rc, out, err = wine.run(launcher, "127.0.0.1", str(agent.port), client, "localhost",
                                str(server.getsockname()[1]), "/",
                                env={"WINEDLLOVERRIDES": "ws2_32=n,b;mscoree,mshtml="})
        lines = agent.close()
        server.close()
        check(rc == 0 and body.decode() in out, "recording: the client got its answer", rc, out, err)
        tags = [l[1:].split(" ", 1)[0].split("/", 1)[0] for l in lines]
        print("\n".join(lines))
        check(tags[:1] == ["process"] and tags[-1:] == ["exit"], "recording: process first, exit last",
              tags)
        # Delivery threads may hand elements over out of order: the tickets
        # give the order of the calls (the launcher's exit has none).
        def ticket(line):
            found = re.search(r' ticket_I4="([0-9a-f]+)"', line)
            return int(found.group(1), 16) if found else 1 << 62
        tags = [l[1:].split(" ", 1)[0].split("/", 1)[0] for l in sorted(lines, key=ticket)]
        for tag in ("addrinfo", "connect", "send", "receive", "close"):
            check(tag in tags, f"recording: a {tag} element", tags)
        check(tags.index("addrinfo") < tags.index("connect") < tags.index("send") <
              tags.index("receive") < tags.index("close") if all(
                  t in tags for t in ("addrinfo", "connect", "send", "receive", "close")) else False,
              "recording: calls in program order", tags)
        sends = [l for l in lines if l.startswith("<send ")]
        check(any("GET / HTTP/1.0\\x0d&#x0a;" in l for l in sends), "recording: the request bytes",
              sends)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--http-get")
    parser.add_argument("--proxy")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    for path in (args.launcher, args.probe):
        if not os.path.exists(path):
            print(f"skipped: {path} is not built")
            return SKIP
    if not os.environ.get("ORV_WINE_RUN") or not os.environ.get("WINEPREFIX"):
        print("skipped: no Wine environment")
        return SKIP
    os.makedirs(args.work, exist_ok=True)
    CASES[args.case](Wine(args), args)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
