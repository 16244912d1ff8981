"""The console's pages in headless Chromium against a real server.

    python3 browser_test.py BIN_DIR [ARTIFACT_DIR]

A failing test leaves a screenshot of the page in ARTIFACT_DIR.
"""
import functools
import http.server
import json
import math
import os
import struct
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_server import ConsoleServer  # noqa: E402
from devtools import Browser  # noqa: E402

BIN_DIR = ARTIFACTS = None


def keeps_screenshot(test):
    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except BaseException:
            os.makedirs(ARTIFACTS, exist_ok=True)
            path = os.path.join(ARTIFACTS, f"{self.id().split('.')[-1]}.png")
            try:
                self.browser.screenshot(path)
                print(f"screenshot: {path}", file=sys.stderr)
            except Exception as e:
                print(f"no screenshot: {e}", file=sys.stderr)
            raise
    return run


def write_wav(path, seconds, rate=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        n = int(seconds * rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate))) for i in range(n)))


class ConsolePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ConsoleServer(BIN_DIR).__enter__()
        cls.kernel = cls.server.connect_kernel()
        cls.browser = Browser()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.kernel.close()
        cls.server.__exit__(None, None, None)
        cls.tmp.cleanup()

    def log_in(self, password):
        b = self.browser
        self.assertEqual(b.navigate(self.server.url + "/"), "")
        b.wait_for("!document.getElementById('login').hidden || !document.getElementById('nav').hidden")
        if b.js("!document.getElementById('nav').hidden"):
            b.js("document.getElementById('logout').click()")
            b.wait_for("!document.getElementById('login').hidden")
        b.js(f"document.getElementById('user').value = {self.server.user!r};"
             f"document.getElementById('password').value = {password!r};"
             "document.getElementById('login-button').click()")

    @keeps_screenshot
    def test_1_wrong_password_is_refused(self):
        self.log_in("not the password")
        self.browser.wait_for("!document.getElementById('error').hidden", what="an error shown")
        self.assertTrue(self.browser.js("document.getElementById('nav').hidden"))
        self.assertFalse(self.browser.js("document.getElementById('login').hidden"))

    @keeps_screenshot
    def test_2_overview_shows_the_connected_kernel(self):
        self.log_in(self.server.password)
        b = self.browser
        b.wait_for("!document.getElementById('overview').hidden", what="the overview")
        b.wait_for("[...document.querySelectorAll('#kernels tbody tr')].some(r => r.textContent.includes('127.0.0.1'))",
                   what="the kernel listed")
        self.assertIn("Slot 0", b.js("document.getElementById('drivers').textContent"))

    @keeps_screenshot
    def test_3_upload_list_play_download_delete(self):
        b = self.browser
        if b.js("document.getElementById('nav').hidden"):
            self.log_in(self.server.password)
            b.wait_for("!document.getElementById('nav').hidden")
        wav = os.path.join(self.tmp.name, "greeting.wav")
        write_wav(wav, 1.5)
        b.js("location.hash = '#messages'")
        b.wait_for("!document.getElementById('messages').hidden")
        b.set_files("#file", [wav])
        text = b.wait_for("(document.getElementById('upload-result').textContent.match(/as message (\\d+)/) || [])[1]",
                          what="the upload confirmed")
        mid = int(text)
        row = f"document.querySelector('#message-list tr[data-id=\"{mid}\"]')"
        b.wait_for(f"!!{row}", what=f"message {mid} listed")
        self.assertIn("voice", b.js(f"{row}.textContent"))

        # The browser's own player reads the WAV: its duration is the message's.
        duration = b.js(f"""new Promise((ok, fail) => {{
            const a = {row}.querySelector('audio');
            a.muted = true;
            a.addEventListener('loadedmetadata', () => ok(a.duration));
            a.addEventListener('error', () => fail(new Error('audio error ' + (a.error && a.error.code))));
            {row}.querySelector('button.play').click();
        }})""")
        self.assertAlmostEqual(duration, 1.5, places=2)
        # It can seek: the server answers ranges.
        self.assertEqual(b.js(f"fetch('/api/messages/{mid}/wav', {{headers: {{Range: 'bytes=0-3', "
                              f"'X-Console-Token': sessionStorage.getItem('fsConsoleToken')}}}})"
                              ".then(r => r.status + ' ' + r.headers.get('Content-Range'))").split()[0], "206")

        b.js(f"{row}.querySelector('a.download').click()")
        target = os.path.join(b.downloads, f"{mid}.wav")
        for _ in range(200):
            if os.path.exists(target) and os.path.getsize(target) > 0:
                break
            time.sleep(0.05)
        with open(target, "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"RIFF")
        self.assertEqual(data[8:12], b"WAVE")
        self.assertEqual(struct.unpack_from("<H", data, 20)[0], 6, "A-law")
        at = data.find(b"data", 12)
        self.assertGreater(at, 0, "a data chunk")
        self.assertEqual(struct.unpack_from("<I", data, at + 4)[0], 12000, "1.5 s of 8 kHz A-law")
        self.assertEqual(len(data) - (at + 8), 12000)

        b.js(f"{row}.querySelector('button.delete').click()")  # the confirmation is accepted
        b.wait_for(f"!{row}", what="the row gone")
        self.assertEqual(b.js(f"fetch('/api/messages/{mid}', {{headers: "
                              "{'X-Console-Token': sessionStorage.getItem('fsConsoleToken')}}).then(r => r.status)"), 404)

    @keeps_screenshot
    def test_4_a_change_without_the_token_is_refused(self):
        b = self.browser
        if b.js("document.getElementById('nav').hidden"):
            self.log_in(self.server.password)
            b.wait_for("!document.getElementById('nav').hidden")
        self.assertEqual(b.js("fetch('/api/reserve', {method: 'POST'}).then(r => r.status)"), 403)
        self.assertEqual(b.js("fetch('/api/reserve', {method: 'POST', headers: {'X-Console-Token': 'forged'}})"
                              ".then(r => r.status)"), 403)

    @keeps_screenshot
    def test_5_usable_at_a_phone_width(self):
        b = self.browser
        if b.js("document.getElementById('nav').hidden"):
            self.log_in(self.server.password)
            b.wait_for("!document.getElementById('nav').hidden")
        b.call("Emulation.setDeviceMetricsOverride", width=390, height=800, deviceScaleFactor=2, mobile=True)
        try:
            for view in ("overview", "messages", "held", "log"):
                b.js(f"location.hash = '#{view}'")
                b.wait_for(f"!document.getElementById('{view}').hidden")
                self.assertLessEqual(b.js("document.documentElement.scrollWidth"), 391, view)
            # A listed message: its player and buttons within the screen,
            # with no sideways scroll of the list to reach them.
            wav = os.path.join(self.tmp.name, "phone.wav")
            write_wav(wav, 0.5)
            b.js("location.hash = '#messages'")
            b.set_files("#file", [wav])
            mid = int(b.wait_for("(document.getElementById('upload-result').textContent.match(/as message (\\d+)/)"
                                 " || [])[1]", what="the upload confirmed"))
            row = f"document.querySelector('#message-list tr[data-id=\"{mid}\"]')"
            b.wait_for(f"!!{row}", what=f"message {mid} listed")
            box = b.js("(() => { const s = document.getElementById('message-list').parentElement;"
                       " return [s.scrollWidth, s.clientWidth, document.documentElement.scrollWidth]; })()")
            self.assertLessEqual(box[0], box[1], "the list scrolls sideways")
            self.assertLessEqual(box[2], 391)
            for part in ("button.play", "audio", "a.download", "button.delete"):
                r = b.js(f"(() => {{ const e = {row}.querySelector('{part}').getBoundingClientRect();"
                         " return [e.left, e.right, e.width, e.height, innerWidth]; })()")
                self.assertTrue(r[2] > 0 and r[3] > 0, f"{part} not shown: {r}")
                self.assertGreaterEqual(r[0], 0, part)
                self.assertLessEqual(r[1], r[4], f"{part} beyond the screen's right edge: {r}")
            b.js(f"{row}.querySelector('button.delete').click()")
            b.wait_for(f"!{row}", what="the row gone")
        finally:
            b.call("Emulation.clearDeviceMetricsOverride")


    @keeps_screenshot
    def test_6_a_cookie_alone_reads_and_changes_nothing(self):
        """Another program on the host that the operator's browser visits gets
        the session cookie (cookies go to every port); with it alone it gets
        neither the token nor any answer."""
        b = self.browser
        if b.js("document.getElementById('nav').hidden"):
            self.log_in(self.server.password)
            b.wait_for("!document.getElementById('nav').hidden")
        token = b.js("sessionStorage.getItem('fsConsoleToken')")
        self.assertTrue(token, "the tab keeps its token")
        mid = b.js("fetch('/api/messages?raw=1', {method: 'POST', body: new Uint8Array(800), headers: "
                   "{'X-Console-Token': sessionStorage.getItem('fsConsoleToken')}}).then(r => r.json()).then(j => j.id)")
        self.assertTrue(mid)

        seen = []

        class Snoop(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.headers.get("Cookie") or "")
                page = b"<html><body><img src='/pixel.gif'></body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if self.path == "/" else "image/gif")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        snoop = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Snoop)
        threading.Thread(target=snoop.serve_forever, daemon=True).start()
        try:
            self.assertEqual(b.navigate(f"http://127.0.0.1:{snoop.server_address[1]}/"), "")
            deadline = time.time() + 10
            while len(seen) < 2 and time.time() < deadline:
                time.sleep(0.05)
        finally:
            snoop.shutdown()
            snoop.server_close()
        cookie = next((c for c in seen if "fs_console=" in c), "")
        self.assertTrue(cookie, f"the other port got the cookie: {seen}")

        def call(method, path):
            req = urllib.request.Request(self.server.url + path, method=method, headers={"Cookie": cookie})
            try:
                with urllib.request.urlopen(req, timeout=10) as r:
                    return r.status, r.read().decode("latin-1")
            except urllib.error.HTTPError as e:
                return e.code, e.read().decode("latin-1")

        # The attack: the token from the session call, then a delete with both.
        status, body = call("GET", "/api/session")
        self.assertNotIn(token, body)
        stolen = ""
        try:
            stolen = json.loads(body).get("token", "")
        except ValueError:
            pass
        for method, path in (("GET", "/api/session"), ("GET", "/api/status"), ("GET", f"/api/messages/{mid}"),
                             ("GET", f"/api/messages/{mid}/wav"), ("GET", "/api/log"), ("GET", "/api/held/mail")):
            status, body = call(method, path)
            self.assertIn(status, (401, 403), f"{method} {path} with the cookie alone: {body}")
            self.assertNotIn(token, body)
        req = urllib.request.Request(self.server.url + f"/api/messages/{mid}", method="DELETE",
                                     headers={"Cookie": cookie, "X-Console-Token": stolen})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(req, timeout=10)
        self.assertEqual(refused.exception.code, 403)

        # The tab that logged in still has its session, and the message is there.
        self.assertEqual(b.navigate(self.server.url + "/"), "")
        b.wait_for("!document.getElementById('nav').hidden", what="the session kept by the tab")
        self.assertEqual(b.js(f"fetch('/api/messages/{mid}', {{headers: "
                              "{'X-Console-Token': sessionStorage.getItem('fsConsoleToken')}}).then(r => r.status)"), 200)
        self.assertNotIn(token, b.js("fetch('/api/session', {headers: {'X-Console-Token': "
                                     "sessionStorage.getItem('fsConsoleToken')}}).then(r => r.text())"))


class RefusedPeer(unittest.TestCase):
    def setUp(self):
        self.browser = Browser()

    def tearDown(self):
        self.browser.close()

    @keeps_screenshot
    def test_a_peer_outside_allow_gets_no_page(self):
        with ConsoleServer(BIN_DIR, allow="10.0.0.0/8") as s:
            error = self.browser.navigate(s.url + "/")
            if not error:  # some builds load an error page instead of failing the navigation
                error = "" if self.browser.js("!!document.getElementById('login-form')") else "no page"
            self.assertTrue(error, "the console answered a peer outside Allow")


if __name__ == "__main__":
    BIN_DIR = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "console-artifacts")
    unittest.main(argv=[sys.argv[0], "-v"])
