# One file past 400 lines: the API cases share one kq-serve and its emulated printers.
"""kq-serve's API against emulated printers: jobs that run and confirm, ?wait=0 and GET
/v1/jobs/N, the devices list, CORS for allowed origins, and a table of bad requests, each
answered with its status and a JSON error while nothing at all reaches any device; requests at
the limits taken, a device's 8-bit reply read back as its characters, a call that names no port
sent to its own device, and the options and token files refused with what is wrong."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import termios
import tty
import unittest

from serve_support import KQ_SERVE, Emulator, Serve, wait_until

ALLOWED = "http://127.0.0.1:1"
# Given to --allow-origin in capitals; browsers send origins in lower case.
ALLOWED_IN_CAPITALS = "HTTP://LOCALHOST:3"


def other(token, at):
    """The token with the hex digit at `at` changed."""
    return token[:at] + ("1" if token[at] == "0" else "0") + token[at + 1:]


class ServeApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kq-serve-api-")
        # The KQ3 has no status query, so nothing is sent to it unless a job sends it; the
        # second device's port leads nowhere, so it is offline.
        cls.kq3 = Emulator("kq3", cls.folder)
        cls.serve = Serve(cls.folder, [
            "--device", "receipt=COM2,kq3", "--map", f"COM2={cls.kq3.link}",
            "--device", "gone=COM3,kq71", "--map", f"COM3={os.path.join(cls.folder, 'none')}",
            "--device", "old=COM4,kq7", "--map", f"COM4={os.path.join(cls.folder, 'none')}",
            "--device", "till=COM5,drawer",
            "--allow-origin", ALLOWED, "--allow-origin", ALLOWED_IN_CAPITALS, "--poll", "100"])

    @classmethod
    def tearDownClass(cls):
        cls.serve.stop()
        cls.kq3.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_bad_requests_are_refused_and_send_nothing(self):
        s = self.serve
        good = {"calls": [["KQ3Prn", "x", 1]]}
        jobs = "/v1/devices/receipt/jobs"
        host = {"Host": f"127.0.0.1:{s.port}"}
        cases = [
            # (what, method, path, body, raw body, headers, with token, status, error says)
            ("malformed JSON", "POST", jobs, None, b'{"calls": [', {}, True, 400, "not JSON"),
            ("calls not a list", "POST", jobs, {"calls": 5}, None, {}, True, 400, "calls"),
            ("a call not a list", "POST", jobs, {"calls": ["KQ3Prn"]}, None, {}, True, 400,
             "call 0"),
            ("a string for an int", "POST", jobs, {"calls": [["KQ3Prn", "x", "1"]]}, None, {},
             True, 400, "argument n"),
            ("an int for a string", "POST", jobs, {"calls": [["KQ3Prn", 7, 1]]}, None, {}, True,
             400, "argument text"),
            ("text beyond 8 bits", "POST", jobs, {"calls": [["KQ3Prn", "\u20ac", 1]]}, None, {},
             True, 400, "argument text"),
            ("text just past 8 bits", "POST", jobs, {"calls": [["KQ3Prn", "\u0100", 1]]}, None,
             {}, True, 400, "argument text"),
            # On the offline device: a number taken wrongly could be billions of line feeds.
            ("an int past 32 bits", "POST", "/v1/devices/gone/jobs",
             {"calls": [["KQ71Prn", "x", 2**32]]}, None, {}, True, 400, "argument n"),
            ("an int below 32 bits", "POST", "/v1/devices/gone/jobs",
             {"calls": [["KQ71Prn", "x", -2**31 - 1]]}, None, {}, True, 400, "argument n"),
            ("a fraction for an int", "POST", jobs, {"calls": [["KQ3Prn", "x", 1.5]]}, None, {},
             True, 400, "argument n"),
            ("a byte over 255", "POST", jobs, {"calls": [["KQSendPort", [27, 256], 2]]}, None, {},
             True, 400, "argument data"),
            ("a negative byte", "POST", jobs, {"calls": [["KQSendPort", [27, -1], 2]]}, None, {},
             True, 400, "argument data"),
            ("an empty buffer", "POST", jobs, {"calls": [["GetKqSta", 0]]}, None, {}, True, 400,
             "argument buffer"),
            ("a buffer over 64 KiB", "POST", jobs, {"calls": [["GetKqSta", 65537]]}, None, {},
             True, 400, "argument buffer"),
            ("a name not a string", "POST", jobs, {"calls": [[5]]}, None, {}, True, 400, "call 0"),
            ("an empty call", "POST", jobs, {"calls": [[]]}, None, {}, True, 400, "call 0"),
            ("no calls", "POST", jobs, {"calls": []}, None, {}, True, 400, "at least one call"),
            ("too few arguments", "POST", jobs, {"calls": [["KQ3Prn", "x"]]}, None, {}, True, 400,
             "takes 2 arguments"),
            ("too many arguments", "POST", jobs, {"calls": [["KQ3FulCut", 1]]}, None, {}, True,
             400, "takes 0 arguments"),
            ("a count past the bytes", "POST", jobs,
             {"calls": [["KQSendPort", [27, 64], 3]]}, None, {}, True, 400, "count"),
            ("unknown function", "POST", jobs, {"calls": [["KQ3Print", "x", 1]]}, None, {}, True,
             400, "unknown function"),
            # A good call first: the job is checked whole before any of it runs.
            ("another family's function", "POST", jobs,
             {"calls": [["KQ3Prn", "x", 1], ["KQ71Prn", "x", 1]]}, None, {}, True, 409,
             "not a function of a kq3"),
            ("a file name from the request", "POST", "/v1/devices/gone/jobs",
             {"calls": [["KQ71BitMapD", "/etc/passwd"]]}, None, {}, True, 409, "reads a file"),
            ("a port function", "POST", jobs, {"calls": [["KQOpenPort", "9600,N,8,1"]]}, None, {},
             True, 409, "KQOpenPort"),
            ("a KQ71 function on a KQ7", "POST", "/v1/devices/old/jobs",
             {"calls": [["KQ71Prn", "x", 1]]}, None, {}, True, 409, "not a function of a kq7"),
            ("a port-level call on the drawer", "POST", "/v1/devices/till/jobs",
             {"calls": [["KQSendPort", "ab", 2]]}, None, {}, True, 409,
             "not a function of a drawer"),
            ("a body over 1 MiB", "POST", jobs, None, b" " * (1024 * 1024 + 1), {}, True, 413,
             "1048576"),
            ("more than 1000 calls", "POST", jobs, {"calls": [["KQ3FulCut"]] * 1001}, None, {},
             True, 413, "1000"),
            ("buffers over 64 KiB in all", "POST", jobs,
             {"calls": [["GetKqSta", 32768], ["GetKqSta", 32768], ["GetKqSta", 1]]}, None, {},
             True, 413, "call 2: the job's buffers come to more than 65536 bytes"),
            ("no token", "POST", jobs, good, None, {}, False, 401, "no token"),
            ("wrong token", "POST", jobs, good, None, {"Authorization": "Bearer " + "0" * 64}, False,
             401, "wrong token"),
            ("the token and one character more", "POST", jobs, good, None,
             {"Authorization": f"Bearer {s.token}0"}, False, 401, "wrong token"),
            ("the token short of its last character", "POST", jobs, good, None,
             {"Authorization": f"Bearer {s.token[:-1]}"}, False, 401, "wrong token"),
            ("the token with its first character changed", "POST", jobs, good, None,
             {"Authorization": f"Bearer {other(s.token, 0)}"}, False, 401, "wrong token"),
            ("the token with its middle character changed", "POST", jobs, good, None,
             {"Authorization": f"Bearer {other(s.token, 32)}"}, False, 401, "wrong token"),
            ("the token with its last character changed", "POST", jobs, good, None,
             {"Authorization": f"Bearer {other(s.token, 63)}"}, False, 401, "wrong token"),
            ("token in the query", "POST", jobs + f"?token={s.token}", good, None, {}, False, 401,
             "no token"),
            ("token in the query of another GET", "GET", f"/v1/devices?token={s.token}", None,
             None, {}, False, 401, "no token"),
            ("token in the query of a POST to the events", "POST", f"/v1/events?token={s.token}",
             None, None, {}, False, 401, "no token"),
            ("foreign Host", "POST", jobs, good, None, {"Host": f"evil.example:{s.port}"}, True,
             403, "Host"),
            ("Host of another port", "POST", jobs, good, None, {"Host": f"127.0.0.1:{s.port + 1}"},
             True, 403, "Host"),
            ("Host without the port", "POST", jobs, good, None, {"Host": "127.0.0.1"}, True, 403,
             "Host"),
            ("localhost on another port", "POST", jobs, good, None,
             {"Host": f"localhost:{s.port + 1}"}, True, 403, "Host"),
            ("foreign Origin", "POST", jobs, good, None, {"Origin": "http://127.0.0.1:2"}, True, 403,
             "not allowed"),
            ("an Origin that starts with an allowed one", "POST", jobs, good, None,
             {"Origin": ALLOWED + "0"}, True, 403, "not allowed"),
            ("foreign Origin, preflight", "OPTIONS", jobs, None, None,
             {"Origin": "http://evil.example", "Access-Control-Request-Method": "POST"}, False, 403,
             "not allowed"),
            ("unknown device", "POST", "/v1/devices/drawer9/jobs", good, None, {}, True, 404,
             "drawer9"),
            ("device offline", "POST", "/v1/devices/gone/jobs", {"calls": [["KQ71Prn", "x", 1]]},
             None, {}, True, 503, "offline"),
            ("unknown job", "GET", "/v1/jobs/999999", None, None, {}, True, 404, "999999"),
            ("devices without the token", "GET", "/v1/devices", None, None, {}, False, 401, "token"),
            ("more than 100 headers", "GET", "/v1/devices", None, None,
             {f"X-Till-{i}": "1" for i in range(100)}, True, 431, "too many headers"),
            ("a job by GET", "GET", jobs, None, None, {}, True, 405, "takes POST"),
            ("the devices by POST", "POST", "/v1/devices", good, None, {}, True, 405, "takes GET"),
            ("the devices by DELETE", "DELETE", "/v1/devices", None, None, {}, True, 405,
             "takes GET"),
        ]
        for what, method, path, body, raw, headers, token, status, says in cases:
            with self.subTest(what):
                sent = dict(host)
                sent.update(headers)
                got, answer, headers = s.request(method, path, body, sent, token=token, raw=raw)
                self.assertEqual(got, status, answer)
                self.assertIsInstance(answer, dict, answer)
                self.assertIn(says, answer["error"])
                self.assertNotIn(s.token, answer["error"])
                # A page of a foreign origin may not even read why it was refused.
                self.assertNotIn("Access-Control-Allow-Origin", headers)
                if status == 401:
                    self.assertEqual(headers.get("WWW-Authenticate"), 'Bearer realm="kq-serve"')
                if status == 405:
                    self.assertEqual(headers.get("Allow"), says.split()[-1])
        self.assertEqual(self.kq3.recorded(), b"")
        # The same device takes a good job, and only its bytes arrive.
        got, answer, _ = s.job("receipt", [["KQ3Prn", "marker", 1]])
        self.assertEqual((got, answer["state"]), (200, "done"), answer)
        wait_until(lambda: self.kq3.recorded() == b"marker\n", what="the marker job's bytes")

    def test_job_answers_results_and_can_be_asked_later(self):
        s = self.serve
        got, answer, _ = s.job("receipt", [["KQ3Prn", "Coffee   2.50", 1], ["KQSendPort", "ab", 2],
                                           ["GetKqSta", 16], ["KQ3FulCut"]])
        self.assertEqual(got, 200)
        self.assertEqual(answer["state"], "done")
        self.assertEqual(answer["results"][:2], [13, 2])
        self.assertEqual(answer["results"][2]["result"], 1)
        self.assertEqual(len(answer["results"][2]["buffer"]), 16)
        self.assertEqual(answer["results"][3], 2)
        self.assertEqual(answer["status"], {})  # the KQ3 has no status query
        got, queued, _ = s.job("receipt", [["KQ3Prn", "Tea", 1]], wait=False)
        self.assertEqual((got, queued["state"]), (202, "queued"))
        ended = wait_until(lambda: (lambda r: r[1] if r[1]["state"] in ("done", "failed") else None)(
            s.request("GET", f"/v1/jobs/{queued['job']}")), what="the queued job's end")
        self.assertEqual((ended["job"], ended["state"], ended["results"]), (queued["job"], "done", [3]))
        # A number with a character that is not a digit names no job, not even one whose number
        # it would make if that character were taken as one.
        n = queued["job"]
        for wrong in (f"{n // 10 + 1}{chr(ord('0') - 10 + n % 10)}", f"{n}x", f"x{n}"):
            with self.subTest(job=wrong):
                got, answer, _ = s.request("GET", f"/v1/jobs/{wrong}")
                self.assertEqual(got, 404, answer)
        # Only wait=0 leaves the job to run on its own.
        got, waited, _ = s.request("POST", "/v1/devices/receipt/jobs?wait=1",
                                   {"calls": [["KQ3Prn", "Tea", 1]]})
        self.assertEqual((got, waited["state"], waited["results"]), (200, "done", [3]))

    def test_devices_list(self):
        got, answer, _ = self.serve.request("GET", "/v1/devices")
        self.assertEqual(got, 200)
        by_name = {d["name"]: d for d in answer["devices"]}
        self.assertEqual(by_name["receipt"],
                         {"name": "receipt", "port": "COM2", "family": "kq3", "online": True,
                          "status": {}})
        self.assertEqual((by_name["gone"]["port"], by_name["gone"]["online"]), ("COM3", False))
        # A missing device is offline; nothing is made in its place.
        self.assertFalse(os.path.exists(os.path.join(self.folder, "none")))

    def test_allowed_origin_gets_cors_and_preflights(self):
        s = self.serve
        got, _, headers = s.request("OPTIONS", "/v1/devices/receipt/jobs", None, {
            "Origin": ALLOWED, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization, content-type",
            "Access-Control-Request-Private-Network": "true"}, token=False)
        self.assertEqual(got, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], ALLOWED)
        self.assertIn("POST", headers["Access-Control-Allow-Methods"])
        self.assertIn("Authorization", headers["Access-Control-Allow-Headers"])
        self.assertEqual(headers["Access-Control-Allow-Private-Network"], "true")
        got, _, headers = s.request("GET", "/v1/devices", None, {"Origin": ALLOWED})
        self.assertEqual((got, headers["Access-Control-Allow-Origin"]), (200, ALLOWED))
        self.assertEqual(headers["Vary"], "Origin")  # no cache gives one origin's answer to another
        got, _, headers = s.request("GET", "/v1/devices")
        self.assertNotIn("Access-Control-Allow-Origin", headers)

    def test_requests_the_service_takes(self):
        s = self.serve
        cases = [
            # (what, headers beside the usual Host and token)
            ("the scheme in lower case", {"Authorization": f"bearer {s.token}"}),
            ("Host localhost", {"Host": f"localhost:{s.port}"}),
            ("Host in capitals", {"Host": f"LOCALHOST:{s.port}"}),
            ("Host [::1]", {"Host": f"[::1]:{s.port}"}),
            ("an allowed Origin in capitals", {"Origin": ALLOWED.upper()}),
            ("an Origin allowed in capitals", {"Origin": ALLOWED_IN_CAPITALS.lower()}),
        ]
        for what, headers in cases:
            with self.subTest(what):
                got, answer, _ = s.request("GET", "/v1/devices", headers=headers)
                self.assertEqual(got, 200, answer)
                self.assertIn("devices", answer)

    def test_requests_at_the_limits_are_taken(self):
        s = self.serve
        text = b'{"calls": [["KQ3Prn", "Caf\\u00e9", 1]]}'

        def body(calls):
            return json.dumps({"calls": calls}).encode()

        cases = [
            # (what, body, what is measured of the results, its value)
            ("a body of exactly 1 MiB", text + b" " * (1024 * 1024 - len(text)), list, [4]),
            ("1000 calls", body([["KQ3FulCut"]] * 1000), len, 1000),
            ("a 64 KiB buffer", body([["GetKqSta", 65536]]), lambda r: len(r[0]["buffer"]), 65536),
            ("64 KiB of buffers in all", body([["GetKqSta", 32768]] * 2),
             lambda r: len(r[0]["buffer"]) + len(r[1]["buffer"]), 65536),
        ]
        for what, raw, measure, value in cases:
            with self.subTest(what):
                got, answer, _ = s.request("POST", "/v1/devices/receipt/jobs", raw=raw)
                self.assertEqual((got, answer["state"]), (200, "done"), answer)
                self.assertEqual(measure(answer["results"]), value)
        # Text in the 8-bit set arrives as its one byte.
        wait_until(lambda: b"Caf\xe9\n" in self.kq3.recorded(), what="the text of the 1 MiB body")

    def test_client_script_comes_without_the_token(self):
        got, text, headers = self.serve.request("GET", "/v1/kq.js", token=False)
        self.assertEqual(got, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/javascript"))
        self.assertIn("export class KQ", text)
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "js", "kq.js")) as f:
            self.assertEqual(text, f.read())

    def test_token_file_is_private(self):
        mode = os.stat(self.serve.token_file).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        self.assertRegex(self.serve.token, r"^[0-9a-f]{64}$")


class DeviceReplyTest(unittest.TestCase):
    def test_a_line_opened_as_set_and_a_reply_in_8_bit_text(self):
        folder = tempfile.mkdtemp(prefix="kq-serve-reply-")
        self.addCleanup(shutil.rmtree, folder, True)
        # The device is a terminal of the test's own, which answers what the test writes.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        tty.setraw(slave)
        serve = Serve(folder, ["--device", "scale=COM2,kq3", "--map", f"COM2={os.ttyname(slave)}",
                               "--poll", "3600000"])
        self.addCleanup(serve.stop)
        # Settings not given are 9600 baud, 8 bits, no parity, one stop bit.
        attributes = termios.tcgetattr(slave)
        self.assertEqual(attributes[4:6], [termios.B9600, termios.B9600])
        self.assertEqual(attributes[2] & (termios.CSIZE | termios.PARENB | termios.CSTOPB),
                         termios.CS8)
        os.write(master, "\u00e9t\u00e9 \u00bd".encode("latin-1"))
        got, job, _ = serve.job("scale", [["KQReadStr", "12345"]])
        self.assertEqual((got, job["state"]), (200, "done"), job)
        self.assertEqual(job["results"], [{"result": 5, "text": "\u00e9t\u00e9 \u00bd"}])


class SignAndPrinterTest(unittest.TestCase):
    def test_a_call_without_a_port_goes_to_its_own_device(self):
        folder = tempfile.mkdtemp(prefix="kq-serve-sign-")
        self.addCleanup(shutil.rmtree, folder, True)
        sign, printer = Emulator("d304", folder, "sign"), Emulator("kq3", folder, "receipt")
        self.addCleanup(sign.stop)
        self.addCleanup(printer.stop)
        serve = Serve(folder, ["--device", "sign=COM2,d304", "--map", f"COM2={sign.link}",
                               "--device", "receipt=COM3,kq3", "--map", f"COM3={printer.link}",
                               "--poll", "3600000"])
        self.addCleanup(serve.stop)
        # The printer's job leaves its port the library's last; D304Show names none.
        got, job, _ = serve.job("receipt", [["KQ3Prn", "x", 1]])
        self.assertEqual(job["state"], "done", job)
        got, job, _ = serve.job("sign", [["D304Show", 0, 0, 20, 16, "DejaVu Sans", "Hi", 1]])
        self.assertEqual(job["state"], "done", job)
        wait_until(lambda: sign.recorded() or printer.recorded() != b"x\n", what="the sign's bytes")
        self.assertEqual(printer.recorded(), b"x\n")
        self.assertTrue(sign.recorded().startswith(b"\x1bZ"), sign.recorded())


class ConfigTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kq-serve-config-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_options_from_a_config_file(self):
        printer = Emulator("kq71", self.folder)
        self.addCleanup(printer.stop)
        config = os.path.join(self.folder, "kq-serve.conf")
        with open(config, "w") as f:
            f.write("# the till by the door\n"
                    "--device receipt=COM2,kq71,115200,N,8,1   # the receipt printer\n"
                    f"--map=COM2={printer.link}\n"
                    "\n"
                    "  --poll 250\n")
        serve = Serve(self.folder, ["--config", config])
        self.addCleanup(serve.stop)
        got, answer, _ = serve.request("GET", "/v1/devices")
        self.assertEqual(got, 200)
        [device] = answer["devices"]
        self.assertEqual((device["name"], device["port"], device["family"], device["online"]),
                         ("receipt", "COM2", "kq71", True))
        got, job, _ = serve.job("receipt", [["KQ71Prn", "from the config", 1]])
        self.assertEqual(job["state"], "done")

    def test_bad_options_name_what_is_wrong(self):
        config = os.path.join(self.folder, "bad.conf")
        with open(config, "w") as f:
            f.write("--poll 250\n--device receipt=COM2,kq99\n")
        loop = os.path.join(self.folder, "loop.conf")
        with open(loop, "w") as f:
            f.write(f"--config {loop}\n")
        cases = [
            (["--device", "receipt=COM0,kq71"], "COM1..COM9"),
            (["--device", "receipt=COM2,kq99"], "the family is one of"),
            (["--device", "a=COM2,kq71", "--device", "b=COM2,vfd"], "COM2 is a's already"),
            (["--allow-origin", "http://x/page"], "scheme://host[:port]"),
            (["--listen", "127.0.0.1:99999"], "--listen"),
            (["--poll", "5"], "at least 50"),
            (["--poll", "49"], "at least 50"),
            (["--poll", "100ms"], "--poll 100ms"),
            (["--poll"], "--poll needs a value"),
            (["--device", "=COM2,kq71"], "want NAME=PORT,FAMILY"),
            (["--device", "a/b=COM2,kq71"], "letters, digits"),
            (["--device", "receipt=LPT5,kq71"], "LPT1..LPT4"),
            (["--device", "a=COM2,kq71", "--device", "a=COM3,vfd"], "a is named twice"),
            (["--allow-origin", "http://"], "scheme://host[:port]"),
            (["--map", "COM2="], "want PORT=DEVICE"),
            (["--config", loop], "nested too deep"),
            (["--print"], "unknown option --print"),
            (["--config", config], "bad.conf:2: --device"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                run = subprocess.run([KQ_SERVE, "--token-file", os.path.join(self.folder, "t"),
                                      *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(says, run.stderr)
                self.assertEqual(run.stdout, "")


class TokenFileTest(unittest.TestCase):
    def test_a_token_file_that_is_not_private_or_not_a_token_is_refused(self):
        folder = tempfile.mkdtemp(prefix="kq-serve-token-")
        self.addCleanup(shutil.rmtree, folder, True)
        private = os.path.join(folder, "private")
        with open(private, "w") as f:
            f.write("a" * 64 + "\n")
        os.chmod(private, 0o600)
        cases = [
            # (what, text of the file or a path to link to, its mode, the error says)
            ("readable by all", "a" * 64, 0o644, "chmod 600"),
            ("readable by its group", "a" * 64, 0o640, "chmod 600"),
            ("readable by others", "a" * 64, 0o604, "chmod 600"),
            ("15 characters", "a" * 15, 0o600, "shorter than 16"),
            ("a space inside", "a" * 32 + " " + "a" * 31, 0o600, "printable"),
            ("a link to a private token", private, None, "cannot read"),
            ("a folder", None, 0o700, "must be a file"),
        ]
        for what, text, mode, says in cases:
            with self.subTest(what):
                token = os.path.join(folder, what.replace(" ", "-"))
                if mode is None:
                    os.symlink(text, token)
                elif text is None:
                    os.mkdir(token, mode)
                else:
                    with open(token, "w") as f:
                        f.write(text + "\n")
                    os.chmod(token, mode)
                run = subprocess.run([KQ_SERVE, "--listen", "127.0.0.1:0", "--token-file", token],
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(says, run.stderr)
                self.assertEqual(run.stdout, "")

    def test_the_default_token_is_made_under_xdg_state_home(self):
        cases = [
            # (what, XDG_STATE_HOME, where the token is made under HOME)
            ("an absolute state folder", "{home}/state", "state"),
            ("a relative one, which is not taken", "state", ".local/state"),
        ]
        for what, state_home, under in cases:
            with self.subTest(what):
                home = tempfile.mkdtemp(prefix="kq-serve-state-")
                self.addCleanup(shutil.rmtree, home, True)
                env = dict(os.environ, HOME=home, XDG_STATE_HOME=state_home.format(home=home))
                p = subprocess.Popen([KQ_SERVE, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                     text=True, env=env, cwd=home)
                self.assertTrue(
                    p.stdout.readline().startswith("kq-serve: listening on http://127.0.0.1:"))
                p.terminate()
                self.assertEqual(p.wait(timeout=30), 0)
                p.stdout.close()
                token = os.path.join(home, under, "kq-serve", "token")
                self.assertEqual(stat.S_IMODE(os.stat(token).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(token)).st_mode), 0o700)
                with open(token) as f:
                    self.assertRegex(f.read(), r"^[0-9a-f]{64}\n$")

if __name__ == "__main__":
    unittest.main()
