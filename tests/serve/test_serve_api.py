"""kq-serve's API against emulated printers: jobs that run and confirm, ?wait=0 and GET
/v1/jobs/N, the devices list, CORS for allowed origins, and a table of bad requests, each
answered with its status and a JSON error while nothing at all reaches any device."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from serve_support import KQ_SERVE, Emulator, Serve, wait_until

ALLOWED = "http://127.0.0.1:1"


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
            "--allow-origin", ALLOWED, "--poll", "100"])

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
            ("a body over 1 MiB", "POST", jobs, None, b" " * (1024 * 1024 + 1), {}, True, 413,
             "1048576"),
            ("more than 1000 calls", "POST", jobs, {"calls": [["KQ3FulCut"]] * 1001}, None, {},
             True, 413, "1000"),
            ("no token", "POST", jobs, good, None, {}, False, 401, "no token"),
            ("wrong token", "POST", jobs, good, None, {"Authorization": "Bearer " + "0" * 64}, False,
             401, "wrong token"),
            ("token in the query", "POST", jobs + f"?token={s.token}", good, None, {}, False, 401,
             "no token"),
            ("foreign Host", "POST", jobs, good, None, {"Host": f"evil.example:{s.port}"}, True,
             403, "Host"),
            ("foreign Origin", "POST", jobs, good, None, {"Origin": "http://127.0.0.1:2"}, True, 403,
             "not allowed"),
            ("foreign Origin, preflight", "OPTIONS", jobs, None, None,
             {"Origin": "http://evil.example", "Access-Control-Request-Method": "POST"}, False, 403,
             "not allowed"),
            ("unknown device", "POST", "/v1/devices/drawer9/jobs", good, None, {}, True, 404,
             "drawer9"),
            ("device offline", "POST", "/v1/devices/gone/jobs", {"calls": [["KQ71Prn", "x", 1]]},
             None, {}, True, 503, "offline"),
            ("unknown job", "GET", "/v1/jobs/999999", None, None, {}, True, 404, "999999"),
            ("devices without the token", "GET", "/v1/devices", None, None, {}, False, 401, "token"),
        ]
        for what, method, path, body, raw, headers, token, status, says in cases:
            with self.subTest(what):
                sent = dict(host)
                sent.update(headers)
                got, answer, _ = s.request(method, path, body, sent, token=token, raw=raw)
                self.assertEqual(got, status, answer)
                self.assertIsInstance(answer, dict, answer)
                self.assertIn(says, answer["error"])
                self.assertNotIn(s.token, answer["error"])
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

    def test_devices_list(self):
        got, answer, _ = self.serve.request("GET", "/v1/devices")
        self.assertEqual(got, 200)
        by_name = {d["name"]: d for d in answer["devices"]}
        self.assertEqual(by_name["receipt"],
                         {"name": "receipt", "port": "COM2", "family": "kq3", "online": True,
                          "status": {}})
        self.assertEqual((by_name["gone"]["port"], by_name["gone"]["online"]), ("COM3", False))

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
        got, _, headers = s.request("GET", "/v1/devices")
        self.assertNotIn("Access-Control-Allow-Origin", headers)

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
        cases = [
            (["--device", "receipt=COM0,kq71"], "COM1..COM9"),
            (["--device", "receipt=COM2,kq99"], "the family is one of"),
            (["--device", "a=COM2,kq71", "--device", "b=COM2,vfd"], "COM2 is a's already"),
            (["--allow-origin", "http://x/page"], "scheme://host[:port]"),
            (["--listen", "127.0.0.1:99999"], "--listen"),
            (["--poll", "5"], "at least 50"),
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
    def test_a_token_file_others_can_read_is_refused(self):
        folder = tempfile.mkdtemp(prefix="kq-serve-token-")
        self.addCleanup(shutil.rmtree, folder, True)
        token = os.path.join(folder, "token")
        with open(token, "w") as f:
            f.write("a" * 64 + "\n")
        os.chmod(token, 0o644)
        run = subprocess.run([KQ_SERVE, "--listen", "127.0.0.1:0", "--token-file", token],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn("chmod 600", run.stderr)
        self.assertEqual(run.stdout, "")

    def test_the_default_token_is_made_under_xdg_state_home(self):
        folder = tempfile.mkdtemp(prefix="kq-serve-state-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = dict(os.environ, XDG_STATE_HOME=folder)
        p = subprocess.Popen([KQ_SERVE, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                             text=True, env=env)
        self.assertTrue(p.stdout.readline().startswith("kq-serve: listening on http://127.0.0.1:"))
        p.terminate()
        self.assertEqual(p.wait(timeout=30), 0)
        p.stdout.close()
        token = os.path.join(folder, "kq-serve", "token")
        self.assertEqual(stat.S_IMODE(os.stat(token).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(token)).st_mode), 0o700)
        with open(token) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{64}\n$")


if __name__ == "__main__":
    unittest.main()
