#!/usr/bin/env python3
"""The recording agent's HAR and pcapng outputs end to end.

  formats_e2e_test.py --agent A --fixtures DIR --work DIR [--npm DIR] CASE

CASE har:    every raw fixture converted with --input validates against the
             HAR 1.2 schema (npm's har-validator, installed into --npm; the
             test skips, 77, when npm cannot install it) and holds exactly the
             expected exchanges and body bytes.
CASE pcapng: tshark reads every converted capture without an error (checksums
             verified), decodes the expected HTTP requests, and its TCP and UDP
             payloads are the recorded bytes, decoded here independently.
CASE windows: the Windows build of the agent (--windows-agent, under Wine)
             converts the fixtures to the same bytes as the native one.
CASE importers: the "bodies" fixture's HAR replayed by Playwright's
             routeFromHAR in Debian's chromium (the binary upload must match
             byte for byte, the gzip answer come back decoded) and converted
             by har-to-k6 (its group is the process); skips, 77, without
             chromium or npm.
CASE live:   the same lines sent to a listening agent, one connection each,
             give the same HAR and pcapng files as --input, and the same raw
             lines and JSON records (but for the peer) in the order streams end; SIGINT ends a HAR recording and writes the file.
CASE promptly: live HAR and pcapng hold an exchange a few seconds after its
             last element, while the agent runs and nothing more comes (on
             connections of their own, on a streamed connection left open,
             beside a connection that keeps the agent busy); a feed paced over
             seconds, neighbours swapped, gives the same files as --input.
"""
import argparse
import base64
import concurrent.futures
import glob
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from element_values import unescape  # noqa: E402

SKIP = 77
failures = []


def check(ok, what, *details):
    if not ok:
        failures.append(what + "".join("\n    " + repr(d)[:2000] for d in details))


# --- an independent reading of raw element lines -----------------------------

ATTRIBUTE = re.compile(r' ([a-z0-9_]+?)_(I4|U4|I8|AS|UN)="([^"]*)"')


def elements(path):
    for line in open(path, "rb").read().decode("ascii").splitlines():
        tag = line[1:].split(" ", 1)[0].split("/", 1)[0]
        attrs = []
        for name, kind, value in ATTRIBUTE.findall(line):
            attrs.append((name, int(value, 16) if kind in ("I4", "U4", "I8") else unescape(value)))
        yield tag, attrs


def recorded_streams(path):
    """(client bytes, server bytes) per socket lifetime (and per plaintext
    stream), and datagram payloads."""
    streams, accepted, datagrams, dgram_sockets = {}, set(), [], set()
    lifetime = {}
    # Older recordings name the pid only where a handle opens.
    with_pids = any(tag == "send" and "pid" in dict(attrs) for tag, attrs in elements(path))
    for tag, attrs in elements(path):
        a = dict(attrs)
        if "socket" not in a:
            continue
        sock = (a.get("pid") if with_pids else None, a["socket"])
        if tag in ("connect", "accept"):
            lifetime[sock] = lifetime.get(sock, 0) + 1
        key = sock + (lifetime.get(sock, 0),)
        if tag == "accept":
            accepted.add(key)
        if tag == "connect" and a.get("type") == 2:
            dgram_sockets.add(key)
        if tag in ("tlssend", "tlsreceive"):
            key += ("plaintext",)
            tag = tag[3:]
        if tag not in ("send", "receive"):
            continue
        data = b"".join(v for n, v in attrs if n == "data")
        if "ip" in a or key in dgram_sockets:
            datagrams.append(data)
            continue
        sent, received = streams.setdefault(key, [b"", b""])
        streams[key] = [sent + data, received] if tag == "send" else [sent, received + data]
    pairs = []
    for key, (sent, received) in streams.items():
        pairs.append((received, sent) if key[:3] in accepted else (sent, received))
    return sorted(pairs), sorted(datagrams)


# --- helpers ------------------------------------------------------------------

def convert(agent, raw, fmt, out):
    run = subprocess.run([agent, "--input", raw, "--format", fmt, "--output", out],
                         capture_output=True, timeout=60)
    check(run.returncode == 0 and run.stderr == b"", f"{raw} to {fmt}: clean run",
          run.returncode, run.stderr)
    with open(out, "rb") as f:
        return f.read()


def fixtures(directory):
    found = sorted(glob.glob(os.path.join(directory, "*.raw")))
    if not found:
        sys.exit(f"no fixtures in {directory}")
    return found


