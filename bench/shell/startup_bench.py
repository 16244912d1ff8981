#!/usr/bin/env python3
"""Start-up to listening: the server's console run against nginx's.

    bench/shell/startup_bench.py BIN_DIR [runs]

Each run copies the program folder (executable and shipped libraries) into a
fresh folder with a configuration on free loopback ports, starts `RUN`, and
times from the fork until the kernel point accepts a connection. The
reference is nginx started the same way on a minimal configuration. Prints
min/median/max in milliseconds for both and the ratio of the medians.
"""
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def time_to_listen(argv, port, cwd):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return (time.perf_counter() - t0) * 1000
            if p.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with {p.returncode} before listening")
            if time.perf_counter() - t0 > 10:
                raise RuntimeError(f"{argv[0]} did not listen within 10 s")
            time.sleep(0.0002)
    finally:
        p.send_signal(signal.SIGINT if "FileServer" in argv[0] else signal.SIGQUIT)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def program_folder(bin_dir, tmp):
    """A fresh program folder: the executable, the shipped libraries and a
    configuration on free loopback ports. Returns it and the kernel port."""
    folder = tempfile.mkdtemp(dir=tmp)
    for name in os.listdir(bin_dir):
        if name.endswith(".so") or name in ("FileServer.bin", "SimDriver.ini"):
            shutil.copy2(os.path.join(bin_dir, name), folder)
    port = free_port()
    ini = (f"[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort={port}\r\n"
           f"[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort={free_port()}\r\n"
           f"[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort={free_port()}\r\n"
           "[FILESERVER]\r\nRootDir=store\r\n[DLL]\r\n0=SimDriver.so\r\n")
    with open(os.path.join(folder, "FileServer.ini"), "w", newline="") as f:
        f.write(ini)
    return folder, port


def server_run(bin_dir, tmp):
    folder, port = program_folder(bin_dir, tmp)
    return time_to_listen([os.path.join(folder, "FileServer.bin"), "RUN"], port, folder)


def nginx_run(tmp):
    folder = tempfile.mkdtemp(dir=tmp)
    port = free_port()
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"daemon off; master_process off; error_log {folder}/error.log; pid {folder}/nginx.pid;\n"
                f"events {{}}\nhttp {{ access_log off; client_body_temp_path {folder}; proxy_temp_path {folder};"
                f" fastcgi_temp_path {folder}; uwsgi_temp_path {folder}; scgi_temp_path {folder};"
                f" server {{ listen 127.0.0.1:{port}; return 200; }} }}\n")
    return time_to_listen(["/usr/sbin/nginx", "-c", conf, "-p", folder], port, folder)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as tmp:
        server_run(bin_dir, tmp)  # the first run warms the page cache
        ours = [server_run(bin_dir, tmp) for _ in range(runs)]
        ref = [nginx_run(tmp) for _ in range(runs)] if shutil.which("nginx") or os.path.exists("/usr/sbin/nginx") else []
    fmt = lambda xs: f"{min(xs):.1f}/{statistics.median(xs):.1f}/{max(xs):.1f} ms"
    print(f"start-up to listening, {runs} runs (min/median/max)")
    print(f"  FileServer.bin RUN: {fmt(ours)}")
    if ref:
        print(f"  nginx:              {fmt(ref)}")
        print(f"  ratio of medians:   {statistics.median(ours) / statistics.median(ref):.2f}x")


if __name__ == "__main__":
    main()
