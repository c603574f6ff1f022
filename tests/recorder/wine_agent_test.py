#!/usr/bin/env python3
"""The Windows recording-agent (the build of ORV_WINE_ARCH) under Wine: with
idle, drip-feeding, oversized and half-closed peers holding more connections
than it has slots, every good element is written and every bad peer reported;
and an output pipe that nobody reads for longer than the idle timeout loses
nothing."""
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from real_agent import start_agent  # noqa: E402

agent_path = sys.argv[1]
if not os.path.exists(agent_path):
    sys.exit(f"missing Windows program {agent_path} (build the Windows trees first)")
wine = os.environ["ORV_WINE_RUN"]
failures = []


def start(args):
    return start_agent([wine, agent_path, "--port", "0"] + args, stdout=subprocess.PIPE)


def peer(s):
    host, port = s.getsockname()
    return f"{host}:{port}"


def send_element(port, data):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)


def good(i, size=4):
    return b'<send ticket_I4="%x" data_AS="' % i + b"g" * size + b'"/>\n'


# Hostile peers beside good ones; fewer slots than hostile connections.
agent, port = start(["--count", "20", "--max-connections", "8", "--max-element", "4096"])
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(30)]
drips = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
oversized = socket.create_connection(("127.0.0.1", port))
half = socket.create_connection(("127.0.0.1", port))
named = {"oversized": peer(oversized), "half": peer(half)}
stop = threading.Event()


def drip():
    while not stop.wait(0.2):
        for s in drips:
            try:
                s.send(b"<")
            except OSError:
                pass


def flood():
    try:
        oversized.sendall(b'<send data_AS="' + b"o" * 10000)
    except OSError:
        pass


threading.Thread(target=drip, daemon=True).start()
threading.Thread(target=flood, daemon=True).start()
half.sendall(b'<send data_AS="half')
half.shutdown(socket.SHUT_WR)
expected = b"".join(good(i) for i in range(20))
started = time.monotonic()
for i in range(20):
    send_element(port, good(i))
got = b""
while len(got) < len(expected) and time.monotonic() - started < 60:
    chunk = agent.stdout.read1(65536)
    if not chunk:
        break
    got += chunk
took = time.monotonic() - started
stop.set()
for s in idle + drips + [oversized, half]:
    s.close()
out, err = agent.communicate(timeout=120)
got += out
err = err.decode(errors="replace")
if sorted(got.splitlines()) != sorted(expected.splitlines()):
    failures.append(f"good elements: expected\n{expected!r}\ngot\n{got!r}")
if agent.returncode != 0:
    failures.append(f"agent exit {agent.returncode}: {err}")
# One line per address a second: a peer not named is counted among those not shown.
for who, what in [(named["oversized"], "malformed element: element over 4096 bytes"),
                  (named["half"], "malformed element: element cut short")]:
    if f"{who}: {what}" not in err and "more messages within a second, not shown" not in err:
        failures.append(f"{who} not reported with {what!r}:\n{err}")
print(f"20 good elements beside 36 hostile peers and 8 slots: written within {took:.1f} s")

# The output pipe blocked three times the idle timeout while elements arrive.
agent, port = start(["--idle-timeout", "1"])
expected = b"".join(good(i, 4000) for i in range(30))
for i in range(30):
    send_element(port, good(i, 4000))
time.sleep(3)
out, err = agent.communicate(timeout=120)
if out != expected:
    failures.append(f"blocked output: {len(out)} bytes written of {len(expected)}")
if agent.returncode != 0 or err:
    failures.append(f"blocked output: exit {agent.returncode}: {err.decode(errors='replace')}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
