# One file past 400 lines: every test shares one browser and the emulators it starts.
"""The emulators' live pages in a real browser (headless Debian chromium through selenium): the
page loads clean, a receipt printed through the library and a display's text appear without a
reload, the fault buttons change what the library reads, and requests from elsewhere are refused.
Screenshots of every page are kept under build/view-screenshots/ (KQ_VIEW_SCREENSHOTS to put
them elsewhere); KQ_DOCS_IMAGES=1 also writes the demo's to docs/images/demo-view.png."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))

import kq  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
BUILD = os.path.join(ROOT, "build", "tools")
KQEMU = os.environ.get("KQEMU") or os.path.join(BUILD, "kqemu")
KQ_DEMO = os.environ.get("KQ_DEMO") or os.path.join(BUILD, "kq-demo")
SHOTS = os.environ.get("KQ_VIEW_SCREENSHOTS") or os.path.join(ROOT, "build", "view-screenshots")

try:
    import selenium  # noqa: F401
except ImportError:
    # Debian's python3-selenium, when the python3 that runs the tests is not Debian's own.
    sys.path.append("/usr/lib/python3/dist-packages")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover - scripts/setup installs it
    webdriver = None

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1200,1000", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class Emulator:
    """kqemu DEVICE --http 0 on a pseudo-terminal linked in FOLDER."""

    def __init__(self, device, folder, *extra):
        self.link = os.path.join(folder, device)
        self.out = os.path.join(folder, device + "-out")
        os.makedirs(self.out, exist_ok=True)
        self.process = subprocess.Popen(
            [KQEMU, device, "--link", self.link, "--out", self.out, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        first = self.process.stdout.readline()
        if not first.startswith(f"kqemu: {device} on "):
            raise RuntimeError(f"kqemu did not start: {first!r}")
        self.url = None
        if "--http" in extra:
            second = self.process.stdout.readline()
            match = re.fullmatch(r"kqemu: view on (http://127\.0\.0\.1:\d+/)\n", second)
            if not match:
                raise RuntimeError(f"no view line: {second!r}")
            self.url = match.group(1)

    def state(self):
        with urllib.request.urlopen(self.url + "api/state", timeout=5) as r:
            return json.load(r)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.communicate(timeout=10)


class Port:
    """COMn pointed at an emulator's pty for as long as the block runs."""

    def __init__(self, number, emulator):
        self.number, self.emulator = number, emulator

    def __enter__(self):
        self.old = os.environ.get(f"KQ_COM{self.number}")
        os.environ[f"KQ_COM{self.number}"] = self.emulator.link
        if kq.KQOpenPort(self.number, "9600,N,8,1") != 1:
            raise RuntimeError("cannot open the emulator's port")
        return self.number

    def __exit__(self, *exc):
        kq.KQClosePort(self.number)
        if self.old is None:
            os.environ.pop(f"KQ_COM{self.number}", None)
        else:
            os.environ[f"KQ_COM{self.number}"] = self.old


def headers_of(url):
    """The headers of a GET's answer."""
    with urllib.request.urlopen(url, timeout=5) as r:
        r.read()
        return r.headers


PAGE_POLICY = "default-src 'self'; img-src 'self'; object-src 'none'; base-uri 'none'"


