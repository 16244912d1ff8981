"""One peer, or a few, try to keep the operators out of the console by
holding its connections; an operator on another address logs in meanwhile.

    python3 lockout_test.py BIN_DIR
"""
import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_server import ConsoleServer, FloodConnection, flood_connect  # noqa: E402

BIN_DIR = None
ATTACK_SECONDS = 40


class Holder(threading.Thread):
    """One connection from `source`, opened again as soon as it closes: silent,
    or asking /metrics every `every` seconds on a kept-alive connection."""

    def __init__(self, port, source, stop, every=None):
        super().__init__(daemon=True)
        self.port, self.source, self.stop, self.every = port, source, stop, every
        self.lives = []    # seconds each connection the server accepted lasted
        self.answers = 0

    def run(self):
        while not self.stop.is_set():
            try:
                s = flood_connect(self.source, self.port, 1)
            except OSError:
                time.sleep(0.05)
                continue
            opened, answered = time.time(), False
            try:
                while not self.stop.is_set():
                    if self.every:
                        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    end = time.time() + (self.every or 1)
                    while time.time() < end and not self.stop.is_set():
                        try:
                            data = s.recv(65536)
                        except socket.timeout:
                            continue
                        if not data:
                            raise ConnectionError("closed by the server")
                        if b"HTTP/1.1 200" in data:
                            self.answers += 1
                            answered = True
            except OSError:
                # Accepted and then closed: a connection refused at once
                # (over a limit) lives no time and is not counted.
                life = time.time() - opened
                if answered or life > 0.5:
                    self.lives.append(life)
                time.sleep(0.05)
            finally:
                s.close()


def log_in_and_read(port, source, user, password):
    """A log-in from `source` and a read with its session: the two statuses."""
    c = FloodConnection(port, source, timeout=15)
    try:
        c.request("POST", "/api/login", json.dumps({"user": user, "password": password}),
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            return r.status, 0
        cookie = r.getheader("Set-Cookie").split(";")[0]
        c.request("GET", "/api/status", headers={"Cookie": cookie, "X-Console-Token": json.loads(body)["token"]})
        r = c.getresponse()
        r.read()
        return 200, r.status
    except OSError as e:
        return str(e), 0
    finally:
        c.close()


class LockOut(unittest.TestCase):
    def attack(self, sources, per_source):
        """Holders from `sources` for ATTACK_SECONDS, half silent and half
        asking /metrics every 2 s, while 127.0.0.3 logs in every 3 s."""
        with ConsoleServer(BIN_DIR, allow="127.0.0.0/8") as s:
            stop = threading.Event()
            holders = [Holder(s.console_port, src, stop, every=2 if i % 2 else None)
                       for src in sources for i in range(per_source)]
            for h in holders:
                h.start()
            time.sleep(2)  # every holder has had its try
            results = []
            end = time.time() + ATTACK_SECONDS
            while time.time() < end:
                results.append(log_in_and_read(s.console_port, "127.0.0.3", s.user, s.password))
                time.sleep(3)
            stop.set()
            for h in holders:
                h.join(10)
            return results, holders

    def test_64_connections_from_one_peer(self):
        results, holders = self.attack(["127.0.0.2"], 64)
        self.assertEqual(results, [(200, 200)] * len(results))
        silent = [life for h in holders if not h.every for life in h.lives]
        asking = [life for h in holders if h.every for life in h.lives]
        # The server ended them: the silent ones at the head's deadline, the
        # ones asking without a session at their life's.
        self.assertTrue(silent, "a silent connection was closed by the server")
        self.assertLess(max(silent), 15)
        self.assertTrue(asking, "a connection asking /metrics without a session was closed by the server")
        self.assertLess(max(asking), 35)

    def test_many_peers_leave_room_for_a_new_one(self):
        results, _ = self.attack([f"127.0.1.{i}" for i in range(1, 11)], 8)
        self.assertEqual(results, [(200, 200)] * len(results))


if __name__ == "__main__":
    BIN_DIR = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
