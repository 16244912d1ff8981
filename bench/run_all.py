#!/usr/bin/env python3
"""Every benchmark with its same-run reference: one table of ratios and a chart.

    bench/run-all.sh [build-dir] [runs=3]

Each figure is run `runs` times; each run measures the server and its
reference (another program doing the same job, or the goal itself where the
goal is an absolute number) in the same process or right after it, so a busy
machine moves both. The ratio is ours/reference with "higher is better"
(times and system calls are inverted). Prints min/median/max of the ratio,
writes results.csv and ratios.png (gnuplot) into bench/results/last/.
"""
import json, os, re, shutil, signal, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench", "shell"))
import startup_bench  # noqa: E402  (its program folder serves the idle figure too)


def run(argv, timeout=900):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, errors="replace")
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}):\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
    return r.stdout


def find(pattern, text, what):
    m = re.search(pattern, text, re.M)
    if not m:
        raise RuntimeError(f"{what}: no match for {pattern!r} in:\n{text[-2000:]}")
    return [float(g) for g in m.groups()]


def gbench(exe, filt):
    out = run([exe, f"--benchmark_filter={filt}", "--benchmark_format=json"])
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


class Figures:
    """Each method returns {row name: (ours, reference)} for one run."""

    def __init__(self, bench_dir, bin_dir):
        self.b, self.bin = bench_dir, bin_dir

    def http(self):
        out = run([f"{self.b}/http_bench", "server", "5"])
        ours, = find(r"^server agent, kernel accepts\s+([\d.]+) req/s", out, "http")
        ref, = find(r"^minimal Beast server\s+([\d.]+) req/s", out, "http")
        proxy, = find(r"^nginx [\d.]+ reverse proxy\s+([\d.]+) req/s", out, "http")
        return {"HTTP server agent / minimal Beast server": (ours, ref),
                "HTTP server agent / nginx 1.22 as a reverse proxy": (ours, proxy)}

    def transport(self):
        out = run([f"{self.b}/transport_bench", "2", "1000"])
        rows = {}
        for k in (1, 16, 256):
            ref, = find(rf"^{k}\s+epoll echo\s+([\d.]+)", out, "transport")
            ours, = find(rf"^{k}\s+TTPKTServer\s+([\d.]+)", out, "transport")
            rows[f"kernel round trips / epoll echo, {k} kernels"] = (ours, ref)
        return rows

    def plays(self):
        out = run([f"{self.b}/kernel_load_bench", "5", "16", "16", "1"])
        ours, = find(r"^\s+server\s+([\d.]+) plays/s", out, "plays")
        bare, = find(r"^\s+bare peer\s+([\d.]+) plays/s", out, "plays")
        polled, = find(r"^\s+server, /metrics fetched every 100 ms\s+([\d.]+) plays/s", out, "plays")
        return {"completed plays/s, 16x16 / goal 10,000": (ours, 10000.0),
                "completed plays/s, 16x16: server / bare peer": (ours, bare),
                "completed plays/s, 16x16: /metrics fetched every 100 ms / not fetched": (polled, ours)}

    def syscalls(self):
        # Counts, not times: the same on a loaded machine.
        out = run([f"{self.b}/kernel_load_bench", "syscalls", "3", "16", "16"])
        calls, = find(r"^system calls per play: ([\d.]+)", out, "syscalls")
        return {"system calls per completed play, 16x16: goal 15 / calls": (15.0, calls)}

    def download(self):
        r = gbench(f"{self.b}/admin_bench", "PlainTcpCopy|Download")
        return {"administrator download / plain TCP copy":
                (r["BM_Download/iterations:5/real_time"]["bytes_per_second"],
                 r["BM_PlainTcpCopy/iterations:5/real_time"]["bytes_per_second"])}

    def conversion(self):
        out = run([f"{ROOT}/bench/voice/run.sh", os.path.dirname(self.b)])
        ours, sox = find(r"44\.1 kHz stereo 16-bit:\s+ours ([\d.]+)\s+sox ([\d.]+)", out, "conversion")
        return {"conversion 44.1 kHz stereo / sox": (ours, sox)}

    def mailbox(self):
        out = run([f"{self.b}/mailbox_bench", "300"])
        rows = {}
        for kind, name in (("pop", "POP3"), ("imap", "IMAP4")):
            plain, ours = find(rf"^{kind}\s+plain libcurl loop\s+([\d.]+) mails/s.*one check\s+([\d.]+) mails/s", out, kind)
            rows[f"{name} check / plain libcurl loop"] = (ours, plain)
        return rows

    def mail(self):
        out = run([f"{self.b}/mail_bench", "300"])
        kept, = find(r"connection kept.*?:\s+([\d.]+) mails/s", out, "mail")
        plain, = find(r"plain libcurl sender, one connection:\s+([\d.]+)", out, "mail")
        return {"mail sent, connection kept / plain libcurl": (kept, plain)}

    def icq(self):
        out = run([f"{self.b}/icq_bench", "3000"])
        ours, = find(r"^received: ([\d.]+) messages/s", out, "icq")
        accepted, = find(r"^accepted: ([\d.]+) messages/s", out, "icq")
        beside, = find(r"beside earlier clean-ups.*?received ([\d.]+) messages/s", out, "icq")
        # The goal's figure, then what the kernel's accepts kept up with, and the
        # burst made where earlier runs just deleted their files (the figure until
        # 2027-01-03; see the bench's comment).
        return {"ICQ messages received and announced, durable: msg/s / goal 5,000": (ours, 5000.0),
                "ICQ accepts by the kernel / messages received": (accepted, ours),
                "ICQ, a folder beside earlier clean-ups: received msg/s / 5,000": (beside, 5000.0)}

    def store(self):
        r = gbench(f"{self.b}/store_bench", "AtFullLeaf")
        alloc = next(v for k, v in r.items() if k.startswith("BM_AllocateAtFullLeaf"))
        find0 = next(v for k, v in r.items() if k.startswith("BM_FindAtFullLeaf/0"))
        us = lambda b: b["real_time"] * {"us": 1, "ns": 1e-3, "ms": 1e3}[b["time_unit"]]
        # Times: the goal over the time, so that higher is better here too.
        return {"identifier allocation at a full leaf: goal 50 us / time": (50.0, us(alloc)),
                "find at a full leaf: goal 20 us / time": (20.0, us(find0))}

    def lease(self):
        out = run([f"{self.b}/id_lease_bench", "2"])  # exits non-zero past one locked counter write per lease
        rows = {}
        for lease in (1, 64):
            one, = find(rf"^lease\s+{lease}, 1 process:\s+([\d.]+) ids/s", out, "lease")
            two, = find(rf"^lease\s+{lease}, 2 processes:\s+([\d.]+) ids/s", out, "lease")
            rows[f"identifiers/s, lease {lease}: two servers on one store / one"] = (two, one)
        one1, = find(r"^lease\s+1, 1 process:\s+([\d.]+) ids/s", out, "lease")
        one64, = find(r"^lease\s+64, 1 process:\s+([\d.]+) ids/s", out, "lease")
        rows["identifiers/s, one server: lease 64 / lease 1"] = (one64, one1)
        line = next(l for l in out.splitlines() if l.startswith("lease 64, 2 processes"))
        leases = sum(int(x) for x in re.findall(r"leases (\d+)", line))
        writes = sum(int(x) for x in re.findall(r"counter writes (\d+)", line))
        rows["counter writes per lease, lease 64, two servers: goal 1 / writes per lease"] = (1.0, writes / leases)
        return rows

    def gluster(self):
        # The same runs on a replicated GlusterFS volume mounted twice (one server per mount),
        # beside the local folder of the same moment; needs root and /dev/fuse.
        r = subprocess.run([f"{self.b}/on_gluster", f"{self.b}/id_lease_bench", "2", "{0}", "{1}"],
                           capture_output=True, text=True, timeout=900, errors="replace")
        if r.returncode == 77:
            print(f"gluster: skipped: {r.stderr.strip()}", file=sys.stderr)
            return {}
        if r.returncode != 0:
            raise RuntimeError(f"on_gluster failed ({r.returncode}):\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
        gl, local = r.stdout, run([f"{self.b}/id_lease_bench", "2"])
        rows = {}
        for lease in (1, 64):
            one, = find(rf"^lease\s+{lease}, 1 process:\s+([\d.]+) ids/s", gl, "gluster")
            two, = find(rf"^lease\s+{lease}, 2 processes:\s+([\d.]+) ids/s", gl, "gluster")
            ref, = find(rf"^lease\s+{lease}, 1 process:\s+([\d.]+) ids/s", local, "gluster")
            rows[f"identifiers/s on GlusterFS, lease {lease}: two servers on two mounts / one"] = (two, one)
            rows[f"identifiers/s, lease {lease}, one server: GlusterFS / local folder"] = (one, ref)
        rec, = find(r"^recording, lease 64, 1 process:\s+([\d.]+) recordings/s", gl, "gluster")
        ref, = find(r"^recording, lease 64, 1 process:\s+([\d.]+) recordings/s", local, "gluster")
        rows["recordings/s (new file, 1 s of A-law), one server: GlusterFS / local folder"] = (rec, ref)
        return rows

    def startup(self):
        out = run([f"{ROOT}/bench/shell/startup_bench.py", self.bin, "5"])
        ours, = find(r"FileServer.bin RUN: [\d.]+/([\d.]+)/", out, "startup")
        ref, = find(r"nginx:\s+[\d.]+/([\d.]+)/", out, "startup")
        return {"start-up to listening: nginx / ours": (ref, ours),
                "start-up to listening: goal 30 ms / ours": (30.0, ours)}

    def console(self):
        out = run(["/usr/bin/python3", f"{ROOT}/bench/console/console_bench.py", self.bin, "1"])
        rows = {}
        for what, row in (("listing 10,000 messages", "console: listing 10,000 messages / plain listing"),
                          ("a 10-minute message as WAV", "console: a 10-minute WAV / plain copy")):
            ours, plain = find(rf"^{what}: console ([\d.]+) ms, plain ([\d.]+) ms", out, "console")
            rows[row] = (1000.0 / ours, 1000.0 / plain)  # per second: times inverted
        return rows

    def idle(self):
        if not shutil.which("perf"):
            return {}
        with tempfile.TemporaryDirectory() as tmp:
            d, _ = startup_bench.program_folder(self.bin, tmp)
            p = subprocess.Popen([f"{d}/FileServer.bin", "RUN"], cwd=d, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            try:
                time.sleep(1.5)
                r = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(p.pid),
                                    "sleep", "5"], capture_output=True, text=True)
                calls = float(r.stderr.strip().splitlines()[-1].split(",")[0])
            finally:
                p.send_signal(signal.SIGINT)
                p.wait(30)
        return {"idle server: goal 50 / system calls per second": (50.0, calls / 5)}