def request(url, body=None, headers=None):
    """(status, body bytes) of a GET, or of a POST when there is a body."""
    req = urllib.request.Request(url, data=body, headers=headers or {},
                                 method="POST" if body is not None else "GET")
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@unittest.skipIf(webdriver is None or not os.path.exists(CHROMEDRIVER), "no selenium/chromium")
class LiveView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kq-view-test-")
        cls.browser = start_browser(os.path.join(cls.folder, "profile"))
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.emulators = []

    def tearDown(self):
        for e in self.emulators:
            e.stop()

    def emulate(self, device, *extra):
        e = Emulator(device, self.folder, *extra)
        self.emulators.append(e)
        return e

    def open(self, url):
        self.browser.get(url)
        self.wait(lambda b: b.find_element(By.ID, "live").text == "live")
        # Marks this document: still there later means the page was never reloaded.
        self.browser.execute_script("window.kqTestMark = 1;")

    def wait(self, condition, timeout=10):
        return WebDriverWait(self.browser, timeout, poll_frequency=0.05).until(condition)

    def not_reloaded(self):
        self.assertEqual(self.browser.execute_script("return window.kqTestMark;"), 1)

    def console_errors(self):
        return [entry for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def test_each_page_loads_without_a_console_error(self):
        for device in ("kq71", "vfd", "d304", "ir", "p20"):
            with self.subTest(device=device):
                e = self.emulate(device, "--http", "0")
                self.browser.get_log("browser")  # what earlier pages left
                self.open(e.url)
                # The favicon is asked for by the browser on its own; give it its moment.
                time.sleep(0.3)
                self.assertEqual(self.console_errors(), [])
                self.assertEqual(self.browser.find_element(By.ID, "device").text, device)
                self.shot(device)

    def test_receipt_printed_through_the_library_appears_without_reload(self):
        e = self.emulate("kq71", "--http", "0")
        self.open(e.url)
        with Port(2, e) as port:
            for line in ("Coffee          2.50", "Croissant       1.80", "TOTAL           4.30"):
                self.assertGreater(kq.KQ71Prn(port, line, 1), 0)
            # The paper in progress grows on the page: its picture has as many dot rows as the
            # emulator's paper.
            def shown(b):
                rows = e.state()["paper_rows"]
                return rows > 0 and b.execute_script(
                    "const p = document.getElementById('paper');"
                    "return [p.dataset.rows, p.complete && p.naturalHeight];") == [str(rows), rows]
            self.wait(shown)
            self.shot("kq71-paper")
            self.assertGreater(kq.KQ71FulCut(port), 0)
            # The cut makes it an earlier receipt, linked to its PNG; the new sheet is blank.
            self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, "#receipts li a")) == 1)
        link = self.browser.find_element(By.CSS_SELECTOR, "#receipts li a").get_attribute("href")
        self.assertTrue(link.endswith("/receipt/1.png"))
        status, body = request(link)
        self.assertEqual(status, 200)
        with open(os.path.join(e.out, "receipt-001.png"), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertEqual(self.browser.find_element(By.ID, "paper").get_attribute("data-rows"), "0")
        self.assertEqual(e.state()["receipts"], 1)
        self.not_reloaded()
        self.shot("kq71-receipt")

    def test_vfd_say_shows_on_the_display_page(self):
        e = self.emulate("vfd", "--http", "0")
        self.open(e.url)
        with Port(1, e) as port:
            self.assertGreater(kq.VFDSay(port, 1, 1, "Coffee 2.50"), 0)
            self.assertGreater(kq.VFDSay(port, 2, 1, "Total  7.50"), 0)
        self.wait(lambda b: [line.rstrip() for line in
                             b.find_element(By.ID, "display-text").text.splitlines()]
                  == ["Coffee 2.50", "Total  7.50"])
        self.assertEqual(e.state()["lines"][0].rstrip(), "Coffee 2.50")
        self.not_reloaded()
        self.shot("vfd-say")

    def test_sign_shows_its_dots(self):
        e = self.emulate("d304", "--http", "0")
        self.open(e.url)
        self.assertEqual(self.browser.find_element(By.ID, "sign").get_attribute("data-lit"), "0")
        with Port(3, e):
            self.assertGreater(kq.D304Show(0, 0, 0, 56, "DejaVu Sans", "7.50", 1), 0)
        self.wait(lambda b: int(b.find_element(By.ID, "sign").get_attribute("data-lit")) > 100)
        self.assertEqual(int(self.browser.find_element(By.ID, "sign").get_attribute("data-lit")),
                         e.state()["lit"])

    def test_paper_out_button_is_the_paper_out_fault(self):
        # What KQ71Sta reads from a printer started with --fault paper-out.
        faulty = self.emulate("kq71", "--fault", "paper-out")
        with Port(2, faulty) as port:
            expected = kq.KQ71Sta(port)
        self.assertNotEqual(expected, 0)
        e = self.emulate("kq71", "--http", "0")
        self.open(e.url)
        button = self.browser.find_element(By.CSS_SELECTOR, 'button[data-fault="paper-out"]')
        self.assertEqual(button.get_attribute("aria-pressed"), "false")
        with Port(2, e) as port:
            self.assertEqual(kq.KQ71Sta(port), 0)
            button.click()
            self.wait(lambda b: button.get_attribute("aria-pressed") == "true")
            self.assertEqual(kq.KQ71Sta(port), expected)
            self.assertTrue(e.state()["faults"]["paper-out"])
            self.shot("kq71-paper-out")
            button.click()
            self.wait(lambda b: button.get_attribute("aria-pressed") == "false")
            self.assertEqual(kq.KQ71Sta(port), 0)
        self.not_reloaded()

    def test_a_displays_buttons_are_its_own_faults(self):
        # A display has one fault of its own, CTS off; the page offers that one and no printer's.
        e = self.emulate("vfd", "--http", "0")
        self.open(e.url)
        buttons = self.browser.find_elements(By.CSS_SELECTOR, "button[data-fault]")
        self.assertEqual([b.get_attribute("data-fault") for b in buttons], ["cts-off"])
        buttons[0].click()
        self.wait(lambda b: buttons[0].get_attribute("aria-pressed") == "true")
        self.assertEqual(e.state()["faults"], {"cts-off": True})
        buttons[0].click()
        self.wait(lambda b: buttons[0].get_attribute("aria-pressed") == "false")
        self.assertEqual(e.state()["faults"], {"cts-off": False})
        self.not_reloaded()

    def test_buttons_follow_faults_set_elsewhere_and_the_log_shows_stray_bytes(self):
        control = os.path.join(self.folder, "kq71.control")
        e = self.emulate("kq71", "--http", "0", "--control", control)
        self.open(e.url)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(control)
            s.sendall(b"fault cover-open on\n")
            self.assertEqual(s.recv(64), b"ok\n")
        self.wait(lambda b: b.find_element(By.CSS_SELECTOR, 'button[data-fault="cover-open"]')
                  .get_attribute("aria-pressed") == "true")
        with Port(2, e) as port:
            kq.KQSendPort(port, b"\x05A\n", 3)
        self.wait(lambda b: "not understood at byte 0: 05" in b.find_element(By.ID, "log").text)
        self.not_reloaded()

    def test_requests_from_elsewhere_are_refused_and_change_nothing(self):
        e = self.emulate("kq71", "--http", "0")
        status, page = request(e.url)
        self.assertEqual(status, 200)
        token = re.search(r'name="kq-token" content="([0-9a-f]+)"', page.decode()).group(1)
        body = json.dumps({"name": "paper-out", "on": True}).encode()
        host = e.url[len("http://"):-1]
        cases = [
            ("no token", {}),
            ("wrong token", {"X-KQ-Token": "0" * len(token)}),
            ("foreign origin", {"X-KQ-Token": token, "Origin": "http://evil.example"}),
            ("foreign host", {"X-KQ-Token": token, "Host": "evil.example:" + host.split(":")[1]}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                status, _ = request(e.url + "api/fault", body, headers)
                self.assertEqual(status, 403)
                self.assertFalse(e.state()["faults"]["paper-out"])
        # Reading is refused to a rebound name too, and unknown routes and methods find nothing.
        self.assertEqual(request(e.url + "api/state", headers={"Host": "evil.example"})[0], 403)
        self.assertEqual(request(e.url + "etc/passwd")[0], 404)
        self.assertEqual(request(e.url + "receipt/../../etc/passwd")[0], 404)
        self.assertEqual(request(e.url + "api/fault")[0], 404)  # GET on a POST route
        self.assertEqual(request(e.url + "api/fault", b"x" * (65 * 1024),
                                 {"X-KQ-Token": token})[0], 413)
        # A script with the token and no Origin may set a fault.
        status, _ = request(e.url + "api/fault", body, {"X-KQ-Token": token,
                                                        "Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertTrue(e.state()["faults"]["paper-out"])

    def test_no_other_site_may_frame_a_page(self):
        e = self.emulate("kq71", "--http", "0")
        headers = headers_of(e.url)
        self.assertEqual(headers["Content-Security-Policy"],
                         PAGE_POLICY + "; frame-ancestors 'none'")
        self.assertEqual(headers["X-Frame-Options"], "DENY")
        self.assertEqual(headers_of(e.url + "api/state")["X-Frame-Options"], "DENY")
        # A page of another origin that frames it: the browser refuses, as the policy says.
        other = self.emulate("vfd", "--http", "0", "--frame-origin", "http://127.0.0.1:1")
        self.assertEqual(headers_of(other.url)["Content-Security-Policy"],
                         PAGE_POLICY + "; frame-ancestors http://127.0.0.1:1")
        framing = os.path.join(self.folder, "framing.html")
        with open(framing, "w") as f:
            f.write(f'<!DOCTYPE html><iframe id="f" src="{e.url}"></iframe>')
        self.browser.get_log("browser")
        self.browser.get("file://" + framing)
        self.wait(lambda b: any("frame-ancestors 'none'" in entry["message"]
                                for entry in b.get_log("browser")))

    def test_demo_view_shows_every_device_and_ends_on_sigterm(self):
        out = os.path.join(self.folder, "demo-out")
        env = {k: v for k, v in os.environ.items() if not re.fullmatch(r"KQ_COM\d|KQ_CSHDW0", k)}
        demo = subprocess.Popen([KQ_DEMO, "--out", out, "--view"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=env)
        lines = []
        url = None
        deadline = time.monotonic() + 60
        while url is None and time.monotonic() < deadline:
            line = demo.stdout.readline()
            if not line:
                break
            lines.append(line)
            match = re.fullmatch(r"kq-demo: view on (http://127\.0\.0\.1:\d+/)\n", line)
            if match:
                url = match.group(1)
        try:
            self.assertIsNotNone(url, "".join(lines))
            folder = re.search(r"devices in (\S+)", "".join(lines)).group(1)
            self.assertTrue(os.path.isdir(folder))
            self.browser.get_log("browser")
            self.browser.get(url)
            self.wait(lambda b: b.find_element(By.ID, "drawer-state").text in ("open", "closed"))
            # The demo's page may be framed by nobody, its devices' pages by it alone.
            origin = url[:-1]
            self.assertEqual(headers_of(url)["X-Frame-Options"], "DENY")
            self.assertTrue(headers_of(url)["Content-Security-Policy"]
                            .endswith("; frame-ancestors 'none'"))
            for frame in self.browser.find_elements(By.TAG_NAME, "iframe"):
                headers = headers_of(frame.get_attribute("src"))
                self.assertEqual(headers["Content-Security-Policy"],
                                 PAGE_POLICY + "; frame-ancestors " + origin)
                self.assertEqual(headers["X-Frame-Options"], "DENY")
            for frame, check in (("vfd", "display-text"), ("kq71", "receipts"), ("d304", "sign")):
                self.browser.switch_to.frame(self.browser.find_element(By.ID, frame))
                self.wait(lambda b: b.find_element(By.ID, "live").text == "live")
                if frame == "vfd":
                    self.wait(lambda b: "Total" in b.find_element(By.ID, "display-text").text)
                elif frame == "kq71":
                    self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, "#receipts li")) == 1)
                else:
                    self.wait(lambda b: int(b.find_element(By.ID, check).get_attribute("data-lit")
                                            or 0) > 100)
                self.browser.switch_to.default_content()
            time.sleep(0.5)  # the receipt thumbnails and pictures finish drawing
            self.assertEqual(self.console_errors(), [])
            self.shot("demo-view")
            if os.environ.get("KQ_DOCS_IMAGES") == "1":
                os.makedirs(os.path.join(ROOT, "docs", "images"), exist_ok=True)
                self.browser.save_screenshot(os.path.join(ROOT, "docs", "images", "demo-view.png"))
        finally:
            demo.send_signal(signal.SIGTERM)
            rest, _ = demo.communicate(timeout=20)
        self.assertEqual(demo.returncode, 0, rest)
        self.assertFalse(os.path.exists(folder), "the demo left its devices' folder")
        self.assertTrue(os.path.exists(os.path.join(out, "sign.png")))


class HostBytes(unittest.TestCase):
    """What a host sends reaches the state as valid JSON, whatever the bytes."""

    def test_state_is_ascii_json_when_the_host_sends_raw_bytes(self):
        folder = tempfile.mkdtemp(prefix="kq-view-bytes-")
        emulator = Emulator("escpos", folder, "--http", "0")
        try:
            # A CODE39 barcode that cannot be encoded: its text, copied into the log, holds
            # Latin-1 letters, an escape sequence, a backslash and a newline.
            data = b"A\xe9\xff\x1b[2J\\\nZ"
            fd = os.open(emulator.link, os.O_RDWR | os.O_NOCTTY)
            try:
                os.write(fd, b"\x1b@\x1dk\x04" + data + b"\x00\n")
            finally:
                os.close(fd)
            deadline = time.monotonic() + 10
            while True:
                with urllib.request.urlopen(emulator.url + "api/state", timeout=5) as r:
                    raw = r.read()
                text = raw.decode("utf-8")  # strict: the body is UTF-8
                state = json.loads(text)
                notes = [line for line in state["log"] if "cannot be encoded" in line]
                if notes or time.monotonic() > deadline:
                    break
            self.assertTrue(notes, state["log"])
            # Every byte of the body is printable ASCII: control characters and what is past
            # ASCII are written as escapes.
            self.assertTrue(all(0x20 <= b < 0x7F for b in raw), raw)
        finally:
            emulator.stop()
            shutil.rmtree(folder, ignore_errors=True)


class Limits(unittest.TestCase):
    """The server's bounds, with plain sockets: headers, connections."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kq-view-limits-")
        self.emulator = Emulator("vfd", self.folder, "--http", "0")
        self.host = self.emulator.url[len("http://"):-1]
        self.port = int(self.host.split(":")[1])

    def tearDown(self):
        self.emulator.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def raw(self, text, timeout=5):
        """The status of one request sent as it stands, or None when the server closed on it."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                s.sendall(text.encode())
                answer = s.recv(4096).decode(errors="replace")
            except (ConnectionResetError, BrokenPipeError, socket.timeout):
                return None
        match = re.match(r"HTTP/1\.1 (\d+)", answer)
        return int(match.group(1)) if match else None

    def test_at_most_100_headers(self):
        def get(headers):
            extra = "".join(f"X-Filler-{i}: {i}\r\n" for i in range(headers - 1))
            return self.raw(f"GET /api/state HTTP/1.1\r\nHost: {self.host}\r\n{extra}"
                            "Connection: close\r\n\r\n")
        self.assertEqual(get(99), 200)  # with Connection: 100 headers
        self.assertEqual(get(100), 431)

    def test_at_most_64_connections(self):
        streams = []
        try:
            for _ in range(64):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                s.sendall(f"GET /api/events HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
                self.assertIn(b"200", s.recv(4096))
                streams.append(s)
            self.assertIsNone(self.raw(f"GET /api/state HTTP/1.1\r\nHost: {self.host}\r\n"
                                       "Connection: close\r\n\r\n"))
        finally:
            for s in streams:
                s.close()
        # The streams gone, the server takes requests again.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            status = self.raw(f"GET /api/state HTTP/1.1\r\nHost: {self.host}\r\n"
                              "Connection: close\r\n\r\n")
            if status == 200:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
