#!/usr/bin/env python3
"""Soak run of the server (see scripts/soak.sh): churning kernels, an
administrator uploading and downloading, the mail, HTTP and ICQ gateways with
real peers, a hostile peer on each point; samples the server's memory,
descriptors and threads; verdict at the end."""
import argparse
import csv
import io
import math
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_gateways  # noqa: E402

NODES = list(range(1, 9))
RECORDED = b""   # marker: recorded silence, any length up to the limit
RECORD_BYTES = 1600

# The verdict judges the last two thirds of the run: the least-squares slope
# of each figure per minute, which sees a steady leak that a comparison of
# two means with a tolerance lets through; descriptors and threads must also
# end near where they were.
RSS_SLOPE_KB_PER_MIN = 10.0
FD_TOLERANCE = 16        # the hostile peers keep up to 10 + 4 idle connections
THREAD_TOLERANCE = 4


class Soak:
    def __init__(self, bindir, minutes, out, gateways=None):
        self.bin = bindir
        self.gw = gateways
        self.seconds = minutes * 60
        self.out = out
        self.dir = tempfile.mkdtemp(prefix="fssoak.")
        self.reserved = []
        self.kern, self.control, self.data = soak_gateways.free_ports(3, self.reserved)
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.expected = {}          # id -> bytes expected on download (None: length only)
        self.lengths = {}           # id -> length for WAV uploads
        self.errors = []
        self.counts = {k: 0 for k in ("play", "record", "stop", "delete", "resources", "upload_raw",
                                      "upload_wav", "download", "hostile")}

    # ---- the program folder ----
    def prepare(self):
        for f in ("FileServer.bin", "srv_ZELO_TPKT_Transport.so", "LogClient.so", "SimDriver.so",
                  "kernclient", "fsadmin"):
            shutil.copy2(os.path.join(self.bin, f), self.dir)
        res = "".join(f"{n}=1\r\n" for n in NODES)
        with open(os.path.join(self.dir, "SimDriver.ini"), "w", newline="") as f:
            f.write(f"[Driver]\r\nSpeed=10\r\nEventDelay=0-5\r\nRecordMaxBytes={RECORD_BYTES}\r\n"
                    f"[Resources]\r\n{res}")
        with open(os.path.join(self.dir, "FileServer.ini"), "w", newline="") as f:
            f.write(f"[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort={self.kern}\r\n"
                    f"[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort={self.control}\r\n"
                    f"[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort={self.data}\r\n"
                    f"[DLL]\r\n0=SimDriver.so\r\n[FILESERVER]\r\nRootDir=store\r\n"
                    + (self.gw.config(self.gw.oscar_port) if self.gw else ""))

    def start_server(self):
        self.server_out = open(os.path.join(self.out, "server-stdout.txt"), "w")
        self.server = subprocess.Popen([os.path.join(self.dir, "FileServer.bin"), "RUN"], cwd=self.dir,
                                       stdout=self.server_out, stderr=subprocess.STDOUT)
        # Every point in the server's own hands: a port another process took
        # meanwhile would send this run's clients to that process.
        ports = [self.kern, self.control, self.data] + ([self.gw.http] if self.gw else [])
        missing = soak_gateways.wait_listening(self.server, ports)
        if missing:
            raise SystemExit(f"the server does not listen on {sorted(missing)}")

    # ---- clients ----
    def kernclient(self, *args, wait=300):
        p = subprocess.run([os.path.join(self.dir, "kernclient"), "-w", str(wait), "127.0.0.1",
                            str(self.kern)] + [str(a) for a in args], capture_output=True, text=True,
                           timeout=60)
        return p.stdout

    def fsadmin(self, *args):
        p = subprocess.run([os.path.join(self.dir, "fsadmin"), "--quiet", "--control-port", str(self.control),
                            "--data-port", str(self.data)] + [str(a) for a in args], capture_output=True,
                           text=True, timeout=120, cwd=self.dir)
        return p.returncode, p.stdout + p.stderr

    def fail(self, what):
        with self.lock:
            self.errors.append(what)

    def known_ids(self):
        with self.lock:
            return list(self.expected)

    def kernel_worker(self, seed):
        rnd = random.Random(seed)
        mine = []   # recorded by this kernel, deletable
        while not self.stop.is_set():
            op = rnd.choice(["play", "play", "record", "record", "stop", "delete", "resources"])
            node = rnd.choice(NODES)
            try:
                if op == "play":
                    ids = self.known_ids()
                    if not ids:
                        continue
                    # A short wait: the kernel often leaves while the message plays.
                    self.kernclient("play", node, 0, rnd.choice(ids), wait=rnd.choice([20, 100, 400]))
                elif op == "record":
                    out = self.kernclient("record", node, wait=rnd.choice([100, 600]))
                    m = re.search(r"MsgID=(\d+)", out)
                    if m and re.search(r"Operation=\d+ Status=0", out):
                        mid = int(m.group(1))
                        # Cut short when the kernel left early: any length up to the limit.
                        with self.lock:
                            self.expected.setdefault(mid, RECORDED)
                        mine.append(mid)
                elif op == "stop":
                    self.kernclient(rnd.choice(["stop", "stoprec"]), node, wait=50)
                elif op == "delete" and len(mine) > 4:
                    mid = mine.pop(rnd.randrange(len(mine)))
                    # Forgotten whatever the answer: a late answer may still mean deleted.
                    with self.lock:
                        self.expected.pop(mid, None)
                    self.kernclient("delete", node, mid, wait=300)
                elif op == "resources":
                    out = self.kernclient("resources", wait=2000)
                    if "ResID=" not in out:
                        self.fail("resources: " + out[-200:])
                self.counts[op] += 1
            except subprocess.TimeoutExpired:
                self.fail(f"kernclient {op} timed out")

    def admin_worker(self, seed):
        rnd = random.Random(seed)
        work = os.path.join(self.dir, f"admin{seed}")
        os.makedirs(work)
        n = 0
        while not self.stop.is_set():
            n += 1
            try:
                if rnd.random() < 0.5:
                    data = os.urandom(rnd.randint(1, 256 * 1024))
                    path = os.path.join(work, f"up{n}.raw")
                    with open(path, "wb") as f:
                        f.write(data)
                    rc, out = self.fsadmin("upload", "--raw", path)
                    m = re.search(r"as message (\d+)", out)
                    if rc != 0 or not m:
                        self.fail("upload raw: " + out[-300:])
                        continue
                    with self.lock:
                        self.expected[int(m.group(1))] = data
                    self.counts["upload_raw"] += 1
                    os.unlink(path)
                elif rnd.random() < 0.5:
                    frames = rnd.randint(800, 40000)
                    path = os.path.join(work, f"up{n}.wav")
                    with wave.open(path, "wb") as w:
                        w.setnchannels(1)
                        w.setsampwidth(2)
                        w.setframerate(8000)
                        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i / 7)))
                                               for i in range(frames)))
                    rc, out = self.fsadmin("upload", path)
                    m = re.search(r"as message (\d+)", out)
                    if rc != 0 or not m:
                        self.fail("upload wav: " + out[-300:])
                        continue
                    with self.lock:
                        self.expected[int(m.group(1))] = None
                        self.lengths[int(m.group(1))] = frames
                    self.counts["upload_wav"] += 1
                    os.unlink(path)
                else:
                    with self.lock:
                        raw = [(i, d) for i, d in self.expected.items() if d]
                    if not raw:
                        continue
                    mid, data = rnd.choice(raw)
                    if not self.check_download(mid, data, work):
                        # It may have been deleted meanwhile by nobody: admin ids are never deleted.
                        self.fail(f"download {mid} differs")
                    self.counts["download"] += 1
            except subprocess.TimeoutExpired:
                self.fail("fsadmin timed out")

    def check_download(self, mid, data, work, length=None):
        rc, out = self.fsadmin("download", "--out", work, mid)
        path = os.path.join(work, f"{mid}.fsf")
        try:
            with open(path, "rb") as f:
                got = f.read()
            os.unlink(path)
        except OSError:
            return False
        if rc != 0:
            return False
        if data is RECORDED:
            return len(got) <= RECORD_BYTES and got == b"\xd5" * len(got)
        if data is not None:
            return got == data
        if length is not None:
            return len(got) == length
        return len(got) > 0

    def hostile_worker(self, seed):
        rnd = random.Random(seed)
        idle = []
        while not self.stop.is_set():
            port = rnd.choice([self.kern, self.control, self.data])
            try:
                s = socket.create_connection(("127.0.0.1", port), 2)
                kind = rnd.choice(["garbage", "half", "idle", "bad-length"])
                if kind == "garbage":
                    s.sendall(os.urandom(rnd.randint(1, 2000)))
                    s.close()
                elif kind == "half":
                    s.sendall(bytes([3, 0, 0, 40]) + os.urandom(10))
                    s.close()
                elif kind == "bad-length":
                    s.sendall(bytes([3, 0, 0, rnd.randint(0, 3)]) + os.urandom(20))
                    s.close()
                else:
                    idle.append((time.time() + rnd.uniform(5, 30), s))
                self.counts["hostile"] += 1
            except OSError:
                pass
            soak_gateways.expire_idle(idle, 10)
            self.stop.wait(rnd.uniform(0.05, 0.5))
        for _, s in idle:
            s.close()

    # ---- sampling ----
    def sample(self):
        pid = self.server.pid
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, fds, threads

    def run(self, interval, oscar_peer=None):
        if self.gw:
            self.gw.start_peers(oscar_peer)
        self.prepare()
        self.start_server()
        workers = [threading.Thread(target=self.kernel_worker, args=(i,)) for i in range(3)]
        workers += [threading.Thread(target=self.admin_worker, args=(100,)),
                    threading.Thread(target=self.hostile_worker, args=(200,))]
        if self.gw:
            self.gw.connect_kernel()
            workers += [threading.Thread(target=self.gw.caller_worker, args=(i,)) for i in (300, 301)]
            workers.append(threading.Thread(target=self.gw.hostile_worker, args=(400,)))
        for w in workers:
            w.start()
        t0 = time.time()
        rows = []
        with open(os.path.join(self.out, "soak.csv"), "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(["seconds", "rss_kb", "fds", "threads"])
            while time.time() - t0 < self.seconds:
                if self.server.poll() is not None:
                    self.fail(f"server ended with {self.server.returncode}")
                    break
                row = [round(time.time() - t0, 1), *self.sample()]
                rows.append(row)
                out.writerow(row)
                f.flush()
                time.sleep(interval)
        self.stop.set()
        for w in workers:
            w.join()
        return rows

    # ---- the end ----
    def final_checks(self):
        work = os.path.join(self.dir, "final")
        os.makedirs(work)
        with self.lock:
            items = list(self.expected.items())
        bad = 0
        for mid, data in items:
            length = self.lengths.get(mid)
            if not self.check_download(mid, data, work, length):
                bad += 1
                if bad <= 10:
                    self.fail(f"final download of {mid} wrong")
        busy = []
        # The shortest stored upload: its play ends (and answers) at once.
        probe = min(((len(d), m) for m, d in items if d), default=(0, None))[1]
        if probe is not None:
            for node in NODES:
                out = self.last_probe = self.kernclient("play", node, 0, probe, wait=2000)
                if not re.search(r"Status=0", out) or re.search(r"Status=7", out):
                    busy.append(node)
                self.kernclient("stop", node, wait=200)
        if busy:
            self.fail(f"channels not free at the end: {busy}; last answer: {self.last_probe[-300:]!r}")
        return len(items), bad

    def stop_server(self):
        self.server.send_signal(signal.SIGINT)
        try:
            self.server.wait(60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.fail("server did not stop within 60 s")
        self.server_out.close()
        with open(os.path.join(self.out, "server-stdout.txt")) as f:
            if "Stop as application - OK" not in f.read():
                self.fail("server did not report its stop")


def slope_per_minute(rows, col):
    xs = [r[0] / 60.0 for r in rows]
    ys = [r[col] for r in rows]
    mx, my = statistics.mean(xs), statistics.mean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


def verdict(rows, seconds):
    judged = [r for r in rows if r[0] >= seconds / 3.0]
    if seconds < 300 or len(judged) < 8:
        return ["too short for a trend verdict (needs 5 minutes and 8 samples in the last two thirds)"], True
    out, ok = [], True
    rss = slope_per_minute(judged, 1)
    flat = rss <= RSS_SLOPE_KB_PER_MIN
    ok &= flat
    out.append("RSS kB       last two thirds: %.0f -> %.0f, slope %+.1f kB/min (limit %.0f): %s"
               % (judged[0][1], judged[-1][1], rss, RSS_SLOPE_KB_PER_MIN, "flat" if flat else "GROWING"))
    q = max(2, len(judged) // 4)
    for col, name, tol in ((2, "descriptors", FD_TOLERANCE), (3, "threads", THREAD_TOLERANCE)):
        a = statistics.mean(r[col] for r in judged[:q])
        b = statistics.mean(r[col] for r in judged[-q:])
        flat = b - a <= tol
        ok &= flat
        out.append("%-12s last two thirds: %.0f -> %.0f (growth %+.0f, tolerance %d, slope %+.2f/min): %s"
                   % (name, a, b, b - a, tol, slope_per_minute(judged, col), "flat" if flat else "GROWING"))
    return out, ok


def plot(outdir):
    if not shutil.which("gnuplot"):
        return "gnuplot missing: no plot"
    script = f"""set terminal png size 1000,700
set output '{outdir}/soak.png'
set datafile separator ','
set key autotitle columnhead
set multiplot layout 3,1 title 'File server soak'
set xlabel 'seconds'
set ylabel 'RSS (MB)'
plot '{outdir}/soak.csv' using 1:($2/1024) with lines title 'RSS'
set ylabel 'descriptors'
plot '{outdir}/soak.csv' using 1:3 with lines title 'descriptors'
set ylabel 'threads'
plot '{outdir}/soak.csv' using 1:4 with lines title 'threads'
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)
    return f"plot: {outdir}/soak.png"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("minutes", type=float)
    ap.add_argument("outdir")
    ap.add_argument("--interval", type=float, default=5.0)
    ap.add_argument("--oscar-peer", default="", help="the OSCAR server program; without it no gateways run")
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    soak = Soak(a.bindir, a.minutes, a.outdir)
    gw_lines, gw_ok = [], True
    if a.oscar_peer:
        soak.gw = soak_gateways.Gateways(soak, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        rows = soak.run(a.interval, a.oscar_peer)
        stored, bad = soak.final_checks()
        if soak.gw:
            soak.gw.settle()
            gw_lines, gw_ok = soak.gw.verdict()
            soak.gw.closing = True   # the accepting kernel goes with the server
        soak.stop_server()
    finally:
        if getattr(soak, "server", None) and soak.server.poll() is None:
            soak.server.kill()
        if soak.gw:
            soak.gw.stop_peers()
    lines, flat = verdict(rows, a.minutes * 60)
    report = io.StringIO()
    print(f"soak: {a.minutes:g} min, {len(rows)} samples every {a.interval:g} s", file=report)
    print("operations: " + ", ".join(f"{k}={v}" for k, v in soak.counts.items()), file=report)
    print(f"messages checked at the end: {stored}, wrong or missing: {bad}", file=report)
    if rows:
        print("first sample: RSS %d kB, %d descriptors, %d threads; last: RSS %d kB, %d descriptors, %d threads"
              % (*rows[0][1:], *rows[-1][1:]), file=report)
    for l in lines + gw_lines:
        print(l, file=report)
    for e in soak.errors[:30]:
        print("error: " + e, file=report)
    print(plot(a.outdir), file=report)
    ok = flat and gw_ok and not soak.errors
    print("VERDICT: " + ("PASS" if ok else "FAIL"), file=report)
    text = report.getvalue()
    print(text, end="")
    with open(os.path.join(a.outdir, "verdict.txt"), "w") as f:
        f.write(text)
    if ok:
        shutil.rmtree(soak.dir, ignore_errors=True)
    else:
        print(f"program folder kept: {soak.dir}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
