#!/usr/bin/env python3
"""Kill test of the message store (see scripts/killtest.sh): the server is
killed with SIGKILL at random moments while kernels record, the administrator
uploads and reserves identifiers; after every restart no identifier may have
been handed out twice. An upload appears in the store only whole and on the
disk, so one the administrator's tool confirmed must be stored exactly as
sent, whenever the kill came; a recording must be silence up to the limit."""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak import NODES, RECORD_BYTES, Soak  # noqa: E402


def stored_path(root, mid):
    d = f"{mid:010d}"
    return os.path.join(root, d[0], d[1:4], d[4:7], d[7:10] + ".fsf")


class KillTest(Soak):
    def __init__(self, bindir, out):
        super().__init__(bindir, 0, out)
        self.handed = {}        # id -> what handed it out
        self.uploads = {}       # id -> (bytes sent, when the administrator finished)
        self.recorded = set()
        self.killed_at = []
        self.twice = []

    def hand_out(self, mid, what):
        with self.lock:
            if mid in self.handed:
                self.twice.append((mid, self.handed[mid], what))
            self.handed[mid] = what

    def activity(self, rnd, stop):
        kind = rnd.choice(["record", "upload", "reserve"])
        try:
            if kind == "record":
                out = self.kernclient("record", rnd.choice(NODES), wait=300)
                for m in re.finditer(r"MsgID=(\d+)", out):
                    self.hand_out(int(m.group(1)), "record")
                    with self.lock:
                        self.recorded.add(int(m.group(1)))
                    break
            elif kind == "upload":
                data = os.urandom(rnd.randint(1, 512 * 1024))
                path = os.path.join(self.dir, f"up{threading.get_ident()}.raw")
                with open(path, "wb") as f:
                    f.write(data)
                rc, out = self.fsadmin("upload", "--raw", path)
                m = re.search(r"as message (\d+)", out)
                if rc == 0 and m:
                    mid = int(m.group(1))
                    self.hand_out(mid, "upload")
                    with self.lock:
                        self.uploads[mid] = (data, time.time())
            else:
                rc, out = self.fsadmin("reserve", "Owner=killtest")
                m = re.search(r"reserved message (\d+)", out)
                if rc == 0 and m:
                    self.hand_out(int(m.group(1)), "reserve")
        except subprocess.TimeoutExpired:
            pass

    def round(self, rnd):
        self.start_server()
        stop = threading.Event()

        def loop(seed):
            r = random.Random(seed)
            while not stop.is_set():
                self.activity(r, stop)

        threads = [threading.Thread(target=loop, args=(rnd.random(),)) for _ in range(3)]
        for t in threads:
            t.start()
        time.sleep(rnd.uniform(0.05, 1.5))
        self.server.send_signal(signal.SIGKILL)
        self.killed_at.append(time.time())
        self.server.wait()
        self.server_out.close()
        stop.set()
        for t in threads:
            t.join()

    def check_store(self):
        root = os.path.join(self.dir, "store")
        bad = []
        with self.lock:
            uploads = list(self.uploads.items())
            recorded = list(self.recorded)
        for mid, (data, _) in uploads:
            try:
                with open(stored_path(root, mid), "rb") as f:
                    got = f.read()
            except OSError:
                got = None
            if got != data:
                bad.append(mid)
        for mid in recorded:
            try:
                with open(stored_path(root, mid), "rb") as f:
                    got = f.read()
            except OSError:
                continue   # a recording the kill cut before its file
            if len(got) > RECORD_BYTES or got != b"\xd5" * len(got):
                bad.append(mid)
        return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("kills", type=int)
    ap.add_argument("outdir")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    t = KillTest(a.bindir, a.outdir)
    t.prepare()
    rnd = random.Random(a.seed)
    failed_starts = 0
    for i in range(a.kills):
        try:
            t.round(rnd)
        except SystemExit:
            failed_starts += 1
            break
    # A last start must succeed and serve what was stored.
    t.start_server()
    rc, _ = t.fsadmin("reserve", "Owner=killtest")
    t.server.send_signal(signal.SIGINT)
    t.server.wait(60)
    bad = t.check_store()
    print(f"kills: {a.kills}, identifiers handed out: {len(t.handed)}, uploads: {len(t.uploads)}, "
          f"recordings: {len(t.recorded)}")
    print(f"identifiers handed out twice: {len(t.twice)} {t.twice[:5]}")
    print(f"messages stored wrong: {len(bad)} {bad[:5]}")
    print(f"failed starts: {failed_starts}; reserve after the last start: {'OK' if rc == 0 else 'FAILED'}")
    ok = not t.twice and not bad and not failed_starts and rc == 0
    print("VERDICT: " + ("PASS" if ok else "FAIL"))
    if ok:
        shutil.rmtree(t.dir, ignore_errors=True)
    else:
        print(f"program folder kept: {t.dir}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
