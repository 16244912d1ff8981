#!/usr/bin/env python3
"""The web console against a plain copy of the same files.

    console_bench.py BIN_DIR [runs=3]

- listing 10,000 messages through GET /api/messages against listing and
  stat-ing the same files;
- a 10-minute message as WAV through GET /api/messages/ID/wav against
  reading the same file with a plain copy.
Prints each time (min/median/max of `runs`) and the ratio plain/console.
"""
import http.cookiejar
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
from console_server import ConsoleServer  # noqa: E402

MESSAGES = 10_000
LONG_ID = MESSAGES + 1
LONG_BYTES = 10 * 60 * 8000  # ten minutes of 8 kHz A-law


def store_file(store, mid):
    # The store's layout: a leaf folder per thousand identifiers.
    return os.path.join(store, "0", "000", f"{mid // 1000:03d}", f"{mid % 1000:03d}.fsf")


def fill(store):
    for mid in range(1, MESSAGES + 1):
        p = store_file(store, mid)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(b"\xd5" * 800)
    with open(store_file(store, LONG_ID), "wb") as f:
        f.write(b"\xd5" * LONG_BYTES)


def timed(fn, runs):
    fn()  # warm the page cache and the server
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return sorted(out)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with ConsoleServer(bin_dir) as s:
        store = os.path.join(s.folder, "store")
        fill(store)
        jar = http.cookiejar.CookieJar()
        web = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        login = urllib.request.Request(s.url + "/api/login", method="POST",
                                       data=json.dumps({"user": s.user, "password": s.password}).encode(),
                                       headers={"Content-Type": "application/json"})
        token = json.loads(web.open(login, timeout=30).read())["token"]
        # The session is the cookie and the token, on every call.
        web.addheaders = [("X-Console-Token", token)]

        def api_list():
            with web.open(f"{s.url}/api/messages?from=1&to={MESSAGES}&limit={MESSAGES}", timeout=120) as r:
                data = json.load(r)
            n = len(data if isinstance(data, list) else data.get("messages", []))
            assert n == MESSAGES, f"listed {n}"

        def plain_list():
            n = 0
            for dirpath, _, names in os.walk(store):
                for name in names:
                    if name.endswith(".fsf"):
                        os.stat(os.path.join(dirpath, name))
                        n += 1
            assert n >= MESSAGES

        cookie = "; ".join(f"{c.name}={c.value}" for c in jar)

        def api_wav():
            out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "-H",
                                  f"Cookie: {cookie}", "-H", f"X-Console-Token: {token}", f"{s.url}/api/messages/{LONG_ID}/wav"],
                                 capture_output=True, text=True, check=True).stdout
            assert LONG_BYTES < int(out) < LONG_BYTES + 100, out  # the data and a RIFF header

        def plain_copy():
            with open(store_file(store, LONG_ID), "rb") as f, open(os.devnull, "wb") as null:
                while chunk := f.read(1 << 16):
                    null.write(chunk)

        rows = [("listing 10,000 messages", timed(api_list, runs), timed(plain_list, runs)),
                ("a 10-minute message as WAV", timed(api_wav, runs), timed(plain_copy, runs))]
    for what, ours, plain in rows:
        ratios = sorted(p / o for o, p in zip(ours, plain))
        print(f"{what}: console {statistics.median(ours) * 1000:.1f} ms, plain {statistics.median(plain) * 1000:.1f} ms;"
              f" plain/console {ratios[0]:.3f}/{statistics.median(ratios):.3f}/{ratios[-1]:.3f}")


if __name__ == "__main__":
    main()
