#!/usr/bin/env python3
"""Full disk (see scripts/killtest.sh): the message store on a 1 MB tmpfs.
An upload that does not fit and a recording that fills the disk must fail
with a status, and what was stored before must stay intact."""
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak import Soak  # noqa: E402


def main():
    bindir, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    if os.geteuid() != 0:
        print("skip: mounting a small tmpfs needs root")
        return 0
    t = Soak(bindir, 0, outdir)
    t.prepare()
    store = os.path.join(t.dir, "store")
    os.makedirs(store)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", store]).returncode != 0:
        print("skip: a tmpfs cannot be mounted here")
        return 0
    failures = []
    try:
        # Recordings without a limit, so one fills the disk.
        ini = os.path.join(t.dir, "SimDriver.ini")
        with open(ini) as f:
            text = f.read().replace("RecordMaxBytes=1600", "RecordMaxBytes=0\r\nRecordMaxSeconds=600")
        with open(ini, "w", newline="") as f:
            f.write(text)
        t.start_server()
        small = os.urandom(100 * 1024)
        path = os.path.join(t.dir, "small.raw")
        with open(path, "wb") as f:
            f.write(small)
        rc, out = t.fsadmin("upload", "--raw", path)
        m = re.search(r"as message (\d+)", out)
        if rc != 0 or not m:
            failures.append("small upload failed: " + out)
        kept = int(m.group(1)) if m else None

        big = os.urandom(3 * 1024 * 1024)
        with open(path, "wb") as f:
            f.write(big)
        rc, out = t.fsadmin("upload", "--raw", path)
        print("upload of 3 MB onto a 1 MB disk: exit %d: %s" % (rc, out.strip().splitlines()[-1] if out.strip() else ""))
        if rc == 0:
            failures.append("3 MB upload onto a 1 MB disk reported success")

        out = t.kernclient("record", 1, wait=3000)
        print("recording until the disk is full: " + " | ".join(l for l in out.splitlines() if "<-" in l))
        if not re.search(r"Status=[1-9]", out):
            failures.append("recording onto a full disk reported no failure")
        t.kernclient("stoprec", 1, wait=500)

        # What was stored before is intact, and the server still answers.
        if kept is not None and not t.check_download(kept, small, t.dir):
            failures.append("message stored before the disk filled is damaged")
        t.server.send_signal(signal.SIGINT)
        t.server.wait(60)
        logs = ""
        for root, _, files in os.walk(os.path.join(t.dir, "Logs")):
            for n in files:
                with open(os.path.join(root, n), encoding="utf-8", errors="replace") as f:
                    logs += f.read()
        space = [l for l in logs.splitlines() if "space" in l.lower() or "места" in l]
        print("log lines naming the full disk: %d%s" % (len(space), (": " + space[0]) if space else ""))
    finally:
        if t.server.poll() is None:
            t.server.kill()
        subprocess.run(["umount", store])
    for f in failures:
        print("error: " + f)
    print("VERDICT: " + ("PASS" if not failures else "FAIL"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