def har_validator(npm_dir):
    """Path of an installed har-validator; None if npm cannot install it."""
    modules = npm_modules(npm_dir)
    return modules["har-validator"] if modules else None


VALIDATE = """
const validator = require(process.argv[1]);
const har = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
validator.har(har).then(() => console.log('valid'))
  .catch(e => { console.log(JSON.stringify(e.errors || e.message)); process.exit(1); });
"""


# The npm packages the cases use, installed together: npm --no-save drops
# what an earlier install put there.
NPM_PACKAGES = {"har-validator": "5.1.5", "playwright-core": "1.66.0", "har-to-k6": "0.14.16"}


def npm_modules(npm_dir):
    """{name: path} of the installed npm packages, installing them once; None
    if npm cannot."""
    modules = {p: os.path.join(npm_dir, "node_modules", p) for p in NPM_PACKAGES}
    if all(os.path.isdir(m) for m in modules.values()):
        return modules
    if not shutil.which("npm") or not shutil.which("node"):
        return None
    os.makedirs(npm_dir, exist_ok=True)
    try:
        run = subprocess.run(["npm", "install", "--prefix", npm_dir, "--no-audit", "--no-fund",
                              "--no-save"] + [f"{p}@{v}" for p, v in NPM_PACKAGES.items()],
                             capture_output=True, timeout=240)
    except subprocess.TimeoutExpired:
        return None
    ok = run.returncode == 0 and all(os.path.isdir(m) for m in modules.values())
    return modules if ok else None


REPLAY = """
const { chromium } = require(process.argv[1]);
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
  const context = await browser.newContext();
  await context.routeFromHAR(process.argv[2], { notFound: 'abort' });
  const page = await context.newPage();
  await page.goto('http://bodies.test/');
  const post = body => page.evaluate(async body => {
    try {
      const r = await fetch('/upload', { method: 'POST', body: new Uint8Array(body),
                                         headers: { 'Content-Type': 'text/plain' } });
      return { status: r.status, text: await r.text() };
    } catch (e) { return { error: String(e) }; }
  }, body);
  const upload = Array.from({ length: 512 }, (_, i) => (i * 13 + 1) & 255);
  const out = { page: await page.content(), upload: await post(upload),
                other: await post(upload.slice(1)) };
  console.log(JSON.stringify(out));
  await browser.close();
})();
"""


def case_importers(args):
    if not os.path.exists("/usr/bin/chromium"):
        print("skipped: Debian's chromium is not installed")
        return SKIP
    modules = npm_modules(args.npm)
    if modules is None:
        print("skipped: npm could not install playwright-core and har-to-k6 (offline?)")
        return SKIP
    playwright, k6 = modules["playwright-core"], modules["har-to-k6"]
    raw = os.path.join(args.fixtures, "bodies.raw")
    har = os.path.join(args.work, "bodies.har")
    convert(args.agent, raw, "har", har)
    run = subprocess.run(["node", "-e", REPLAY, playwright, har], capture_output=True,
                         timeout=120)
    check(run.returncode == 0, "Playwright runs", run.stderr)
    got = json.loads(run.stdout or b"{}")
    check("upload page" in got.get("page", ""), "Playwright: the page from the HAR", got)
    check(got.get("upload") == {"status": 200, "text": "hello hello hello\n"},
          "Playwright: the binary upload matches, the gzip answer comes decoded", got)
    check("error" in got.get("other", {}), "Playwright: another body matches no entry", got)
    script = os.path.join(args.work, "bodies.k6.js")
    run = subprocess.run(["node", os.path.join(k6, "bin", "har-to-k6.js"), har, "-o", script],
                         capture_output=True, timeout=120)
    check(run.returncode == 0, "har-to-k6 runs", run.stdout, run.stderr)
    text = open(script).read() if os.path.exists(script) else ""
    check("group('process 3001 - uploader.exe'" in text and
          "http.post(\n      'http://bodies.test/upload'" in text,
          "har-to-k6: a group per process, the requests", text[:2000])
    return 0


def body_of(obj):
    if obj is None or "text" not in obj:
        return b""
    if obj.get("encoding") == "base64":
        return base64.b64decode(obj["text"])
    return obj["text"].encode("utf-8")


# --- cases --------------------------------------------------------------------

