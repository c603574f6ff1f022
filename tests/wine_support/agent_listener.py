"""The Wine tests' stand-in for the recording agent: a listener on 127.0.0.1
that keeps the bytes of every connection, in the order the connections were
accepted (the order of delivery), each read by a thread of its own."""
import select
import socket
import threading
import time

# What is kept of a connection that ended in an error: a delivery thread
# killed at process exit leaves a reset connection (its element is sent again
# by the exit).
RESET = b"<reset>"


class AgentListener:
    """Accepts connections on 127.0.0.1 and keeps each one's bytes."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(512)
        self.port = self.server.getsockname()[1]
        self.connections = []  # (order of acceptance, bytes)
        self.accepted = 0
        self.lock = threading.Lock()
        self.stopped = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._read, args=(conn, self.accepted), daemon=True).start()

    def _read(self, conn, order):
        chunks = []
        conn.settimeout(30)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                chunks.append(data)
        except OSError:
            chunks = [RESET]
        conn.close()
        with self.lock:
            self.connections.append((order, b"".join(chunks)))

    def stop(self, expected_count=None):
        """Every connection's bytes, in the order they were accepted.

        Call once the program has ended: every connection it made has been
        accepted or waits in the backlog. Stops once the backlog is empty and
        every accepted connection has been read, twice in a row (the accept
        thread may be between accept() and counting it), and at least
        expected_count whole connections (not RESET, not empty) are in; or
        after two minutes."""
        settled = None
        for _ in range(1200):
            ready, _, _ = select.select([self.server], [], [], 0)
            with self.lock:
                whole = [c for _, c in self.connections if c not in (b"", RESET)]
                state = (self.accepted, len(self.connections))
                done = (not ready and self.accepted == len(self.connections) and
                        (expected_count is None or len(whole) >= expected_count))
            if done and settled == state:
                break
            settled = state if done else None
            time.sleep(0.1)
        self.stopped = True
        self.server.close()
        with self.lock:
            return [data for _, data in sorted(self.connections, key=lambda c: c[0])]


def closed_port():
    """A port on 127.0.0.1 where nothing listens (bound, then released)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
