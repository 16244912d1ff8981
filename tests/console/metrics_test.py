"""The console's /metrics: OpenMetrics text that a standard parser reads and
that follows the test kernels' plays and recordings.

    python3 metrics_test.py BIN_DIR
"""
import fcntl
import http.cookiejar
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.request

from prometheus_client.openmetrics.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_server import ConsoleServer  # noqa: E402

BIN_DIR = None


def samples(url):
    req = urllib.request.Request(url + "/metrics", headers={"Accept": "application/openmetrics-text"})
    with urllib.request.urlopen(req, timeout=10) as r:
        kind = r.headers.get("Content-Type", "")
        text = r.read().decode("utf-8")
    assert kind.startswith("application/openmetrics-text"), kind
    out = {}
    for family in text_string_to_metric_families(text):  # raises on anything malformed
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def value(m, name, **labels):
    return m.get((name, tuple(sorted(labels.items()))), 0)


def settled(url, ready, timeout=20):
    """The samples once `ready(samples)` holds: connections and releases are
    handled by the server's own threads after the client's call returns."""
    end = time.time() + timeout
    while True:
        m = samples(url)
        if ready(m) or time.time() > end:
            return m
        time.sleep(0.05)


class Metrics(unittest.TestCase):
    def test_metrics_follow_plays_and_recordings(self):
        with ConsoleServer(BIN_DIR) as s:
            before = samples(s.url)
            self.assertEqual(value(before, "fileserver_kernels_connected"), 0)
            self.assertEqual(value(before, "fileserver_plays_started_total"), 0)

            # A half-second message through the REST interface.
            jar = http.cookiejar.CookieJar()
            web = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
            login = urllib.request.Request(s.url + "/api/login", method="POST",
                                           data=json.dumps({"user": s.user, "password": s.password}).encode(),
                                           headers={"Content-Type": "application/json"})
            token = json.load(web.open(login, timeout=30))["token"]
            up = urllib.request.Request(s.url + "/api/messages?raw=1", method="POST", data=b"\xd5" * 4000,
                                        headers={"X-Console-Token": token,
                                                 "Content-Type": "application/octet-stream"})
            mid = json.load(web.open(up, timeout=30))["id"]

            kernel = s.connect_kernel()
            try:
                m = settled(s.url, lambda m: value(m, "fileserver_kernels_connected") == 1)
                self.assertEqual(value(m, "fileserver_kernels_connected"), 1)
                tool = os.path.join(BIN_DIR, "kernclient")
                port = str(s.kernel_port)
                subprocess.run([tool, "-w", "2500", "127.0.0.1", port, "play", "1", "0", str(mid)], check=True,
                               capture_output=True, timeout=60)
                subprocess.run([tool, "-w", "500", "127.0.0.1", port, "record", "2"], check=True,
                               capture_output=True, timeout=60)
                m = samples(s.url)
                self.assertEqual(value(m, "fileserver_channels", driver="0", state="busy") +
                                 value(m, "fileserver_channels", driver="0", state="free"), 3)
            finally:
                kernel.close()

            after = settled(s.url, lambda m: value(m, "fileserver_kernels_connected") == 0 and
                            value(m, "fileserver_records_ended_total", outcome="stopped") == 1 and
                            value(m, "fileserver_plays_ended_total", outcome="ok") == 1)
            self.assertEqual(value(after, "fileserver_plays_started_total"), 1)
            self.assertEqual(value(after, "fileserver_plays_ended_total", outcome="ok"), 1)
            self.assertEqual(value(after, "fileserver_records_started_total"), 1)
            # The recording's kernel left: the channel was given back before an end.
            self.assertEqual(value(after, "fileserver_records_ended_total", outcome="stopped"), 1)
            self.assertGreaterEqual(value(after, "fileserver_command_latency_seconds_count"), 2)
            self.assertEqual(value(after, "fileserver_command_latency_seconds_bucket", le="+Inf"),
                             value(after, "fileserver_command_latency_seconds_count"))
            self.assertGreaterEqual(value(after, "fileserver_start_time_seconds"), 1)

    def test_alias_leases_show_which_server_serves_each_alias(self):
        # A mailbox this server serves, and an ICQ number whose lease another
        # server (this test) holds.
        extra = ("[CLUSTER]\nServerName=this one\n"
                 "[BoxAlias:inbox]\nBoxServerName=127.0.0.1\nBoxServerPort=1\nTLS=none\nCheckTimeOut=0\n"
                 "[ICQAlias:desk]\nICQServer=127.0.0.1\nICQPort=1\nUIN=4242\nPassword=x\n")
        server = ConsoleServer(BIN_DIR, extra=extra)
        leases = os.path.join(server.folder, "store", "leases")
        os.makedirs(leases)
        with open(os.path.join(leases, "icq-4242.lock"), "w") as held:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.write("Server=other one\nPid=1\n")
            held.flush()
            with server as s:
                info = "fileserver_alias_lease_holder_info"
                mine = (info, (("alias", "inbox"), ("holder", "this one"), ("kind", "mail")))
                theirs = (info, (("alias", "desk"), ("holder", "other one"), ("kind", "icq")))
                m = settled(s.url, lambda m: mine in m and theirs in m)
                self.assertEqual(m.get(mine), 1, m)
                self.assertEqual(m.get(theirs), 1, m)
                self.assertEqual(value(m, "fileserver_alias_lease_held", kind="mail", alias="inbox"), 1)
                self.assertEqual(value(m, "fileserver_alias_lease_held", kind="icq", alias="desk"), 0)
                self.assertIn(("fileserver_alias_lease_held", (("alias", "desk"), ("kind", "icq"))), m)


if __name__ == "__main__":
    BIN_DIR = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