def case_har(args):
    validator = har_validator(args.npm)
    if validator is None:
        print("skipped: npm could not install har-validator (offline?)")
        return SKIP
    for raw in fixtures(args.fixtures):
        name = os.path.basename(raw)[:-4]
        out = os.path.join(args.work, name + ".har")
        har = json.loads(convert(args.agent, raw, "har", out))
        run = subprocess.run(["node", "-e", VALIDATE, validator, out], capture_output=True,
                             timeout=60)
        check(run.returncode == 0, f"{name}: valid HAR 1.2", run.stdout, run.stderr)
        # Browsers' importers iterate the pages and need each entry's page.
        pages = {p["id"] for p in har["log"].get("pages", [])}
        check("pages" in har["log"] and all(e["pageref"] in pages
                                            for e in har["log"]["entries"] if "pageref" in e),
              f"{name}: pages for the importers", har["log"].get("pages"))
        expect = json.load(open(raw[:-4] + ".expect.json"))
        entries = har["log"]["entries"]
        check(len(entries) == len(expect["entries"]), f"{name}: entry count",
              [e["request"]["url"] for e in entries])
        for got, want in zip(entries, expect["entries"]):
            check(got["request"]["method"] == want["method"] and
                  got["request"]["url"] == want["url"] and
                  got["response"]["status"] == want["status"],
                  f"{name}: request and status", got["request"]["url"], want)
            check(body_of(got["request"].get("postData")) == base64.b64decode(want["request"]),
                  f"{name}: request body bytes of {want['url']}")
            check(body_of(got["response"]["content"]) == base64.b64decode(want["response"]),
                  f"{name}: response body bytes of {want['url']}")
        check(expect["comment"] in har["log"].get("comment", ""), f"{name}: the log's comment",
              har["log"].get("comment"), expect["comment"])
    return 0


def tshark(*args):
    run = subprocess.run(["tshark", "-n", *args], capture_output=True, timeout=120)
    check(run.returncode == 0, "tshark runs", args, run.stderr)
    return run.stdout.decode()


def check_capture(name, capture, raw, want_requests):
    """tshark's view of a capture against the raw recording it came from."""
    checks = ["-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
              "-o", "udp.check_checksum:TRUE"]
    errors = tshark("-r", capture, *checks, "-q", "-z", "expert,error")
    check("Errors" not in errors and "Malformed" not in errors, f"{name}: no expert errors", errors)
    # As the README tells: where another protocol's heuristics claim a
    # stream, Decode As names the server ports HTTP.
    tls = {dict(attrs).get("socket") for tag, attrs in elements(raw) if tag.startswith("tls")}
    ports = {a["port"] for tag, attrs in elements(raw) for a in [dict(attrs)]
             if tag == "connect" and "port" in a and a.get("type", 1) == 1
             and a["socket"] not in tls}
    decode = [arg for p in sorted(ports) for arg in ("-d", f"tcp.port=={p},http")]
    rows = tshark("-r", capture, *decode, "-Y", "http.request", "-T", "fields",
                  "-e", "http.request.method", "-e", "http.request.uri").split("\n")
    requests = []
    for row in filter(None, rows):  # pipelined requests share a frame
        methods, uris = row.split("\t")
        requests += [list(pair) for pair in zip(methods.split(","), uris.split(","))]
    check(requests == want_requests, f"{name}: tshark decodes the HTTP requests", requests,
          want_requests)
    # Payload per stream and direction, the direction of the first packet first.
    rows = tshark("-r", capture, "-Y", "tcp.len > 0 or tcp.flags.syn == 1", "-T", "fields",
                  "-e", "tcp.stream", "-e", "tcp.srcport", "-e", "tcp.flags.syn",
                  "-e", "tcp.flags.ack", "-e", "tcp.payload", "-o", "tcp.desegment_tcp_streams:FALSE")
    streams = {}
    for row in rows.splitlines():
        stream, port, syn, ack, payload = row.split("\t")
        entry = streams.setdefault(stream, {"client": None, "bytes": {}})
        if syn == "1" and ack == "0":
            entry["client"] = port
        entry["bytes"][port] = entry["bytes"].get(port, b"") + bytes.fromhex(payload)
    got = []
    for entry in streams.values():
        ports = list(entry["bytes"])
        client = entry["client"] or ports[0]
        server_bytes = b"".join(v for p, v in entry["bytes"].items() if p != client)
        got.append((entry["bytes"].get(client, b""), server_bytes))
    want_streams, want_datagrams = recorded_streams(raw)
    check(sorted(got) == want_streams, f"{name}: TCP payloads are the recorded bytes",
          sorted(got), want_streams)
    udp = tshark("-r", capture, "-Y", "udp", "-T", "fields", "-e", "udp.payload").split()
    check(sorted(bytes.fromhex(u) for u in udp) == want_datagrams,
          f"{name}: UDP payloads are the recorded datagrams", udp)


