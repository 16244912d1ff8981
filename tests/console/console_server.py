"""A server with its web console on loopback, for the console's Python tests.

    with ConsoleServer(bin_dir, allow="127.0.0.1") as s:
        s.url, s.user, s.password, s.kernel_port, s.folder

The program folder is fresh: the executable, the shipped libraries, the
simulated driver and a configuration on free loopback ports; the user's
password hash is made by the server's own PASSWORD command.
"""
import errno
import http.client
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The floods' own ports: below the range the system hands out for port 0
# and for outgoing connections, which the other tests' servers and clients
# draw from, so thousands of short connections a second leave those alone.
FLOOD_PORTS = range(10000, 32768)
_flood_lock = threading.Lock()
_flood_next = [random.randrange(len(FLOOD_PORTS))]  # two floods at once start apart


def flood_socket(source, timeout):
    """A TCP socket bound to `source` (127.0.0.1 when None) on one of the
    flood's ports, ready to connect."""
    while True:
        with _flood_lock:
            port = FLOOD_PORTS[_flood_next[0] % len(FLOOD_PORTS)]
            _flood_next[0] += 1
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(timeout)
        try:
            s.bind((source or "127.0.0.1", port))
            return s
        except OSError:
            s.close()


def flood_connect(source, port, timeout):
    """A connection from `source` to the console's `port` on loopback."""
    while True:
        s = flood_socket(source, timeout)
        try:
            s.connect(("127.0.0.1", port))
            return s
        except OSError as e:
            s.close()
            # The same pair of ends still in TIME_WAIT: the next port.
            if e.errno != errno.EADDRNOTAVAIL:
                raise


class FloodConnection(http.client.HTTPConnection):
    """An HTTP connection to 127.0.0.1 from `source` on a flood port."""

    def __init__(self, port, source=None, timeout=30):
        super().__init__("127.0.0.1", port, timeout=timeout)
        self.flood_source = source

    def connect(self):
        self.sock = flood_connect(self.flood_source, self.port, self.timeout)


def wait_listening(port, proc, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"the server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port} after {timeout} s")


class ConsoleServer:
    def __init__(self, bin_dir, allow="127.0.0.1", user="operator", password="correct horse", extra=""):
        self.bin_dir, self.allow, self.user, self.password, self.extra = bin_dir, allow, user, password, extra
        self.tmp = tempfile.mkdtemp(prefix="console-")
        self.folder = os.path.join(self.tmp, "server")
        os.mkdir(self.folder)
        self.proc = None

    def hash_password(self):
        r = subprocess.run([os.path.join(self.folder, "FileServer.bin"), "PASSWORD"], input=self.password + "\n",
                           capture_output=True, text=True, timeout=60)
        lines = [l for l in r.stdout.splitlines() if l.startswith("$")]
        if r.returncode != 0 or not lines:
            raise RuntimeError(f"PASSWORD failed ({r.returncode}): {r.stdout} {r.stderr}")
        return lines[-1]

    def __enter__(self):
        for name in os.listdir(self.bin_dir):
            if name.endswith(".so") or name in ("FileServer.bin", "SimDriver.ini"):
                shutil.copy2(os.path.join(self.bin_dir, name), self.folder)
        password_hash = self.hash_password()
        # A port found free can be taken by another test before the server
        # binds it: the start is then tried again on other ports.
        for attempt in range(3):
            self.kernel_port, self.console_port = free_port(), free_port()
            ini = (f"[KERN_CONTROL_POINT]\nIP=127.0.0.1\nPort={self.kernel_port}\n"
                   f"[ADMIN_CONTROL_POINT]\nIP=127.0.0.1\nPort={free_port()}\n"
                   f"[ADMIN_DATA_POINT]\nIP=127.0.0.1\nPort={free_port()}\n"
                   "[FILESERVER]\nRootDir=store\n[DLL]\n0=SimDriver.so\n"
                   f"[WEB_CONSOLE]\nIP=127.0.0.1\nPort={self.console_port}\nAllow={self.allow}\n"
                   f"User.{self.user}={password_hash}\n{self.extra}")
            with open(os.path.join(self.folder, "FileServer.ini"), "w") as f:
                f.write(ini)
            self.log = open(os.path.join(self.tmp, "stdout.txt"), "w")
            self.proc = subprocess.Popen([os.path.join(self.folder, "FileServer.bin"), "RUN"], cwd=self.folder,
                                         stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
            try:
                # The console starts after the kernel point; a probe of the
                # kernel point would show as a kernel for a moment.
                wait_listening(self.console_port, self.proc)
                break
            except Exception:
                self._stop()
                if attempt == 2:
                    shutil.rmtree(self.tmp, ignore_errors=True)
                    raise
        self.url = f"http://127.0.0.1:{self.console_port}"
        return self

    def connect_kernel(self):
        """A kernel connection that stays until closed (the overview lists it)."""
        return socket.create_connection(("127.0.0.1", self.kernel_port), timeout=5)

    def _stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def __exit__(self, *exc):
        self._stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False
