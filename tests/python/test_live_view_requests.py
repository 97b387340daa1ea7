"""The live view's HTTP answers as a script or a rebinding page on the same machine meets them,
with plain requests: tokens that are nearly the right one, a body that grows past the limit after
its upload started, the Host names each listening address answers to, the addresses --http takes,
methods no route takes, malformed receipt paths, fault requests the device cannot take or that
change nothing, the drawer's state, also when it closes by itself, and the device's state from
the first request on. Each refused request leaves the device as it was."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from test_live_view import KQEMU, Emulator, request

FAULT_ON = json.dumps({"name": "paper-out", "on": True}).encode()


def other(token, at):
    """The token with its hex digit at `at` changed."""
    return token[:at] + ("1" if token[at] == "0" else "0") + token[at + 1:]


def raw(port, text, host="127.0.0.1"):
    """The status and headers of one request sent as it stands; None when the server closed."""
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(text if isinstance(text, bytes) else text.encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            part = s.recv(4096)
            if not part:
                break
            answer += part
    match = re.match(rb"HTTP/1\.1 (\d+)", answer)
    return (int(match.group(1)), answer.decode(errors="replace")) if match else (None, "")


def wait_for(condition, what):
    """Polls the emulator's state until `condition` holds (it follows a write the test made)."""
    deadline = time.monotonic() + 10
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never came: " + what)
        time.sleep(0.02)


def send(emulator, data):
    fd = os.open(emulator.link, os.O_WRONLY | os.O_NOCTTY)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def own_address():
    """An IPv4 address of this machine that is not a loopback one, or None."""
    try:
        out = subprocess.run(["hostname", "-I"], capture_output=True, text=True, timeout=10)
    except OSError:
        return None
    for word in out.stdout.split():
        if re.fullmatch(r"\d+\.\d+\.\d+\.\d+", word) and not word.startswith("127."):
            return word
    return None