def check_current(capture):
    """Closes, resets, a connected datagram socket, IPv6 and TLS plaintext
    as tshark sees them in today's fixture."""
    rows = tshark("-r", capture, "-T", "fields", "-E", "separator=|", "-e", "ip.src", "-e",
                  "ipv6.src", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "udp.srcport",
                  "-e", "udp.dstport", "-e", "tcp.flags.syn", "-e", "tcp.flags.fin", "-e",
                  "tcp.flags.reset", "-e", "frame.comment").splitlines()
    def packets(**want):
        names = ["ip", "ip6", "sport", "dport", "usport", "udport", "syn", "fin", "rst", "comment"]
        out = []
        for row in rows:
            fields = dict(zip(names, row.split("|", len(names) - 1)))
            if all(fields.get(k) in (v if isinstance(v, tuple) else (v,)) for k, v in want.items()):
                out.append(fields)
        return out
    yes = ("1", "True")
    check(len(packets(sport="8090", dport="50001", fin=yes)) == 1,
          "current: the peer's FIN comes from the server", rows)
    check(len(packets(sport="8090", dport="50002", rst=yes)) == 1 and
          not packets(sport="50002", rst=yes) and not packets(dport="50002", fin=yes),
          "current: the reset comes from the server, no FIN after it", rows)
    check(len(packets(usport="50003", udport="5300")) == 1 and
          not packets(sport="50003") and not packets(dport="50003"),
          "current: a connected datagram socket stays UDP", rows)
    check(len(packets(ip6="::1", sport="50004", dport="8091", syn=yes)) == 1,
          "current: IPv6 with the socket's own port", rows)
    check(any("pid 2002 (second.exe)" in p["comment"] for p in packets(sport="50002")),
          "current: a comment names the process", rows)
    check(any("plaintext of connection 5" in p["comment"] for p in packets(sport="50005",
                                                                           dport="80")),
          "current: the plaintext flow says whose it is", rows)
    requests = tshark("-r", capture, "-Y", "http.request and tcp.dstport == 80", "-T", "fields",
                      "-e", "http.request.uri", "-e", "http.file_data").split()
    check(requests[:1] == ["/secret"], "current: Wireshark reads the plaintext as HTTP", requests)


def case_pcapng(args):
    if not shutil.which("tshark"):
        print("skipped: tshark is not installed")
        return SKIP
    def one(raw):
        name = os.path.basename(raw)[:-4]
        out = os.path.join(args.work, name + ".pcapng")
        convert(args.agent, raw, "pcapng", out)
        expect = json.load(open(raw[:-4] + ".expect.json"))
        want = [[e["method"], "/" + e["url"].split("/", 3)[3]] for e in expect["entries"]]
        check_capture(name, out, raw, want)
        if name == "current":
            check_current(out)

    # tshark starts slowly: a few fixtures at a time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        list(pool.map(one, fixtures(args.fixtures)))
    return 0


class LiveAgent:
    def __init__(self, *options):
        self.proc = subprocess.Popen([args.agent, "--port", "0", *options], stderr=subprocess.PIPE)
        first = self.proc.stderr.readline().decode()
        if not first.startswith("listening on 127.0.0.1:"):
            sys.exit(f"agent did not start: {first!r}")
        self.port = int(first.strip().rsplit(":", 1)[1])

    def send(self, line):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(line)

    def wait_for_complaint(self):
        return self.proc.stderr.readline().decode()

    def finish(self):
        rest = self.proc.stderr.read().decode()
        return self.proc.wait(timeout=60), rest


