"""kq-serve's job queue: at most 1024 jobs wait and the next is refused; stopped with jobs
waiting, it fails them and answers the requests that wait for them; and past 4096 jobs the
oldest that have ended are forgotten, one for each new job.

A job holds the printer for as long as its status queries take: the emulator sends each reply
100 ms after the one before (--reply-gap), so a job of 1000 queries runs for 100 s, far longer
than anything the test does behind it, and the jobs queued behind it stay queued."""

import http.client
import json
import os
import shutil
import tempfile
import threading
import unittest

from serve_support import BOUND, Emulator, Serve, wait_until

QUEUE = 1024  # jobs that may wait
KEPT = 4096   # jobs GET /v1/jobs/N knows
LONG = [["KQ71Sta"]] * 1000


class Client:
    """One kept-alive connection to the service, for many requests in a row."""

    def __init__(self, serve):
        self.serve = serve
        self.conn = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=BOUND)

    def request(self, method, path, body=None):
        headers = {"Host": f"127.0.0.1:{self.serve.port}",
                   "Authorization": f"Bearer {self.serve.token}"}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body).encode()
        self.conn.request(method, path, body=data, headers=headers)
        response = self.conn.getresponse()
        return response.status, json.loads(response.read())

    def job(self, device, calls, wait=True):
        path = f"/v1/devices/{device}/jobs" + ("" if wait else "?wait=0")
        return self.request("POST", path, {"calls": calls})

    def close(self):
        self.conn.close()


class ServeQueueTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kq-serve-queue-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def serve(self, *emulator_args):
        printer = Emulator("kq71", self.folder, "receipt", *emulator_args)
        self.addCleanup(printer.stop)
        serve = Serve(self.folder, ["--device", "receipt=COM2,kq71",
                                    "--map", f"COM2={printer.link}", "--poll", "3600000"])
        # A service that does not stop by itself is killed, after the test has failed.
        self.addCleanup(lambda: serve.process.poll() is None and serve.kill())
        client = Client(serve)
        self.addCleanup(client.close)
        return printer, serve, client

    def start_long_job(self, client):
        got, long_job = client.job("receipt", LONG, wait=False)
        self.assertEqual(got, 202)
        wait_until(lambda: client.request("GET", f"/v1/jobs/{long_job['job']}")[1]["state"] ==
                   "running", what="the long job to run")
        return long_job["job"]

    def test_at_most_1024_jobs_wait(self):
        printer, serve, client = self.serve("--reply-gap", "100")
        self.start_long_job(client)
        accepted, refused = [], None
        for _ in range(QUEUE + 1):
            got, answer = client.job("receipt", [["KQ71Sta"]], wait=False)
            if got != 202:
                refused = (got, answer)
                break
            accepted.append(answer["job"])
        self.assertEqual(len(accepted), QUEUE)
        self.assertEqual(refused, (503, {"error": "too many jobs are waiting"}))
        # Each one waits, and nothing else was queued in the refused one's place.
        for job in (accepted[0], accepted[-1]):
            self.assertEqual(client.request("GET", f"/v1/jobs/{job}")[1]["state"], "queued")
        self.assertEqual(client.request("GET", f"/v1/jobs/{accepted[-1] + 1}")[0], 404)

    def test_stopped_it_fails_the_jobs_that_wait(self):
        printer, serve, client = self.serve("--reply-gap", "100")
        long_job = self.start_long_job(client)
        answers = {}

        def waited(n):
            c = Client(serve)
            try:
                answers[n] = c.job("receipt", [["KQ71Prn", f"never printed {n}", 1]])
            finally:
                c.close()

        threads = [threading.Thread(target=waited, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        # Job numbers go on one a job: the three waited ones are the next three.
        waiting = [long_job + n for n in (1, 2, 3)]
        wait_until(lambda: all(client.request("GET", f"/v1/jobs/{j}")[0] == 200 for j in waiting),
                   what="the waited jobs to be queued")
        serve.process.terminate()
        # Once it is stopping, it takes no new job; the long one still runs.
        wait_until(lambda: client.job("receipt", [["KQ71Sta"]], wait=False) ==
                   (503, {"error": "kq-serve is stopping"}), what="new jobs refused")
        self.assertEqual(client.request("GET", f"/v1/jobs/{long_job}")[1]["state"], "running")
        # The printer going ends the long job; the others never run.
        printer.stop()
        for t in threads:
            t.join(BOUND)
        self.assertEqual(serve.process.wait(BOUND), 0)
        self.assertEqual(sorted(answers), [0, 1, 2])
        for got, job in answers.values():
            self.assertEqual((got, job["state"], job["results"], job["error"]),
                             (200, "failed", [], "kq-serve stopped before the job ran"))
            self.assertIn(job["job"], waiting)
        self.assertNotIn(b"never printed", printer.recorded())

    def test_ended_jobs_past_4096_are_forgotten_oldest_first(self):
        printer, serve, client = self.serve()
        got, done = client.job("receipt", [["KQ71Sta"]])
        self.assertEqual(done["state"], "done")
        got, failed = client.job("receipt", [["KQReadByte"]])  # nothing came: it fails
        self.assertEqual(failed["state"], "failed")
        clients = [Client(serve) for _ in range(8)]
        for c in clients:
            self.addCleanup(c.close)
        left = [KEPT - 2]
        lock = threading.Lock()

        def fill(c):
            while True:
                with lock:
                    if left[0] == 0:
                        return
                    left[0] -= 1
                got, job = c.job("receipt", [["KQ71Sta"]])
                self.assertEqual(got, 200)

        threads = [threading.Thread(target=fill, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join(BOUND * 4)
        self.assertEqual(left, [0])

        def known(job):
            return client.request("GET", f"/v1/jobs/{job['job']}")[0] == 200

        # 4096 jobs: all known. Each new one makes room by the oldest that has ended.
        self.assertEqual((known(done), known(failed)), (True, True))
        got, newer = client.job("receipt", [["KQ71Sta"]])
        self.assertEqual((known(done), known(failed), known(newer)), (False, True, True))
        got, newest = client.job("receipt", [["KQ71Sta"]])
        self.assertEqual((known(failed), known(newer), known(newest)), (False, True, True))


if __name__ == "__main__":
    unittest.main()
