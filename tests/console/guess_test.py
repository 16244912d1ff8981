"""Password guesses against the console, measured over a fixed time: many
connections from one address and a new address for every guess, at once,
while an operator who logged in before logs in again.

    python3 guess_test.py BIN_DIR
"""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_server import ConsoleServer, FloodConnection  # noqa: E402

BIN_DIR = None
SECONDS = 20
# The waits after each failure of one name, 0.25 s doubling: within 20 s at
# most 7 checks can start (0, 0.25, 0.75, 1.75, 3.75, 7.75, 15.75 s).
MOST_CHECKS = 7


def log_in(port, source, user, password, conn=None):
    c = conn or FloodConnection(port, source)
    try:
        c.request("POST", "/api/login", json.dumps({"user": user, "password": password}),
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status
    except OSError:
        if conn:
            raise
        return 0
    finally:
        if not conn:
            c.close()


class Guesses(unittest.TestCase):
    def test_guesses_from_everywhere_are_bounded_and_the_operator_gets_in(self):
        with ConsoleServer(BIN_DIR, allow="127.0.0.0/8") as s:
            port = s.console_port
            # The operator has logged in from here before.
            self.assertEqual(log_in(port, "127.0.0.5", s.user, s.password), 200)

            stop = threading.Event()
            lock = threading.Lock()
            answers = {}

            def count(status):
                with lock:
                    answers[status] = answers.get(status, 0) + 1

            def one_address():
                c = FloodConnection(port)
                while not stop.is_set():
                    try:
                        count(log_in(port, None, s.user, "guess", conn=c))
                    except OSError:
                        c.close()
                        c = FloodConnection(port)
                        time.sleep(0.05)
                c.close()

            next_source = iter(range(1, 1 << 16))

            def rotating():
                while not stop.is_set():
                    with lock:
                        n = next(next_source)
                    count(log_in(port, f"127.2.{n >> 8}.{n & 255}", s.user, "guess"))

            threads = [threading.Thread(target=one_address, daemon=True) for _ in range(32)]
            threads += [threading.Thread(target=rotating, daemon=True) for _ in range(16)]
            begun = time.time()
            for t in threads:
                t.start()
            operator = []
            while time.time() - begun < SECONDS:
                time.sleep(3)
                at = time.time()
                operator.append((log_in(port, "127.0.0.5", s.user, s.password), round(time.time() - at, 2)))
            stop.set()
            for t in threads:
                t.join(40)
            print(f"in {SECONDS} s: answers {answers}, the operator's log-ins {operator}", file=sys.stderr)

            checked = answers.get(401, 0)
            self.assertGreater(answers.get(429, 0), 0, "guesses refused unchecked")
            self.assertGreater(checked, 0)
            self.assertLessEqual(checked, MOST_CHECKS + 1)  # one may be under way as the time ends
            self.assertEqual([status for status, _ in operator], [200] * len(operator), operator)


if __name__ == "__main__":
    BIN_DIR = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