class ViewRequests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kq-view-requests-")
        self.emulators = []

    def tearDown(self):
        for e in self.emulators:
            e.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def emulate(self, device, *extra):
        e = Emulator(device, self.folder, "--http", "0", *extra)
        self.emulators.append(e)
        e.host = e.url[len("http://"):-1]
        e.port = int(e.host.split(":")[1])
        status, page = request(e.url)
        self.assertEqual(status, 200)
        e.token = re.search(r'name="kq-token" content="([0-9a-f]+)"', page.decode()).group(1)
        return e

    def test_the_first_request_after_the_view_line_finds_the_device(self):
        # Read the moment the view line is printed: the state is the device's own already, and
        # a fault of its own is taken (each start gives the page's first request another moment).
        for device, fault in (("vfd", "cts-off"), ("kq71", "paper-out")) * 3:
            with self.subTest(device=device):
                e = Emulator(device, self.folder, "--http", "0")
                self.emulators.append(e)
                state = e.state()
                self.assertEqual((state.get("kind"), state.get("faults", {}).get(fault)),
                                 ("display" if device == "vfd" else "printer", False))
                status, page = request(e.url)
                token = re.search(r'name="kq-token" content="([0-9a-f]+)"', page.decode()).group(1)
                status, _ = request(e.url + "api/fault",
                                    json.dumps({"name": fault, "on": True}).encode(),
                                    {"X-KQ-Token": token})
                self.assertEqual(status, 200)
                e.stop()
                self.emulators.remove(e)

    def test_a_token_that_is_nearly_the_right_one_is_refused(self):
        e = self.emulate("kq71")
        t = e.token
        cases = [
            ("one character more", t + "0"),
            ("its last character missing", t[:-1]),
            ("twice", t + t),
            ("its first character changed", other(t, 0)),
            ("its middle character changed", other(t, len(t) // 2)),
            ("its last character changed", other(t, len(t) - 1)),
            ("upper case", t.upper() if t.upper() != t else other(t, 1)),
            ("empty", ""),
        ]
        for name, token in cases:
            with self.subTest(name):
                status, body = request(e.url + "api/fault", FAULT_ON, {"X-KQ-Token": token})
                self.assertEqual((status, body), (403, b"wrong token\n"))
                self.assertFalse(e.state()["faults"]["paper-out"])
        self.assertEqual(request(e.url + "api/fault", FAULT_ON, {"X-KQ-Token": t})[0], 200)
        self.assertTrue(e.state()["faults"]["paper-out"])

    def test_only_the_servers_own_origin_may_post(self):
        e = self.emulate("kq71")
        for origin in (f"http://{e.host}.evil.example", f"http://{e.host}0", f"http://{e.host}/",
                       f"https://{e.host}", f"http://evil.example/{e.host}", "null"):
            with self.subTest(origin=origin):
                status, _ = request(e.url + "api/fault", FAULT_ON,
                                    {"X-KQ-Token": e.token, "Origin": origin})
                self.assertEqual(status, 403)
                self.assertFalse(e.state()["faults"]["paper-out"])
        status, _ = request(e.url + "api/fault", FAULT_ON,
                            {"X-KQ-Token": e.token, "Origin": f"HTTP://{e.host}"})
        self.assertEqual(status, 200)

    def test_the_state_is_ascii_whatever_the_display_shows(self):
        # 82 is an e with an acute accent in the display's table: the state escapes it.
        e = self.emulate("vfd")
        send(e, b"Caf\x82")
        wait_for(lambda: e.state()["lines"][0].startswith("Caf\u00e9"), "the text")
        with urllib.request.urlopen(e.url + "api/state", timeout=5) as r:
            raw_state = r.read()
        self.assertIn(b"Caf\\u00e9", raw_state)
        self.assertTrue(all(0x20 <= b < 0x7F for b in raw_state), raw_state)

    def test_a_chunked_body_that_grows_past_the_limit_is_refused(self):
        # A fault request in 16 KiB chunks, spaces after the JSON: 80 KiB in all, each chunk well
        # under the 64 KiB limit. As a whole it is too large and changes nothing.
        e = self.emulate("kq71")
        body = FAULT_ON + b" " * (80 * 1024 - len(FAULT_ON))
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 16384]), body[i:i + 16384])
                          for i in range(0, len(body), 16384))
        head = (f"POST /api/fault HTTP/1.1\r\nHost: {e.host}\r\nX-KQ-Token: {e.token}\r\n"
                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n").encode()
        status, _ = raw(e.port, head + chunks + b"0\r\n\r\n")
        self.assertEqual(status, 413)
        self.assertFalse(e.state()["faults"]["paper-out"])
        # The same request within the limit is taken.
        small = FAULT_ON + b" " * 1000
        status, _ = raw(e.port, head + b"%x\r\n%s\r\n0\r\n\r\n" % (len(small), small))
        self.assertEqual(status, 200)
        self.assertTrue(e.state()["faults"]["paper-out"])

    def test_each_address_answers_to_its_own_host_names_only(self):
        # (--http host, the host the view line names, the addresses a client connects to). On a
        # loopback address the loopback names are the server's too; on every address (0.0.0.0),
        # only the address a connection came in on is.
        address = own_address()
        listens = [("127.0.0.1", "127.0.0.1", ["127.0.0.1"]),
                   ("localhost", "127.0.0.1", ["127.0.0.1"]),
                   ("0.0.0.0", "0.0.0.0", ["127.0.0.1"] + ([address] if address else []))]
        if address is not None:
            listens.append((address, address, [address]))
        for listen, shown, connects in listens:
            with self.subTest(listen=listen):
                out = os.path.join(self.folder, "out-" + listen)
                os.makedirs(out, exist_ok=True)
                process = subprocess.Popen(
                    [KQEMU, "vfd", "--link", os.path.join(self.folder, "vfd-" + listen),
                     "--out", out, "--http", listen + ":0"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    process.stdout.readline()
                    line = process.stdout.readline()
                    match = re.fullmatch(r"kqemu: view on http://(\S+):(\d+)/\n", line)
                    self.assertIsNotNone(match, line)
                    self.assertEqual(match.group(1), shown)
                    port = int(match.group(2))
                    loopback = shown.startswith("127.")
                    for connect in connects:
                        cases = [
                            (f"{connect}:{port}", 200),
                            (f"localhost:{port}", 200 if loopback else 403),
                            (f"LocalHost:{port}", 200 if loopback else 403),
                            (f"[::1]:{port}", 200 if loopback else 403),
                            (f"127.0.0.1:{port}", 200 if loopback or connect == "127.0.0.1"
                             else 403),
                            (f"{shown}:{port}", 200),  # the address the view line names
                            ("localhost", 403),
                            (f"localhost:{port + 1}", 403),
                            (f"{connect}:{port + 1}", 403),
                            (f"{connect}.evil.example:{port}", 403),
                            (f"evil.example:{port}", 403),
                        ]
                        for host, status in cases:
                            with self.subTest(connect=connect, host=host):
                                got, _ = raw(port, f"GET /api/state HTTP/1.1\r\nHost: {host}\r\n"
                                                   "Connection: close\r\n\r\n", connect)
                                self.assertEqual(got, status)
                finally:
                    process.terminate()
                    process.communicate(timeout=10)

    def test_http_takes_a_port_of_16_bits_and_an_ip_address_or_localhost(self):
        for where in ("-1", "-0", "65536", "99999", "100000", "127.0.0.1:65536", "127.0.0.1:-1",
                      "127.0.0.1:-0", "127.0.0.1:+80",
                      "127.0.0.1:", ":8080", "[]:8080", "0x7f.0.0.1:0", "example.invalid:0"):
            with self.subTest(where=where):
                out = subprocess.run(
                    [KQEMU, "vfd", "--link", os.path.join(self.folder, "vfd"), "--out",
                     self.folder, "--http", where],
                    capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual(out.returncode, 1)
                self.assertRegex(out.stderr, r"^kqemu: --http: bad (address|host) ")

    def test_a_method_no_route_takes_is_refused_with_those_it_takes(self):
        e = self.emulate("vfd")
        for method in ("PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"):
            for path in ("/", "/api/fault", "/api/state"):
                with self.subTest(method=method, path=path):
                    status, answer = raw(e.port, f"{method} {path} HTTP/1.1\r\nHost: {e.host}\r\n"
                                                 "Content-Length: 0\r\nConnection: close\r\n\r\n")
                    self.assertEqual(status, 405)
                    self.assertIn("\r\nAllow: GET, HEAD, POST\r\n", answer)
        self.assertEqual(raw(e.port, f"HEAD / HTTP/1.1\r\nHost: {e.host}\r\n"
                                     "Connection: close\r\n\r\n")[0], 200)

    def test_a_path_that_only_begins_as_a_route_finds_nothing(self):
        e = self.emulate("vfd")
        for path in ("api/statex", "api/state/x", "view.js.map", "view.css/", "favicon.ico.php",
                     "picture.png/x", "api/eventsx", "receiptx/1.png"):
            with self.subTest(path=path):
                self.assertEqual(request(e.url + path)[0], 404)
        self.assertEqual(request(e.url + "api/state")[0], 200)

    def test_malformed_receipt_paths_find_nothing(self):
        control = os.path.join(self.folder, "control")
        e = self.emulate("escpos", "--control", control)
        send(e, b"\x1b@KQ receipt\n\x1dV\x00")
        wait_for(lambda: e.state().get("receipts") == 1, "the cut receipt")
        self.assertEqual(request(e.url + "receipt/1.png")[0], 200)
        # The paper not cut yet, written out by a snapshot as the next receipt's file: it is no
        # receipt of the page's until it is cut.
        send(e, b"KQ not cut yet\n")
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(control)
            s.sendall(b"snapshot\n")
            self.assertEqual(s.recv(64), b"ok\n")
        self.assertTrue(os.path.exists(os.path.join(e.out, "receipt-002.png")))
        for rest in (".png", "1", "1.", "1.pn", "1.pngx", "1.png.png", "1.PNG", "1png", "-1.png",
                     "-.png", "+1.png", "%201.png", "1/.png", "0.png", "2.png", "1234567.png",
                     "a.png", "1a.png", "..png", ""):
            with self.subTest(path="receipt/" + rest):
                self.assertEqual(request(e.url + "receipt/" + rest)[0], 404)
        self.assertEqual(e.state()["receipts"], 1)

    def test_fault_requests_the_device_cannot_take_are_refused(self):
        printer = self.emulate("kq71")
        display = self.emulate("vfd")
        cases = [
            (printer, {"name": "bad-checksum", "on": True}),  # the KQ7's alone
            (display, {"name": "paper-out", "on": True}),  # a printer's fault
            (display, {"name": "silent", "on": True}),  # the infrared adapter's
            (printer, {"name": "no-such-fault", "on": True}),
            (printer, {"name": "paper-out", "on": 1}),
            (printer, {"name": "paper-out", "on": "true"}),
            (printer, {"name": "paper-out"}),
            (printer, {"on": True}),
            (printer, ["paper-out", True]),
        ]
        for e, body in cases:
            with self.subTest(body=body):
                status, _ = request(e.url + "api/fault", json.dumps(body).encode(),
                                    {"X-KQ-Token": e.token})
                self.assertEqual(status, 400)
                self.assertFalse(any(e.state()["faults"].values()))

    def test_the_drawer_state_follows_the_fault_the_pulse_and_its_closing(self):
        # The fault, on a printer that kicks its drawer (escpos) and on one that only reports it.
        for device in ("p20", "escpos"):
            e = self.emulate(device, *(["--drawer-close-after", "0.3"] if device == "escpos" else []))
            self.assertEqual(e.state()["drawer"], "closed")
            for on, shown in ((True, "open"), (False, "closed")):
                with self.subTest(device=device, on=on):
                    status, _ = request(e.url + "api/fault",
                                        json.dumps({"name": "drawer-open", "on": on}).encode(),
                                        {"X-KQ-Token": e.token})
                    self.assertEqual((status, e.state()["drawer"]), (200, shown))
        # ESC p 0 25 250 kicks it open; it closes by itself, which the page is told of too.
        send(e, b"\x1bp\x00\x19\xfa")
        wait_for(lambda: e.state()["drawer"] == "open", "the drawer open")
        wait_for(lambda: e.state()["drawer"] == "closed", "the drawer closed")
        self.assertTrue(any(line.endswith("drawer closed") for line in e.state()["log"]))

    def test_fault_names_are_read_and_echoed_as_json_strings(self):
        e = self.emulate("kq71")
        # Escapes in the request are the characters they stand for.
        status, _ = request(e.url + "api/fault", b'{"name": "paper\\u002dout", "on": true}',
                            {"X-KQ-Token": e.token})
        self.assertEqual(status, 200)
        self.assertTrue(e.state()["faults"]["paper-out"])
        # A name that is none comes back escaped: a backslash, a line end and an escape
        # character stay inside the one line of the answer.
        name = "paper\\out\n\x1b[2J"
        status, answer = request(e.url + "api/fault", json.dumps({"name": name, "on": True})
                                 .encode(), {"X-KQ-Token": e.token})
        self.assertEqual((status, answer),
                         (400, b'this device has no fault "paper\\\\out\\n\\u001b[2J"\n'))

    def test_a_fault_set_to_the_value_it_has_is_answered(self):
        # The display's own fault and a printer's, each set twice and cleared twice: every request
        # is answered at once with the state it asked for, changed or not.
        for device, fault in (("vfd", "cts-off"), ("kq71", "paper-out")):
            e = self.emulate(device)
            for on in (True, True, False, False):
                with self.subTest(device=device, on=on):
                    body = json.dumps({"name": fault, "on": on}).encode()
                    status, answer = request(e.url + "api/fault", body, {"X-KQ-Token": e.token})
                    self.assertEqual((status, answer),
                                     (200, json.dumps({"name": fault, "on": on},
                                                      separators=(",", ":")).encode()))
                    self.assertEqual(e.state()["faults"][fault], on)


if __name__ == "__main__":
    unittest.main()
