"""kq-serve when devices fail: a receipt on a printer out of paper ends failed with the status
that says so; a printer that goes away turns offline with an event, its job fails with the
system's error text, and it comes back by itself; kq-serve killed mid-job and started again
reports that job done to no one and drives the printer again at once; each printer family's
status decides its job, and the drawer is heard open and closed."""

import os
import shutil
import subprocess
import tempfile
import unittest

from serve_support import KQ_SERVE, Emulator, Serve, wait_until

KQ = os.path.join(os.path.dirname(KQ_SERVE), "kq")
DRAWERD = os.path.join(os.path.dirname(KQ_SERVE), "kq-drawerd")

RECEIPT = [["KQ71Prn", "Coffee   2.50", 1], ["KQ71FulCut"]]


def status_of(device, online):
    return lambda name, data: name == "status" and data["device"] == device and \
        data["online"] == online


class ServeFaultTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kq-serve-faults-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.printer = Emulator("kq71", self.folder, "receipt")
        self.addCleanup(self.printer.stop)

    def serve(self, poll):
        serve = Serve(self.folder, ["--device", "receipt=COM2,kq71",
                                    "--map", f"COM2={self.printer.link}", "--poll", str(poll)])
        self.addCleanup(serve.stop)
        return serve

    def test_paper_out_fails_the_job_with_its_status(self):
        serve = self.serve(100)
        events = serve.events()
        self.addCleanup(events.close)
        events.wait_for(lambda n, d: n == "status" and d["status"].get("paper_out") is False,
                        what="the first status")
        self.printer.fault("paper-out")
        _, data = events.wait_for(lambda n, d: n == "status" and d["status"].get("paper_out"),
                                  what="paper-out")
        self.assertTrue(data["online"])
        got, job, _ = serve.job("receipt", RECEIPT)
        self.assertEqual(got, 200)
        self.assertEqual(job["state"], "failed")
        self.assertEqual(job["results"], [13, 2])  # every call went out; the printer stopped
        self.assertTrue(job["status"]["paper_out"])
        self.assertIn("not ready", job["error"])
        _, ended = events.wait_for(lambda n, d: n == "job", what="the job event")
        self.assertEqual(ended, {"job": job["job"], "device": "receipt", "state": "failed"})
        self.printer.fault("paper-out", False)
        events.wait_for(lambda n, d: n == "status" and d["status"].get("paper_out") is False,
                        what="paper back")
        got, job, _ = serve.job("receipt", RECEIPT)
        self.assertEqual((job["state"], job["status"]["code"]), ("done", 0))

    def test_a_printer_gone_fails_its_job_with_the_error_text(self):
        cases = [
            # (family, a job for it); the KQ3 has no status query, the P20 answers in text
            ("kq71", RECEIPT),
            ("p20", [["P20Prn", 1, 1, "Coffee   2.50"], ["P20LinFed", 1, 1]]),
            ("kq3", [["KQ3Prn", "Coffee   2.50", 1], ["KQ3FulCut"]]),
        ]
        for family, calls in cases:
            with self.subTest(family):
                printer = Emulator(family, self.folder, f"gone-{family}")
                self.addCleanup(printer.stop)
                # No poll comes between the printer going and the job: the job finds it gone.
                serve = Serve(self.folder, ["--device", f"receipt=COM2,{family}",
                                            "--map", f"COM2={printer.link}", "--poll", "3600000"])
                self.addCleanup(serve.stop)
                events = serve.events()
                self.addCleanup(events.close)
                events.wait_for(status_of("receipt", True), what="online")
                printer.stop()
                got, job, _ = serve.job("receipt", calls)
                self.assertEqual((got, job["state"], job["failed_at"]), (200, "failed", 0))
                self.assertIn(f"{calls[0][0]} failed: ", job["error"])
                # EIO: the terminal's other side has closed
                self.assertIn(os.strerror(5), job["error"])
                events.wait_for(status_of("receipt", False), what="offline")
                got, refused, _ = serve.job("receipt", calls)
                self.assertEqual((got, refused["error"]), (503, "receipt is offline"))
                serve.stop()

    def test_the_drawer_is_heard_open_and_closed(self):
        socket_path = os.path.join(self.folder, "cshdw0")
        daemon = subprocess.Popen([DRAWERD, "--socket", socket_path, "--simulate",
                                   "--close-after", "1"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (daemon.terminate(), daemon.communicate(timeout=30)))
        wait_until(lambda: os.path.exists(socket_path), what="the drawer daemon's socket")
        serve = Serve(self.folder, ["--device", "till=COM1,drawer", "--poll", "50"],
                      env=dict(os.environ, KQ_CSHDW0=socket_path))
        self.addCleanup(serve.stop)
        events = serve.events()
        self.addCleanup(events.close)
        def drawer(state):
            return lambda n, d: n == "status" and d["status"] == state

        events.wait_for(drawer({"code": 2, "drawer_open": False}), what="closed")
        got, job, _ = serve.job("till", [["NxdfDrwOpen"]])
        self.assertEqual((got, job["state"], job["results"]), (200, "done", [1]))
        _, data = events.wait_for(drawer({"code": 1, "drawer_open": True}), what="open")
        self.assertTrue(data["online"])
        events.wait_for(drawer({"code": 2, "drawer_open": False}), what="closed again")

    def test_each_printers_status_decides_its_job(self):
        families = {"p20": ["P20LinFed", 1, 1], "kq7": ["KQ7LinFed", 1], "kq71": ["KQ71LinFed", 1],
                    "kq9": ["KQ9LinFed", 1]}
        printers, args = {}, ["--poll", "3600000"]
        for port, family in enumerate(families, 2):
            printers[family] = Emulator(family, self.folder, family)
            self.addCleanup(printers[family].stop)
            args += ["--device", f"{family}=COM{port},{family}",
                     "--map", f"COM{port}={printers[family].link}"]
        serve = Serve(self.folder, args)
        self.addCleanup(serve.stop)
        text = {"paper_out": False, "paper_low": False, "cover_open": False, "drawer_open": False,
                "offline": False}
        cases = [
            # (family, faults, the job's state, its status but for the flags that are false)
            ("p20", [], "done", {"code": "OK"}),
            ("p20", ["paper-out"], "failed", {"code": "PE", "paper_out": True}),
            ("p20", ["paper-low"], "done", {"code": "PL", "paper_low": True}),
            ("p20", ["cover-open"], "failed", {"code": "CO", "cover_open": True}),
            ("p20", ["offline"], "failed", {"code": "OF", "offline": True}),
            ("p20", ["drawer-open"], "done", {"code": "DO", "drawer_open": True}),
            ("kq7", ["cover-open"], "failed", {"code": "CO", "cover_open": True}),
            ("kq7", ["paper-low"], "done", {"code": "PL", "paper_low": True}),
            ("kq71", [], "done", {"code": 0}),
            ("kq71", ["paper-low"], "done", {"code": 1, "paper_low": True}),
            ("kq71", ["paper-out"], "failed", {"code": 2, "paper_out": True}),
            ("kq71", ["paper-low", "paper-out"], "failed",
             {"code": 3, "paper_low": True, "paper_out": True}),
            ("kq9", [], "done", {"code": 0}),
            ("kq9", ["paper-low"], "done", {"code": 1, "paper_low": True}),
            ("kq9", ["paper-out"], "failed", {"code": 4, "paper_out": True}),
            ("kq9", ["offline"], "failed", {"code": 8, "offline": True}),
            ("kq9", ["drawer-open"], "done", {"code": 16, "drawer_open": True}),
            ("kq9", ["cover-open"], "failed", {"code": 32, "cover_open": True}),
        ]
        for family, faults, state, status in cases:
            with self.subTest(family=family, faults=faults):
                for fault in faults:
                    printers[family].fault(fault)
                got, job, _ = serve.job(family, [families[family]])
                for fault in faults:
                    printers[family].fault(fault, False)
                flags = {"paper_out": False, "paper_low": False} if family == "kq71" else text
                self.assertEqual((got, job["state"], job["status"]),
                                 (200, state, {**flags, **status}))
                self.assertEqual("error" in job, state == "failed", job)

    def test_a_printer_that_comes_back_is_online_again_by_itself(self):
        serve = self.serve(100)
        events = serve.events()
        self.addCleanup(events.close)
        events.wait_for(status_of("receipt", True), what="online")
        self.printer.stop()
        events.wait_for(status_of("receipt", False), what="offline")
        self.assertFalse(os.path.exists(self.printer.link))  # nothing made in its place
        self.printer.start()
        events.wait_for(status_of("receipt", True), what="online again")
        got, job, _ = serve.job("receipt", RECEIPT)
        self.assertEqual((got, job["state"]), (200, "done"))
        wait_until(lambda: self.printer.receipts(), what="the receipt")

    def test_a_network_printer_that_comes_back_is_online_again_by_itself(self):
        printer = Emulator("kq71", self.folder, "network", "--tcp", "127.0.0.1:0")
        self.addCleanup(printer.stop)
        # It comes back on the port it had.
        printer.extra[printer.extra.index("127.0.0.1:0")] = printer.where[len("tcp://"):]
        serve = Serve(self.folder, ["--device", "receipt=COM2,kq71", "--map", f"COM2={printer.where}",
                                    "--poll", "100"])
        self.addCleanup(serve.stop)
        events = serve.events()
        self.addCleanup(events.close)
        events.wait_for(status_of("receipt", True), what="online")
        printer.stop()  # the network cable pulled: the connection ends
        events.wait_for(status_of("receipt", False), what="offline")
        printer.start()
        events.wait_for(status_of("receipt", True), what="online again")
        got, job, _ = serve.job("receipt", RECEIPT)
        self.assertEqual((got, job["state"]), (200, "done"))
        wait_until(lambda: printer.receipts(), what="the receipt")

    def test_no_other_program_opens_the_port_while_it_runs(self):
        serve = self.serve(100)
        run = subprocess.run([KQ, "--map", f"COM2={self.printer.link}", "call", "KQ71Prn",
                              "slipped in", "1"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn(os.strerror(16), run.stderr)  # EBUSY
        got, job, _ = serve.job("receipt", RECEIPT)
        self.assertEqual(job["state"], "done")
        self.assertNotIn(b"slipped in", self.printer.recorded())

    def test_killed_mid_job_and_started_again(self):
        serve = self.serve(100)
        lines = [["KQ71Prn", f"long receipt line {i:03d}", 1] for i in range(1000)]
        got, queued, _ = serve.job("receipt", lines, wait=False)
        self.assertEqual(got, 202)
        wait_until(lambda: b"long receipt line" in self.printer.recorded(), what="the job to start")
        serve.kill()
        serve.start()
        got, answer, _ = serve.request("GET", f"/v1/jobs/{queued['job']}")
        self.assertEqual(got, 404)  # a new run knows no job of the last: none is reported done
        got, devices, _ = serve.request("GET", "/v1/devices")
        self.assertTrue(devices["devices"][0]["online"])
        got, job, _ = serve.job("receipt", [["KQ71FulCut"], *RECEIPT])
        self.assertEqual((got, job["state"]), (200, "done"), job)
        # Numbers go on from where the last run was: the old one never names a new job.
        self.assertGreater(job["job"], queued["job"])
        got, answer, _ = serve.request("GET", f"/v1/jobs/{queued['job']}")
        self.assertEqual(got, 404)


if __name__ == "__main__":
    unittest.main()