def case_live(args):
    for raw in fixtures(args.fixtures):
        name = os.path.basename(raw)[:-4]
        lines = open(raw, "rb").read().splitlines(keepends=True)
        for fmt in ("har", "pcapng", "raw", "json"):
            offline = convert(args.agent, raw, fmt, os.path.join(args.work, f"{name}.in.{fmt}"))
            live_path = os.path.join(args.work, f"{name}.live.{fmt}")
            agent = LiveAgent("--format", fmt, "--count", str(len(lines)), "--output", live_path)
            for line in lines:
                agent.send(line)
            status, err = agent.finish()
            check(status == 0 and err == "", f"{name} live {fmt}: clean run", status, err)
            live = open(live_path, "rb").read()
            # Element by element, the agent writes in the order streams end.
            if fmt == "json":
                def strip(text):
                    records = [json.loads(l) for l in text.splitlines()]
                    for r in records:
                        r.pop("peer", None)
                    return sorted(json.dumps(r) for r in records)
                check(strip(live) == strip(offline), f"{name}: JSON live and converted agree")
            elif fmt == "raw":
                check(sorted(live.splitlines()) == sorted(offline.splitlines()),
                      f"{name}: raw live and converted hold the same lines")
            else:
                check(live == offline, f"{name}: {fmt} live and converted are the same bytes")

    # SIGINT: everything the agent took is in the file it writes on its way out.
    raw = fixtures(args.fixtures)[0]
    lines = open(raw, "rb").read().splitlines(keepends=True)
    out = os.path.join(args.work, "signal.har")
    agent = LiveAgent("--format", "har", "--output", out)
    for line in lines:
        agent.send(line)
    agent.send(b"<bogus/>\n")  # served after the good ones: its complaint marks them taken
    complaint = agent.wait_for_complaint()
    check("malformed element" in complaint, "signal: the bad element is reported", complaint)
    agent.proc.send_signal(signal.SIGINT)
    status, err = agent.finish()
    check(status == 0, "signal: SIGINT ends the agent with 0", status, err)
    offline = convert(args.agent, raw, "har", os.path.join(args.work, "signal.in.har"))
    check(open(out, "rb").read() == offline, "signal: the HAR is written whole")

    # A bad line of a saved recording: named by its number, skipped.
    bad = os.path.join(args.work, "bad.raw")
    with open(bad, "wb") as f:
        f.write(lines[0] + b"<send ticket_I4=\"01\"/>\n" + b"".join(lines[1:]) + b"<close")
    run = subprocess.run([args.agent, "--input", bad, "--format", "raw"], capture_output=True,
                         timeout=60)
    err = run.stderr.decode()
    check(run.returncode == 0 and run.stdout == b"".join(lines), "bad lines: the good ones pass",
          run.returncode, run.stdout)
    check(f"recording-agent: {bad}:2: malformed element: number with a leading zero" in err and
          f"{bad}:{len(lines) + 2}: malformed element: element cut short" in err,
          "bad lines: reported with their numbers", err)
    return 0


