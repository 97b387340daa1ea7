"""The live page of kqemu escpos in a real browser, as the other printers' pages are tested in
test_live_view.py: the paper grows as the receipt comes, a cut receipt is listed and served, a
fault button sets the fault the status answers report, and the drawer follows the host's pulse."""

import os
import unittest

import test_live_view as live
from test_live_view import CHROMEDRIVER, request, webdriver

if webdriver is not None:
    from selenium.webdriver.common.by import By


def send(emulator, data):
    """Writes bytes to the emulator's pty as a host would."""
    fd = os.open(emulator.link, os.O_WRONLY | os.O_NOCTTY)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


@unittest.skipIf(webdriver is None or not os.path.exists(CHROMEDRIVER), "no selenium/chromium")
class EscposView(unittest.TestCase):
    # The browser, the emulators and the waits are those of test_live_view.py's pages.
    def test_page_loads_without_a_console_error(self):
        e = self.emulate("escpos", "--http", "0")
        self.browser.get_log("browser")
        self.open(e.url)
        self.assertEqual(self.browser.find_element(By.ID, "device").text, "escpos")
        self.assertEqual(self.console_errors(), [])

    def test_paper_grows_and_the_cut_receipt_is_listed_and_served(self):
        e = self.emulate("escpos", "--http", "0")
        self.open(e.url)
        send(e, b"\x1b@Coffee          2.50\nCroissant       1.80\n")

        def shown(b):
            rows = e.state()["paper_rows"]
            return rows > 0 and b.execute_script(
                "const p = document.getElementById('paper');"
                "return [p.dataset.rows, p.complete && p.naturalHeight];") == [str(rows), rows]
        self.wait(shown)
        send(e, b"TOTAL           4.30\n\x1dV\x00")
        self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, "#receipts li a")) == 1)
        link = self.browser.find_element(By.CSS_SELECTOR, "#receipts li a").get_attribute("href")
        self.assertTrue(link.endswith("/receipt/1.png"))
        status, body = request(link)
        self.assertEqual(status, 200)
        with open(os.path.join(e.out, "receipt-001.png"), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertEqual(e.state()["receipts"], 1)
        self.not_reloaded()
        self.shot("escpos-receipt")

    def test_paper_out_button_is_the_paper_out_fault(self):
        e = self.emulate("escpos", "--http", "0")
        self.open(e.url)
        button = self.browser.find_element(By.CSS_SELECTOR, 'button[data-fault="paper-out"]')
        self.assertEqual(button.get_attribute("aria-pressed"), "false")
        button.click()
        self.wait(lambda b: button.get_attribute("aria-pressed") == "true")
        self.assertTrue(e.state()["faults"]["paper-out"])
        # Not printing: the line sent now leaves the paper blank, and the log says so.
        send(e, b"dropped\n")
        self.wait(lambda b: "not printing" in b.find_element(By.ID, "log").text)
        self.assertEqual(e.state()["paper_rows"], 0)
        self.not_reloaded()

    def test_drawer_follows_the_pulse_and_the_log_shows_stray_bytes(self):
        e = self.emulate("escpos", "--http", "0", "--drawer-close-after", "60")
        self.open(e.url)
        self.assertEqual(self.browser.find_element(By.ID, "drawer-state").text, "closed")
        # ESC p 0 25 250: a pulse on pin 2; the drawer stands open on the page.
        send(e, b"\x1bp\x00\x19\xfa")
        self.wait(lambda b: b.find_element(By.ID, "drawer-state").text == "open")
        self.assertEqual(e.state()["drawer"], "open")
        # A byte that starts no command is listed with the rest of the log.
        send(e, b"\x1b\x80")
        self.wait(lambda b: "not understood at byte 5: 1B 80" in
                  b.find_element(By.ID, "log").text)
        self.not_reloaded()


for _name in ("setUpClass", "tearDownClass", "setUp", "tearDown", "emulate", "open", "wait",
              "not_reloaded", "console_errors", "shot"):
    setattr(EscposView, _name, live.LiveView.__dict__[_name])


if __name__ == "__main__":
    unittest.main()
