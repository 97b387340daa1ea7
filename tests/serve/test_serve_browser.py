"""kq-serve from web pages in real headless chromium (selenium): a page served from another
loopback origin prints a receipt through kq.js and the printer's picture shows it; a page from
an origin that is not allowed is refused and nothing prints; paper-out switched on the
emulator's control socket reaches the page as a status event; the web POS page of
docs/serve.md works as it stands there."""

import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from serve_support import BOUND, ROOT, Emulator, Serve, wait_until

try:
    import selenium  # noqa: F401
except ImportError:
    # Debian's python3-selenium, when the python3 that runs the tests is not Debian's own.
    sys.path.append("/usr/lib/python3/dist-packages")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"

# The till's page: the service's address and token come in the fragment, never sent anywhere.
PAGE = """<!doctype html>
<meta charset="utf-8"><title>till</title>
<p id="state">starting</p><p id="job"></p><p id="paper"></p>
<script type="module">
const hash = new URLSearchParams(location.hash.slice(1));
const base = hash.get("serve"), token = hash.get("token");
const show = (id, text) => { document.getElementById(id).textContent = text; };
const receipt = [["KQ71Prn", "KQ SERVE TEST", 1], ["KQ71Prn", "Coffee   2.50", 1],
                 ["KQ71LinFed", 3], ["KQ71FulCut"]];
try {
  const { KQ } = await import(base + "/v1/kq.js");
  const kq = await KQ.connect(base, token);
  kq.on("status", (e) => {
    if (e.device === "receipt") show("paper", e.status.paper_out ? "paper out" : "paper ok");
  });
  show("state", "connected");
  const job = await kq.device("receipt").job(receipt);
  show("job", job.state);
} catch (e) {
  // A page that may not load the client still tries the API with the token itself.
  try {
    await fetch(base + "/v1/devices/receipt/jobs", {method: "POST", body: JSON.stringify(
        {calls: receipt}), headers: {Authorization: "Bearer " + token,
                                     "Content-Type": "application/json"}});
    show("state", "answered");
  } catch (e2) {
    show("state", "refused");
  }
}
</script>
"""


def docs_page(serve_origin):
    """The web POS page of docs/serve.md, pointed at this run's kq-serve."""
    with open(os.path.join(ROOT, "docs", "serve.md")) as f:
        text = f.read()
    page = text.split("```html\n", 1)[1].split("```", 1)[0]
    return page.replace("http://127.0.0.1:8910", serve_origin)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PageServer:
    """The page on a loopback port of its own: another origin than kq-serve's."""

    def __init__(self, folder):
        handler = functools.partial(QuietHandler, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.origin = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=800,600", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def read_text(png):
    # One OpenMP thread: tesseract's threads spin while they wait for each other, and several
    # OCR runs side by side on a loaded machine then take minutes instead of a second.
    run = subprocess.run(["tesseract", png, "-", "--psm", "6"], capture_output=True, text=True,
                         timeout=600, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    return " ".join(run.stdout.split())


class ServeBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kq-serve-browser-")
        pages = os.path.join(cls.folder, "pages")
        os.makedirs(pages)
        with open(os.path.join(pages, "till.html"), "w") as f:
            f.write(PAGE)
        cls.allowed = PageServer(pages)
        cls.foreign = PageServer(pages)
        cls.printer = Emulator("kq71", cls.folder, "receipt")
        cls.poll = 200
        cls.serve = Serve(cls.folder, ["--device", "receipt=COM2,kq71",
                                       "--map", f"COM2={cls.printer.link}",
                                       "--allow-origin", cls.allowed.origin,
                                       "--poll", str(cls.poll)])
        with open(os.path.join(pages, "pos.html"), "w") as f:
            f.write(docs_page(cls.serve.origin))
        with open(os.path.join(pages, "blank.html"), "w") as f:
            f.write("<!doctype html><title>blank</title>")
        cls.browser = start_browser(os.path.join(cls.folder, "profile"))

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.serve.stop()
        cls.printer.stop()
        cls.allowed.stop()
        cls.foreign.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def open(self, server):
        self.browser.get(f"{server.origin}/till.html#serve={self.serve.origin}"
                         f"&token={self.serve.token}")

    def text(self, element):
        return self.browser.find_element(By.ID, element).text

    def wait_text(self, element, wanted, bound=BOUND):
        WebDriverWait(self.browser, bound, poll_frequency=0.05).until(
            lambda b: b.find_element(By.ID, element).text == wanted)

    def test_1_allowed_page_prints_a_receipt_and_hears_paper_out(self):
        self.open(self.allowed)
        self.wait_text("job", "done")
        self.assertEqual(self.text("state"), "connected")
        self.wait_text("paper", "paper ok")
        png = wait_until(lambda: self.printer.receipts(), what="the receipt's picture")[0]
        text = read_text(os.path.join(self.printer.out, png))
        self.assertIn("KQ SERVE TEST", text)
        self.assertIn("Coffee", text)
        # Paper out on the printer reaches the open page by itself, within a poll or two.
        self.printer.fault("paper-out")
        self.wait_text("paper", "paper out", bound=(self.poll + 200) / 1000 * 10)
        self.printer.fault("paper-out", False)
        self.wait_text("paper", "paper ok")

    def test_2_foreign_page_is_refused_and_nothing_prints(self):
        before = self.printer.recorded()
        printed = self.printer.receipts()
        self.open(self.foreign)
        self.wait_text("state", "refused")
        self.assertEqual(self.text("job"), "")
        after = self.printer.recorded()[len(before):]
        self.assertEqual(after.replace(b"\x1bv", b""), b"")  # status polls only
        self.assertEqual(self.printer.receipts(), printed)

    def test_3_the_documented_page_prints_and_shows_the_printer(self):
        printed = len(self.printer.receipts())
        # The till's setup puts the token where the page looks for it.
        self.browser.get(f"{self.allowed.origin}/blank.html")
        self.browser.execute_script("localStorage.setItem('kq-token', arguments[0])",
                                    self.serve.token)
        self.browser.get(f"{self.allowed.origin}/pos.html")
        self.wait_text("printer", "ready")
        self.browser.find_element(By.ID, "sale").click()
        self.wait_text("result", "printed")
        wait_until(lambda: len(self.printer.receipts()) > printed, what="the sale's receipt")
        self.printer.fault("paper-out")
        self.wait_text("printer", "paper out")
        self.browser.find_element(By.ID, "sale").click()
        WebDriverWait(self.browser, BOUND, poll_frequency=0.05).until(
            lambda b: b.find_element(By.ID, "result").text.startswith("not printed: "))
        self.printer.fault("paper-out", False)
        self.wait_text("printer", "ready")


if __name__ == "__main__":
    unittest.main()
