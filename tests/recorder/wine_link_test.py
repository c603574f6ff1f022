#!/usr/bin/env python3
"""The Windows element-sender (the build of ORV_WINE_ARCH), under Wine, delivers a session through
AgentLink (table looked up in the real ws2_32.dll) to the native
recording-agent on 127.0.0.1; then, with nothing listening, every delivery
reports the connect failure and the caller's error value survives."""
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine_support"))
from real_agent import start_agent  # noqa: E402

agent_path, sender_path = sys.argv[1], sys.argv[2]
if not os.path.exists(sender_path):
    sys.exit(f"missing Windows test program {sender_path} (build the Windows trees first)")
wine = os.environ["ORV_WINE_RUN"]
failures = []

with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "recording.txt")
    agent, port = start_agent([agent_path, "--port", "0", "--count", "6", "--output", out,
                               "--idle-timeout", "120"])
    run = subprocess.run([wine, sender_path, "--address", "127.0.0.1", "--port", str(port),
                          "--check-errors"], capture_output=True, timeout=240)
    agent_err = agent.stderr.read().decode()
    agent.wait(timeout=150)
    if run.returncode != 0:
        failures.append(f"sender exit {run.returncode}: {run.stderr.decode(errors='replace')}")
    with open(out, "rb") as f:
        received = f.read()
    sent = run.stdout
    if received != sent:
        failures.append(f"agent received\n{received!r}\nbut the sender sent\n{sent!r}")
    if not received.startswith(b"<process ") or received.count(b"<process ") != 1:
        failures.append("the process element is not first and once")
    if agent_err:
        failures.append(f"agent complained: {agent_err}")

# Nothing listening: a bound port that never listens stays ours and refuses.
dead = socket.socket()
dead.bind(("127.0.0.1", 0))
port = str(dead.getsockname()[1])
run = subprocess.run([wine, sender_path, "--address", "127.0.0.1", "--port", port,
                      "--check-errors"], capture_output=True, timeout=240)
dead.close()
err = run.stderr.decode(errors="replace")
message = ("Orvane Quillon Loadmark Socket Extension Recorder (Launcher):\n"
           "\tconnect() returned SOCKET_ERROR, WSAGetLastError=10061: ")
if run.returncode != 0:
    failures.append(f"error values not preserved on failure (exit {run.returncode}): {err}")
if err.replace("\r\n", "\n").count(message) != 6:
    failures.append(f"expected 6 connect reports (pending + 5 elements), got:\n{err}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
