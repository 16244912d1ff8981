"""The gateways' part of the soak run (see scripts/soak.py): an SMTP sink that
delivers into a Dovecot mailbox the server checks, an HTTP caller, the tests'
OSCAR server, one kernel that accepts every announcement, and a hostile peer
on each gateway. Every message that goes in must come out: the verdict counts
what was sent and what the accepting kernel saw."""
import base64
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

UIN, UIN_PASSWORD, SENDER = 1001, "secret", "2001"
BOX_USER, BOX_PASSWORD = "soak", "soakpw"
NOBODY = 65534


def free_ports(n, keep):
    """Ports for servers started next, which bind them with SO_REUSEADDR.
    Each stays held by a socket bound to every address, never listening,
    appended to `keep` (the caller holds it for the run): a port merely
    free a moment ago can meanwhile go to another bind or outgoing
    connection, on any loopback address, while the server's own bind and
    listen beside the held socket succeed."""
    ports = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 0))
        keep.append(s)
        ports.append(s.getsockname()[1])
    return ports


def wait_port(port, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def listening_ports(pid):
    """The TCP ports process `pid` listens on (its own sockets, not a port
    someone else happens to hold)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and cols[9] in inodes:
                        ports.add(int(cols[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def wait_listening(proc, ports, seconds=60):
    """Waits until `proc` itself listens on every one of `ports`; the ports
    it does not hold by then, or None."""
    end = time.time() + seconds
    missing = set(ports)
    while time.time() < end and proc.poll() is None:
        missing = set(ports) - listening_ports(proc.pid)
        if not missing:
            return None
        time.sleep(0.1)
    return missing


def expire_idle(idle, keep):
    """Closes the idle sockets whose time is up, and the oldest beyond `keep`."""
    now = time.time()
    for item in [i for i in idle if i[0] < now]:
        item[1].close()
        idle.remove(item)
    while len(idle) > keep:
        idle.pop(0)[1].close()


def _items(keys):
    return b"".join(k.encode("cp1251", "replace") + b"\0" for k in keys)


def _parse(payload):
    out = {}
    for t in payload.split(b"\0"):
        if b"=" in t:
            k, v = t.split(b"=", 1)
            out.setdefault(k.decode("latin-1").lower(), v.decode("cp1251", "replace"))
    return out


class Kernel:
    """A persistent kernel connection over TPKT: accepts every gateway
    announcement and sends mail on request."""

    def __init__(self, port, on_record, on_end):
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        self.sock.settimeout(None)
        self.on_record = on_record
        self.on_end = on_end
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def send(self, payload):
        frame = struct.pack(">BBH", 3, 0, len(payload) + 4) + payload
        with self.lock:
            self.sock.sendall(frame)

    def _read(self):
        buf = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return self.on_end("the server closed the connection")
                buf += data
                while len(buf) >= 4:
                    n = struct.unpack(">H", buf[2:4])[0]
                    if buf[0] != 3 or n < 4:
                        return self.on_end(f"malformed TPKT frame {buf[:8].hex()}")
                    if len(buf) < n:
                        break
                    rec, buf = buf[4:n], buf[n:]
                    self.on_record(rec)
        except OSError as e:
            return self.on_end(str(e))

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Gateways:
    def __init__(self, soak, srcdir):
        self.soak = soak
        self.src = srcdir
        self.root = os.path.join(soak.dir, "peers")
        os.makedirs(self.root)
        self.reserved = []
        (self.http, self.smtp, self.pop3, self.imap) = free_ports(4, self.reserved)
        self.fake_pop3 = 0
        self.procs = []
        self.lock = threading.Lock()
        self.sent = {"http": set(), "mail": set(), "icq": set()}      # tokens that went in
        self.seen = {"http": set(), "mail": set(), "icq": set()}      # tokens the kernel got
        self.http_answered = set()
        self.http_refused = {}   # token -> the status line's code and reason
        self.counts = {k: 0 for k in ("http", "http_hostile", "mail_sent", "mail_accepted", "icq",
                                      "icq_hostile", "icq_accepted", "mail_hostile", "fake_pop3")}   # fake_pop3: fetches refused
        self.oscar = None
        self.kernel = None
        self.closing = False
        self.records = {}     # what the accepting kernel received, by gateway code and sub-command

    # ---- configuration and peers ----
    def config(self, oscar_port):
        return (f"[HTTPServerAlias:soak]\r\nPort={self.http}\r\nIP=127.0.0.1\r\nProcessTimeOut=20000\r\n"
                f"Request.1=Msg=%Msg%\r\n"
                f"[MailAlias:soak]\r\nMailServerName=127.0.0.1\r\nMailServerPort={self.smtp}\r\nTLS=none\r\n"
                f"UserTitle=Soak <soak@localhost>\r\n"
                f"[BoxAlias:soak]\r\nBoxType=IMAP\r\nBoxServerName=127.0.0.1\r\nBoxServerPort={self.imap}\r\n"
                f"UserName={BOX_USER}\r\nPassword={BOX_PASSWORD}\r\nTLS=none\r\nCheckTimeOut=2\r\n"
                f"[BoxAlias:hostile]\r\nBoxType=POP3\r\nBoxServerName=127.0.0.1\r\n"
                f"BoxServerPort={self.fake_pop3}\r\nUserName=x\r\nPassword=y\r\nTLS=none\r\nCheckTimeOut=3\r\n"
                f"[ICQAlias:soak]\r\nICQServer=127.0.0.1\r\nICQPort={oscar_port}\r\nUIN={UIN}\r\n"
                f"Password={UIN_PASSWORD}\r\n")

    def start_peers(self, oscar_peer):
        # The OSCAR server.
        self.oscar = subprocess.Popen([oscar_peer, f"{UIN}:{UIN_PASSWORD}"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.oscar.stdout.readline().split()
        if not line or line[0] != "READY":
            raise SystemExit("oscar_peer did not start")
        self.oscar_port = int(line[1])
        self.oscar_lock = threading.Lock()
        # Dovecot, run as nobody, reading the maildir the SMTP sink writes.
        dv = os.path.join(self.root, "dovecot")
        maildir = os.path.join(dv, "mail", BOX_USER)
        for sub in ("run", "state", "home"):
            os.makedirs(os.path.join(dv, sub))
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        os.chmod(self.soak.dir, 0o711)
        os.chmod(self.root, 0o711)
        with open(os.path.join(dv, "passwd"), "w") as f:
            f.write(f"{BOX_USER}:{{PLAIN}}{BOX_PASSWORD}:{NOBODY}:{NOBODY}::{dv}/home::\n")
        with open(os.path.join(dv, "dovecot.conf"), "w") as f:
            f.write(f"base_dir = {dv}/run\nstate_dir = {dv}/state\nlog_path = {dv}/dovecot.log\n"
                    "protocols = imap pop3\nlisten = 127.0.0.1\n"
                    "default_login_user = nobody\ndefault_internal_user = nobody\n"
                    "default_internal_group = nogroup\nfirst_valid_uid = 1\n"
                    "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
                    f"mail_location = maildir:{dv}/mail/%u\nmail_fsync = never\nssl = no\n"
                    f"passdb {{\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u {dv}/passwd\n}}\n"
                    f"userdb {{\n  driver = passwd-file\n  args = username_format=%u {dv}/passwd\n}}\n"
                    "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n"
                    f"    port = {self.imap}\n  }}\n  inet_listener imaps {{\n    port = 0\n  }}\n}}\n"
                    "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
                    f"    port = {self.pop3}\n  }}\n  inet_listener pop3s {{\n    port = 0\n  }}\n}}\n"
                    "service anvil {\n  chroot =\n}\n")
        for base, _, files in os.walk(dv):
            os.chown(base, NOBODY, NOBODY)
            for name in files:
                os.chown(os.path.join(base, name), NOBODY, NOBODY)

        def as_nobody():
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)

        dovecot = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", os.path.join(dv, "dovecot.conf")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   preexec_fn=as_nobody if os.geteuid() == 0 else None)
        self.procs.append(dovecot)
        # The SMTP sink, delivering into the same maildir as nobody.
        events = os.path.join(self.root, "smtp")
        os.makedirs(events)
        os.chown(events, NOBODY, NOBODY)
        # A copy of its own: nobody may not be able to read the checkout.
        sink = shutil.copy(os.path.join(self.src, "tests/support/smtp_server.py"), events)
        os.chmod(sink, 0o755)
        smtp = subprocess.Popen(["python3", sink,
                                 "--port", str(self.smtp), "--maildir-root", os.path.join(dv, "mail"),
                                 "--events", os.path.join(events, "events.jsonl")],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                preexec_fn=as_nobody if os.geteuid() == 0 else None)
        if smtp.stdout.readline().strip() != "READY":
            raise SystemExit("the SMTP sink did not start")
        self.procs.append(smtp)
        # Its own listeners: a connection alone could reach whoever holds the port.
        missing = wait_listening(dovecot, [self.imap, self.pop3])
        if missing:
            raise SystemExit(f"Dovecot does not listen on {sorted(missing)}")
        if not wait_port(self.smtp):
            raise SystemExit("the SMTP sink did not listen")
        self.maildir = maildir
        # The hostile mail server: two billion mails claimed, every one refused.
        fake = subprocess.Popen(["python3", os.path.join(self.src, "tests/mail/hostile_mail_server.py"), "pop3",
                                 "refuse"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = fake.stdout.readline().split()
        if len(line) != 2 or line[0] != "READY":
            raise SystemExit("the hostile mail server did not start")
        self.fake_pop3 = int(line[1])
        self.procs.append(fake)
        threading.Thread(target=self._count_fetches, args=(fake,), daemon=True).start()

    def stop_peers(self):
        self.closing = True
        if self.kernel:
            self.kernel.close()
        if self.oscar and self.oscar.poll() is None:
            try:
                self.oscar.stdin.write("quit\n")
                self.oscar.stdin.flush()
                self.oscar.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.oscar.kill()
        for p in self.procs:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()

    # ---- the accepting kernel ----
    def connect_kernel(self):
        """Connects the accepting kernel and waits until the server knows it:
        a caller before that is refused (no kernel to answer it), which is
        the server telling the caller, not a loss."""
        self.known = threading.Event()
        self.kernel = Kernel(self.soak.kern, self._on_record, self._kernel_ended)
        self.kernel.send(bytes([0x80, 0]))   # the mail aliases: any reply will do
        if not self.known.wait(60):
            raise SystemExit("the server did not answer the accepting kernel")

    def _kernel_ended(self, why):
        # Every announcement after this would be missed: say so, not "lost".
        if not self.closing:
            self.soak.fail(f"the accepting kernel's connection ended: {why}")

    def _on_record(self, rec):
        if len(rec) < 2:
            return
        gw, code, keys = rec[0], rec[1], _parse(rec[2:])
        with self.lock:
            kind = "%02x/%d" % (gw, code) + (":" + keys.get("alias", "?") if gw == 0x80 else "")
            self.records[kind] = self.records.get(kind, 0) + 1
        uidl = keys.get("uidl", "")
        if gw == 0x80 and code == 0:
            self.known.set()
        elif gw == 0x84 and code == 4:           # an HTTP caller waits: answer it
            token = keys.get("msg", "")
            with self.lock:
                self.seen["http"].add(token)
            self.kernel.send(bytes([0x84, 5]) + _items(["UIDL=" + uidl, "Msg=echo:" + token]))
        elif gw == 0x83 and code == 4:         # an ICQ message
            with self.lock:
                self.seen["icq"].add(keys.get("msg", ""))
            self.kernel.send(bytes([0x83, 5]) + _items(["Alias=soak", "UIDL=" + uidl]))
        elif gw == 0x83 and code == 5 and keys.get("error") == "0":
            self.counts["icq_accepted"] += 1
        elif gw == 0x80 and code == 4 and keys.get("alias") == "soak":   # new mail
            m = re.search(r"soak-mail-\d+", keys.get("subject", ""))
            if m:
                with self.lock:
                    self.seen["mail"].add(m.group(0))
            self.kernel.send(bytes([0x80, 5]) + _items(["Alias=soak", "UIDL=" + uidl]))
        elif gw == 0x80 and code == 5 and keys.get("error") == "0":
            self.counts["mail_accepted"] += 1
        elif gw == 0x80 and code == 2:
            token = keys.get("userdata", "")
            if keys.get("error") == "0":
                with self.lock:
                    self.sent["mail"].add(token)
                self.counts["mail_sent"] += 1
            else:
                self.soak.fail(f"mail send {token} answered {keys.get('error')}")

    # ---- callers ----
    def _oscar(self, line):
        with self.oscar_lock:
            self.oscar.stdin.write(line + "\n")
            self.oscar.stdin.flush()
            return self.oscar.stdout.readline().strip() == "ok"

    def caller_worker(self, seed):
        rnd = random.Random(seed)
        n = 0
        while not self.soak.stop.is_set():
            n += 1
            what = rnd.choice(["http", "http", "mail", "icq"])
            token = f"soak-{what}-{seed}-{n}"
            try:
                if what == "http":
                    self._http_call(token)
                elif what == "mail":
                    token = f"soak-mail-{seed * 1000000 + n}"
                    self.kernel.send(bytes([0x80, 2]) + _items(
                        ["Alias=soak", f"To={BOX_USER}@localhost", f"Subject={token}", "Body=soak body\r\n",
                         "UserData=" + token]))
                else:
                    if self._oscar(f"msg {UIN} {SENDER} {token}"):
                        with self.lock:
                            self.sent["icq"].add(token)
                        self.counts["icq"] += 1
            except OSError as e:
                self.soak.fail(f"{what} caller {token}: {e}")
            self.soak.stop.wait(rnd.uniform(0.05, 0.4))

    def _http_call(self, token):
        """One caller. A request counts as gone in once written on an open
        connection; an answer other than 200 is the server refusing it (the
        caller is told), which the verdict names apart from a loss."""
        try:
            s = socket.create_connection(("127.0.0.1", self.http), 10)
        except OSError as e:
            self.soak.fail(f"HTTP caller {token} could not connect: {e}")
            return
        with s:
            s.settimeout(30)
            with self.lock:
                self.sent["http"].add(token)
            s.sendall(f"GET /call?Msg={token} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n".encode())
            reply = b""
            try:
                while True:
                    d = s.recv(65536)
                    if not d:
                        break
                    reply += d
            except OSError as e:
                self.soak.fail(f"HTTP caller {token} got no answer: {e}")
                return
        if reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"echo:" + token.encode()):
            with self.lock:
                self.http_answered.add(token)
            self.counts["http"] += 1
            return
        status = reply.split(b"\r\n", 1)[0].decode("latin-1")
        if status.startswith("HTTP/1.1 ") and not status.startswith("HTTP/1.1 200"):
            with self.lock:
                self.http_refused[token] = status[9:]
        self.soak.fail(f"HTTP caller {token} got {reply[:120]!r}")

    def hostile_worker(self, seed):
        rnd = random.Random(seed)
        idle = []
        n = 0
        while not self.soak.stop.is_set():
            n += 1
            kind = rnd.choice(["double", "chunk", "idle", "nul", "favicon", "garbage", "icq-name", "icq-date",
                               "mail-crlf", "mail-long"])
            try:
                if kind in ("double", "chunk", "idle", "nul", "favicon", "garbage"):
                    # From an address of its own: the per-caller cap fences it off the callers.
                    s = socket.create_connection(("127.0.0.1", self.http), 5, source_address=("127.0.0.2", 0))
                    s.settimeout(5)
                    if kind == "double":
                        params = "&".join(f"x{i}=%x{i + 1}%%x{i + 1}%" for i in range(40))
                        s.sendall(f"GET /?Msg=%x0%%x0%&{params} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
                    elif kind == "chunk":
                        s.sendall(b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=")
                        for _ in range(64):
                            s.sendall(b"a" * 16384)
                    elif kind == "nul":
                        s.sendall(b"GET /?Msg=hi%00UIDL%3Dforged HTTP/1.1\r\nHost: h\r\n\r\n")
                    elif kind == "favicon":
                        s.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n")
                    elif kind == "garbage":
                        s.sendall(os.urandom(rnd.randint(1, 3000)))
                    if kind == "idle":
                        idle.append((time.time() + rnd.uniform(2, 10), s))
                    else:
                        try:
                            s.recv(65536)
                        except OSError:
                            pass
                        s.close()
                    self.counts["http_hostile"] += 1
                elif kind == "icq-name":
                    name = "1\r\nMsg=forged text".encode().hex()
                    self._oscar(f"msgx {UIN} {name} {'hostile'.encode().hex()}")
                    self.counts["icq_hostile"] += 1
                elif kind == "icq-date" and rnd.random() < 0.1:
                    # A session dropped now and then gives the offline message at the next login.
                    self._oscar(f"offline {UIN} 2002 65535 hostile-offline")
                    self._oscar(f"drop {UIN}")
                    self.counts["icq_hostile"] += 1
                elif kind == "mail-crlf":
                    self._deliver("Subject: =?utf-8?B?" +
                                  base64.b64encode(b"x\r\nUIDL=forged\r\n").decode() + "?=\r\n")
                    self.counts["mail_hostile"] += 1
                elif kind == "mail-long" and rnd.random() < 0.2:
                    self._deliver("Subject: " + "=?utf-8?Q?a?= =?" * 4000 + "\r\n")
                    self.counts["mail_hostile"] += 1
            except OSError:
                pass
            expire_idle(idle, 4)
            self.soak.stop.wait(rnd.uniform(0.2, 1.0))
        for _, s in idle:
            s.close()

    def _deliver(self, header):
        name = f"{time.time_ns()}.hostile.soak"
        tmp = os.path.join(self.maildir, "tmp", name)
        with open(tmp, "w", newline="") as f:
            f.write("From: hostile@localhost\r\nTo: soak@localhost\r\n" + header + "\r\nbody\r\n")
        os.chown(tmp, NOBODY, NOBODY)
        os.rename(tmp, os.path.join(self.maildir, "new", name))

    def _count_fetches(self, fake):
        for line in fake.stdout:
            if line.startswith("FETCH"):
                self.counts["fake_pop3"] += 1

    # ---- the end ----
    def settle(self, seconds=60):
        """Waits until every message that went in came out (or the time is up)."""
        end = time.time() + seconds
        while time.time() < end:
            with self.lock:
                left = sum(len(self.sent[k] - self.seen[k]) for k in ("mail", "icq"))
            if left == 0:
                break
            time.sleep(1)

    def verdict(self):
        lines, ok = [], True
        with self.lock:
            refused = set(self.http_refused)
            for k in ("http", "mail", "icq"):
                lost = self.sent[k] - self.seen[k] - (refused if k == "http" else set())
                lines.append(f"{k}: {len(self.sent[k])} went in, {len(self.sent[k] & self.seen[k])} reached "
                             f"the kernel, {len(lost)} lost")
                if lost:
                    ok = False
                    lines.append(f"  lost {k}: {sorted(lost)[:10]}")
            unanswered = self.sent["http"] - self.http_answered
            reasons = {}
            for why in self.http_refused.values():
                reasons[why] = reasons.get(why, 0) + 1
        if reasons:
            ok = False
            lines.append("HTTP callers refused by the server (answered, not lost): " +
                         ", ".join(f"{n} x {why}" for why, n in sorted(reasons.items())))
        if unanswered:
            ok = False
            lines.append(f"HTTP callers not answered 200: {len(unanswered)}")
        lines.append("gateway operations: " + ", ".join(f"{k}={v}" for k, v in self.counts.items()))
        lines.append("records at the accepting kernel: " + ", ".join(f"{k}={v}" for k, v in sorted(self.records.items())))
        return lines, ok