# The goal of each figure as a ratio (the performance issue's table).
GOALS = {"HTTP server agent / nginx": 1.0, "HTTP server agent": 0.5, "completed plays/s, 16x16: /metrics fetched": 0.95, "kernel round trips": 0.8, "completed plays/s, 16x16 / goal": 1.0, "completed plays/s, 16x16: server / bare peer": 0.2, "system calls per completed play": 1.0, "administrator download": 0.9,
         "conversion": 2.0, "ICQ messages": 1.0, "POP3 check": 0.8, "mail sent, connection kept": 0.8, "identifier allocation": 1.0, "find at": 1.0, "counter writes per lease": 1.0,
         "start-up to listening: goal": 1.0, "idle server": 1.0}


def goal_of(row):
    return next((g for k, g in GOALS.items() if row.startswith(k)), None)


def main():
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else f"{ROOT}/build-bench"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    only = sys.argv[3:]  # figure names, for a partial run
    figs = Figures(f"{build}/benchmarks", f"{build}/bin")
    names = only or ["http", "transport", "plays", "syscalls", "download", "conversion", "mailbox", "mail", "icq", "store", "lease",
                     "gluster", "startup", "idle", "console"]
    samples = {}
    for name in names:
        for i in range(runs):
            print(f"[{name} {i + 1}/{runs}]", file=sys.stderr, flush=True)
            try:
                for row, (ours, ref) in getattr(figs, name)().items():
                    samples.setdefault(row, []).append((ours, ref))
            except Exception as e:  # one broken figure must not hide the others
                print(f"{name}: {e}", file=sys.stderr)
    out_dir = f"{ROOT}/bench/results/last"
    os.makedirs(out_dir, exist_ok=True)
    width = max(len(r) for r in samples) if samples else 10
    print(f"{'figure (ratio = A / B, higher is better)':<{width}}  {'ratio min/median/max':>22}  {'goal':>5}"
          f"  {'A (median)':>12}  {'B (median)':>12}")
    rows = []
    for row, xs in samples.items():
        ratios = sorted(o / r for o, r in xs if r)
        rows.append((row, ratios[0], statistics.median(ratios), ratios[-1], goal_of(row),
                     statistics.median(o for o, _ in xs), statistics.median(r for _, r in xs)))
    with open(f"{out_dir}/results.csv", "w") as csv:
        csv.write("figure,min,median,max,goal,a,b\n")
        for row, lo, med, hi, goal, a, b in rows:
            g = f"{goal:5.2f}" if goal else "    -"
            met = "" if goal is None else ("  met" if med >= goal else "  not met")
            print(f"{row:<{width}}  {lo:6.2f} /{med:6.2f} /{hi:6.2f}  {g}  {a:12.1f}  {b:12.1f}{met}")
            csv.write(f"\"{row}\",{lo:.4f},{med:.4f},{hi:.4f},{goal or ''},{a:.2f},{b:.2f}\n")
    if shutil.which("gnuplot") and rows:
        with open(f"{out_dir}/ratios.dat", "w") as dat:
            for i, (row, lo, med, hi, goal, _, _) in enumerate(rows):
                dat.write(f"{i} {med:.4f} {lo:.4f} {hi:.4f} {goal or 'NaN'} \"{row}\"\n")
        script = (f"set terminal png size 1300,{200 + 30 * len(rows)}; set output '{out_dir}/ratios.png';"
                  "set title 'ratio to the same-run reference: median with min..max; goal marked x' offset -20;"
                  "set logscale x 2; set xrange [0.0625:32]; set yrange [-1:*] reverse; set ytics scale 0;"
                  "set grid x; set arrow from 1, graph 0 to 1, graph 1 nohead dt 2; set key off;"
                  f"plot '{out_dir}/ratios.dat' using 2:1:3:4:ytic(6) with xerrorbars pt 7 ps 1.5,"
                  " '' using 5:1 with points pt 2 ps 2 lc rgb 'red'")
        subprocess.run(["gnuplot", "-e", script], check=False)
        print(f"chart: {out_dir}/ratios.png")


if __name__ == "__main__":
    main()
