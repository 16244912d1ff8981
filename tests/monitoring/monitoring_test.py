"""The metrics as the monitoring tools see them, against the real server:
promtool on both texts, a real Prometheus scraping /metrics with the shipped
alert rules loaded, and the shipped rules and dashboard over the names the
server really exports.

    python3 monitoring_test.py BIN_DIR SOURCE_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from prometheus_client.openmetrics.parser import text_string_to_metric_families as openmetrics_families
from prometheus_client.parser import text_string_to_metric_families as text_families

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "console"))
from console_server import ConsoleServer, free_port, wait_listening  # noqa: E402

BIN_DIR = SOURCE_DIR = None
PROMTOOL = "/usr/bin/promtool"
PROMETHEUS = "/usr/bin/prometheus"
# What a Prometheus 2.42 scraper sends.
PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
# Every family has samples: a mailbox, a mail alias, an HTTP agent and an
# ICQ number, none of them reachable (a label value with a quote and a
# backslash in it too).
EXTRA = ("[CLUSTER]\nServerName=this \"one\" \\ here\n"
         "[BoxAlias:inbox]\nBoxServerName=127.0.0.1\nBoxServerPort=1\nTLS=none\nCheckTimeOut=0\n"
         "[MailAlias:office]\nSMTPServerName=127.0.0.1\nSMTPServerPort=1\n"
         "[ICQAlias:desk]\nICQServer=127.0.0.1\nICQPort=1\nUIN=4242\nPassword=x\n")


def fetch(url, accept=None):
    req = urllib.request.Request(url + "/metrics", headers={"Accept": accept} if accept else {})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.headers.get("Content-Type", ""), r.read().decode("utf-8")


def promtool_metrics(text):
    return subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)


def exported_names(text):
    """Family and sample names of a 0.0.4 text, as a query would name them."""
    names = set()
    for family in text_families(text):
        names.add(family.name)
        names.update(s.name for s in family.samples)
    for line in text.splitlines():
        m = re.match(r"# (?:HELP|TYPE) (\S+)", line)
        if m:
            names.add(m.group(1))
        if " histogram" in line and line.startswith("# TYPE "):
            base = line.split()[2]
            names.update(base + s for s in ("_bucket", "_sum", "_count"))
    return names


def used_names(text):
    return set(re.findall(r"\bfileserver_[a-z0-9_]+", text))


def monitoring_file(name):
    return os.path.join(SOURCE_DIR, "packaging", "monitoring", name)


class Monitoring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http_port = free_port()
        cls.server = ConsoleServer(BIN_DIR, extra=EXTRA + f"[HTTPServerAlias:web]\nIP=127.0.0.1\nPort={cls.http_port}\n")
        cls.server.__enter__()
        cls.url = cls.server.url

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def test_the_format_follows_what_the_scraper_accepts(self):
        cases = [  # Accept, OpenMetrics wanted
            (None, False),
            ("text/plain;version=0.0.4", False),
            ("*/*", False),
            ("application/openmetrics-text;q=0.2,text/plain;q=0.9", False),
            ("application/openmetrics-text; version=1.0.0", True),
            (PROMETHEUS_ACCEPT, True),
        ]
        for accept, openmetrics in cases:
            with self.subTest(accept=accept):
                kind, text = fetch(self.url, accept)
                if openmetrics:
                    self.assertEqual(kind, "application/openmetrics-text; version=1.0.0; charset=utf-8")
                    self.assertTrue(text.endswith("# EOF\n"))
                    list(openmetrics_families(text))  # raises on anything malformed
                else:
                    self.assertEqual(kind, "text/plain; version=0.0.4; charset=utf-8")
                    self.assertNotIn("# EOF", text)
                    self.assertNotIn("# UNIT", text)
                    list(text_families(text))

    def test_promtool_finds_nothing_to_say_about_the_text(self):
        _, text = fetch(self.url)
        r = promtool_metrics(text)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), text)
        # Every family says what it is, and info is a gauge with its suffix.
        for family in text_families(text):
            self.assertTrue(family.documentation, family.name)
        self.assertIn("# TYPE fileserver_alias_lease_holder_info gauge\n", text)
        self.assertIn("# TYPE fileserver_plays_started_total counter\n", text)
        self.assertIn('fileserver_alias_lease_holder_info{kind="mail",alias="inbox",holder="this \\"one\\" \\\\ here"} 1',
                      text)

    def test_shipped_rules_pass_promtool(self):
        r = subprocess.run([PROMTOOL, "check", "rules", monitoring_file("fileserver-alerts.rules.yml")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("SUCCESS", r.stdout)

    def test_rules_and_dashboard_name_only_exported_metrics(self):
        _, text = fetch(self.url)
        exported = exported_names(text)
        with open(monitoring_file("fileserver-alerts.rules.yml")) as f:
            rules = f.read()
        with open(monitoring_file("fileserver-dashboard.json")) as f:
            dashboard = json.load(f)
        exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
        variables = [v["definition"] for v in dashboard["templating"]["list"] if "definition" in v]
        for where, used in (("rules", used_names(rules)), ("dashboard", used_names("\n".join(exprs + variables)))):
            with self.subTest(where=where):
                self.assertTrue(used)
                self.assertEqual(used - exported, set())
        # Every family the server exports is on the dashboard.
        families = {f.name for f in text_families(text)}
        shown = used_names("\n".join(exprs))
        for family in families:
            with self.subTest(family=family):
                self.assertTrue(any(n == family or n.startswith(family + "_") for n in shown) or
                                family + "_total" in shown)
        # The dashboard's queries parse: promtool checks them as recording rules.
        tmp = tempfile.mkdtemp(prefix="dashboard-")
        try:
            path = os.path.join(tmp, "queries.yml")
            with open(path, "w") as f:
                f.write("groups:\n  - name: dashboard\n    rules:\n")
                for i, e in enumerate(exprs):
                    e = e.replace("$instance", ".*")
                    f.write(f"      - record: dashboard:query{i}\n        expr: {json.dumps(e)}\n")
            r = subprocess.run([PROMTOOL, "check", "rules", path], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_a_real_prometheus_scrapes_it_with_the_rules_loaded(self):
        tmp = tempfile.mkdtemp(prefix="prometheus-")
        port = free_port()
        config = os.path.join(tmp, "prometheus.yml")
        target = urllib.parse.urlparse(self.url).netloc
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    f"rule_files:\n  - {monitoring_file('fileserver-alerts.rules.yml')}\n"
                    f"scrape_configs:\n  - job_name: fileserver\n    static_configs:\n      - targets: ['{target}']\n")
        log = open(os.path.join(tmp, "prometheus.log"), "w")
        proc = subprocess.Popen([PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp}/data",
                                 f"--web.listen-address=127.0.0.1:{port}"],
                                cwd=tmp, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        api = f"http://127.0.0.1:{port}/api/v1/"

        def get(path):
            with urllib.request.urlopen(api + path, timeout=10) as r:
                return json.load(r)["data"]

        def query(q):
            return get("query?query=" + urllib.parse.quote(q))["result"]

        try:
            wait_listening(port, proc, timeout=60)
            kernel = self.server.connect_kernel()
            try:
                end, seen = time.time() + 60, None
                while time.time() < end:
                    try:
                        targets = get("targets")["activeTargets"]
                        seen = targets
                        if targets and targets[0]["health"] == "up" and query("fileserver_kernels_connected == 1"):
                            break
                    except OSError:
                        pass
                    time.sleep(0.5)
                self.assertEqual([t["health"] for t in seen], ["up"], seen)
                self.assertEqual(seen[0]["lastError"], "")
            finally:
                kernel.close()
            for name in ("fileserver_plays_started_total", "fileserver_plays_ended_total",
                         "fileserver_command_latency_seconds_bucket", "fileserver_alias_lease_holder_info",
                         "fileserver_start_time_seconds"):
                with self.subTest(name=name):
                    self.assertTrue(query(name), name)
            groups = get("rules")["groups"]
            self.assertEqual([g["name"] for g in groups], ["fileserver"])
            for rule in groups[0]["rules"]:
                with self.subTest(rule=rule["name"]):
                    self.assertEqual(rule["health"], "ok", rule)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    BIN_DIR = os.path.abspath(sys.argv[1])
    SOURCE_DIR = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])
