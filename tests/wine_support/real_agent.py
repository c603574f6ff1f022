"""The real recording-agent in the Wine tests: started on a port of its own
choosing, and, writing JSON, read back as elements."""
import base64
import json
import os
import subprocess
import time


def start_agent(command, **popen):
    """Starts command (a recording-agent with --port 0) and returns
    (process, port) once it says where it listens; its stderr stays a pipe."""
    proc = subprocess.Popen(command, stderr=subprocess.PIPE, **popen)
    first = proc.stderr.readline().decode()
    if not first.startswith("listening on 127.0.0.1:"):
        raise SystemExit(f"agent did not start: {first!r}")
    return proc, int(first.strip().rsplit(":", 1)[1])


class RecordingAgent:
    """The recording-agent writing what it receives to output, in fmt."""

    def __init__(self, path, output, fmt="json"):
        self.output = output
        self.proc, self.port = start_agent([path, "--port", "0", "--format", fmt,
                                            "--output", output, "--idle-timeout", "200"])

    def stop(self, done, seconds=60):
        """Stops the agent once done() holds, or after seconds (bounded wait)."""
        for _ in range(int(seconds * 10)):
            if done():
                break
            time.sleep(0.1)
        self.proc.terminate()
        self.proc.wait(30)

    def text(self, encoding="latin-1"):
        """The output written so far."""
        if not os.path.exists(self.output):
            return ""
        with open(self.output, encoding=encoding, errors="replace") as f:
            return f.read()

    def elements(self, until_tag=None):
        """Every element, once one tagged until_tag is in, or (without
        until_tag) once the count has stood still for three seconds."""
        counts = []

        def done():
            found = self.read()
            if until_tag is not None:
                return any(e["tag"] == until_tag for e in found)
            counts.append(len(found))
            return len(counts) > 30 and len(set(counts[-31:])) == 1

        self.stop(done)
        return self.read()

    def read(self):
        """The elements written so far (JSON output)."""
        out = []
        for line in self.text("utf-8").splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass  # a line still being written
        return out


def attributes(element):
    """An element's attributes by name, "AS" values as the bytes they stand for."""
    values = {}
    for a in element["attributes"]:
        v = a["value"]
        values[a["name"]] = base64.b64decode(v) if a["type"] == "AS" else v
    return values