def wait_for_bytes(path, wanted, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if wanted in f.read():
                return True
        time.sleep(0.02)
    return False


class Busy:
    """A streamed connection that sends elements the outputs ignore (closes of
    a handle that carried nothing) as fast as it can, so that the agent
    always has something to read."""

    def __init__(self, port):
        lines = [f'<close timestamp_I8="{0x1176592f000 + i:x}" ticket_I4="{i + 1:x}" '
                 f'socket_U4="999" pid_I4="63"/>\n' for i in range(20000)]
        self.block = "".join(lines).encode()
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        try:
            while not self.stop.is_set():
                self.sock.sendall(self.block)
        except OSError:
            pass

    def end(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def case_promptly(args):
    raw = os.path.join(args.fixtures, "keep_alive.raw")
    lines = open(raw, "rb").read().splitlines(keepends=True)
    # Up to the answer of the first exchange (framed by its length): then nothing.
    first = lines[:next(i for i, l in enumerate(lines) if b"first answer" in l) + 1]
    part = os.path.join(args.work, "first.raw")
    with open(part, "wb") as f:
        f.write(b"".join(first))
    for fmt in ("har", "pcapng"):
        offline = convert(args.agent, part, fmt, os.path.join(args.work, f"first.in.{fmt}"))
        for form in ("connections of their own", "a streamed connection", "a busy agent"):
            out = os.path.join(args.work, f"first.{form.split()[-1]}.{fmt}")
            agent = LiveAgent("--format", fmt, "--output", out)
            streamed = busy = None
            if form == "a streamed connection":
                streamed = socket.create_connection(("127.0.0.1", agent.port))
                streamed.sendall(b"".join(first))
            else:
                for line in first:
                    agent.send(line)
            if form == "a busy agent":
                busy = Busy(agent.port)
            seen = wait_for_bytes(out, b"first answer", 15)
            running = agent.proc.poll() is None
            check(seen and running, f"{fmt}, {form}: the exchange is in the file while the agent runs",
                  seen, running)
            if busy:
                busy.end()
            if streamed:
                streamed.close()
            agent.proc.send_signal(signal.SIGINT)
            status, err = agent.finish()
            # A slow machine may still be reading the busy connection when the
            # stop's grace runs out: that drop is reported, and is no fault.
            check(status == 0 and (busy or err == ""), f"{fmt}, {form}: clean run", status, err)
            if not busy:
                check(open(out, "rb").read() == offline,
                      f"{fmt}, {form}: the same bytes as --input")

    # Paced over seconds, each neighbour pair swapped: held elements are let go
    # while the feed goes on, and the order is still the whole recording's.
    raw = os.path.join(args.fixtures, "current.raw")
    lines = open(raw, "rb").read().splitlines(keepends=True)
    for i in range(0, len(lines) - 1, 2):
        lines[i], lines[i + 1] = lines[i + 1], lines[i]
    swapped = os.path.join(args.work, "swapped.raw")
    with open(swapped, "wb") as f:
        f.write(b"".join(lines))
    for fmt in ("har", "pcapng"):
        offline = convert(args.agent, swapped, fmt, os.path.join(args.work, f"swapped.in.{fmt}"))
        out = os.path.join(args.work, f"swapped.live.{fmt}")
        agent = LiveAgent("--format", fmt, "--count", str(len(lines)), "--output", out)
        early = False  # the first connection's answer, before the last pair is sent
        # A pair in one write: however slow the machine, they arrive together.
        with socket.create_connection(("127.0.0.1", agent.port)) as streamed:
            for i in range(0, len(lines), 2):
                with open(out, "rb") as f:
                    early = early or b"until the peer closes" in f.read()
                streamed.sendall(b"".join(lines[i:i + 2]))
                time.sleep(0.15)
        check(early, f"swapped {fmt}: written while the feed goes on")
        status, err = agent.finish()
        check(status == 0 and err == "", f"swapped {fmt}: clean run", status, err)
        check(open(out, "rb").read() == offline, f"swapped {fmt}: the same bytes as --input")
    return 0


def case_windows(args):
    if not args.windows_agent or not os.path.exists(args.windows_agent):
        print(f"skipped: {args.windows_agent} is not built")
        return SKIP
    # All fixtures as one recording of several processes: one Wine start per
    # format. But for the one with a gzip body: the Windows agent decodes
    # none, and says so.
    raw = os.path.join(args.work, "all.raw")
    with open(raw, "wb") as f:
        for part in fixtures(args.fixtures):
            if not part.endswith("bodies.raw"):
                f.write(open(part, "rb").read())
    out = os.path.join(args.work, "bodies.win.har")
    run = subprocess.run([os.environ["ORV_WINE_RUN"], args.windows_agent, "--input",
                          "Z:" + os.path.join(args.fixtures, "bodies.raw"), "--format", "har",
                          "--output", "Z:" + out], capture_output=True, timeout=240)
    content = json.load(open(out))["log"]["entries"][1]["response"]["content"] \
        if run.returncode == 0 and os.path.exists(out) else {}
    check(len(body_of(content)) == 29 and "decodes no content codings" in content.get("comment", ""),
          "har: the Windows agent leaves a gzip body as transferred", content)
    for fmt in ("har", "pcapng", "json", "raw"):
        native = convert(args.agent, raw, fmt, os.path.join(args.work, f"all.native.{fmt}"))
        out = os.path.join(args.work, f"all.win.{fmt}")
        run = subprocess.run([os.environ["ORV_WINE_RUN"], args.windows_agent, "--input",
                              "Z:" + raw, "--format", fmt, "--output", "Z:" + out],
                             capture_output=True, timeout=240)
        check(run.returncode == 0, f"{fmt}: the Windows agent converts", run.stderr)
        check(os.path.exists(out) and open(out, "rb").read() == native,
              f"{fmt}: Windows and native outputs are the same bytes")
    return 0


CASES = {"har": case_har, "pcapng": case_pcapng, "live": case_live, "promptly": case_promptly,
         "windows": case_windows, "importers": case_importers}

if __name__ == "__main__":  # other tests import the helpers above
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--npm")
    parser.add_argument("--windows-agent")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    result = CASES[args.case](args)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else result)
