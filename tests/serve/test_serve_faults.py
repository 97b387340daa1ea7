"""kq-serve when devices fail: a receipt on a printer out of paper ends failed with the status
that says so; a printer that goes away turns offline with an event, its job fails with the
system's error text, and it comes back by itself; kq-serve killed mid-job and started again
reports that job done to no one and drives the printer again at once."""

import os
import shutil
import subprocess
import tempfile
import unittest

from serve_support import KQ_SERVE, Emulator, Serve, wait_until

KQ = os.path.join(os.path.dirname(KQ_SERVE), "kq")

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
        # No poll comes between the printer going and the job: the job finds it gone.
        serve = self.serve(3600000)
        events = serve.events()
        self.addCleanup(events.close)
        events.wait_for(status_of("receipt", True), what="online")
        self.printer.stop()
        got, job, _ = serve.job("receipt", RECEIPT)
        self.assertEqual((got, job["state"], job["failed_at"]), (200, "failed", 0))
        self.assertIn("KQ71Prn failed: ", job["error"])
        self.assertIn(os.strerror(5), job["error"])  # EIO: the terminal's other side has closed
        events.wait_for(status_of("receipt", False), what="offline")
        got, refused, _ = serve.job("receipt", RECEIPT)
        self.assertEqual((got, refused["error"]), (503, "receipt is offline"))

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
