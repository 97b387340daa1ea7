"""8 processes post 20 receipts each to one printer at the same time, half of them waiting for
each answer and half queueing theirs (?wait=0): all 160 are printed whole, and what the printer
read holds every job's bytes in one piece, none interleaved."""

import concurrent.futures
import http.client
import json
import shutil
import tempfile
import unittest

from serve_support import BOUND, Emulator, Serve, wait_until

PROCESSES, JOBS, LINES = 8, 20, 4


def calls_of(p, j):
    calls = [["KQ71Prn", f"till {p} receipt {j:02d} line {k}", 1] for k in range(LINES)]
    return calls + [["KQ71FulCut"]]


def bytes_of(p, j):
    text = b"".join(f"till {p} receipt {j:02d} line {k}\n".encode() for k in range(LINES))
    return text + b"\x1bi"


def post_jobs(port, token, p):
    """One till: its jobs one after another. Even tills wait for each answer; odd ones queue all
    theirs with ?wait=0 and then ask for each job's end. Returns the final states."""
    headers = {"Authorization": f"Bearer {token}", "Host": f"127.0.0.1:{port}"}

    def call(method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=BOUND * 4)
        conn.request(method, path, json.dumps(body) if body else None, headers)
        answer = json.loads(conn.getresponse().read())
        conn.close()
        return answer

    queue = p % 2 == 1
    answers = [call("POST", "/v1/devices/receipt/jobs" + ("?wait=0" if queue else ""),
                    {"calls": calls_of(p, j)}) for j in range(JOBS)]
    if not queue:
        return [a["state"] for a in answers]
    states = []
    for a in answers:
        ended = wait_until(lambda: (lambda r: r["state"] if r["state"] in ("done", "failed")
                                    else None)(call("GET", f"/v1/jobs/{a['job']}")),
                           BOUND * 2, f"job {a['job']}")
        states.append(ended)
    return states


class ServeLoadTest(unittest.TestCase):
    def test_jobs_from_many_processes_are_never_interleaved(self):
        folder = tempfile.mkdtemp(prefix="kq-serve-load-")
        self.addCleanup(shutil.rmtree, folder, True)
        printer = Emulator("kq71", folder)
        self.addCleanup(printer.stop)
        serve = Serve(folder, ["--device", "receipt=COM2,kq71", "--map", f"COM2={printer.link}",
                               "--poll", "50"])
        self.addCleanup(serve.stop)
        with concurrent.futures.ProcessPoolExecutor(PROCESSES) as pool:
            futures = [pool.submit(post_jobs, serve.port, serve.token, p) for p in range(PROCESSES)]
            states = [f.result(timeout=BOUND * 4) for f in futures]
        self.assertEqual(states, [["done"] * JOBS] * PROCESSES)
        total = PROCESSES * JOBS
        wait_until(lambda: len(printer.receipts()) >= total, BOUND * 2, "the 160th receipt")
        self.assertEqual(len(printer.receipts()), total)
        recorded = printer.recorded()
        # Between jobs there are only status queries (ESC v); each job is one piece.
        rest = recorded
        for p in range(PROCESSES):
            for j in range(JOBS):
                whole = bytes_of(p, j)
                self.assertEqual(recorded.count(whole), 1, f"till {p} receipt {j}")
                rest = rest.replace(whole, b"")
        self.assertEqual(rest.replace(b"\x1bv", b""), b"")


if __name__ == "__main__":
    unittest.main()
