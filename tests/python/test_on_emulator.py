"""The `kq` command and the Python binding against the KQ9 printer emulator: a status query the
emulator answers, a script run, a trace of it replayed to a second emulator, which must print the
same receipt."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))

import kq  # noqa: E402

BUILD = os.path.join(os.path.dirname(__file__), "..", "..", "build", "tools")
KQ = os.environ.get("KQ_COMMAND") or os.path.join(BUILD, "kq")
KQEMU = os.environ.get("KQEMU") or os.path.join(BUILD, "kqemu")


class Emulator:
    """kqemu DEVICE on a pseudo-terminal linked at PATH, writing its pictures to OUT."""

    def __init__(self, device, folder, *faults):
        self.link = os.path.join(folder, device)
        self.out = os.path.join(folder, device + "-out")
        os.mkdir(self.out)
        args = [KQEMU, device, "--link", self.link, "--out", self.out]
        for fault in faults:
            args += ["--fault", fault]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        first = self.process.stdout.readline()
        if not first.startswith(f"kqemu: {device} on "):
            raise RuntimeError(f"kqemu did not start: {first!r}")

    def stop(self):
        """Stops it (its last page is written) and gives what it logged."""
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=10)
        return err

    def pictures(self):
        return sorted(f for f in os.listdir(self.out) if f.endswith(".png"))

    def wait_for_picture(self, name, timeout=5.0):
        """Waits until the device has written `name` (a receipt is written when it is cut), so
        that stopping it cannot come before it has read the bytes already sent."""
        deadline = time.monotonic() + timeout
        while name not in self.pictures() and time.monotonic() < deadline:
            time.sleep(0.02)


def kq_command(*args, stdin=None):
    return subprocess.run([KQ, *args], input=stdin, capture_output=True, text=True, timeout=60)


SALE = """KQ9Reset 1
KQ9FntMod 1 0x30
KQSendStr 1 "Coffee          2.50"
KQ9LinFed 1 1
KQSendStr 1 "TOTAL           2.50"
KQ9LinFed 1 3
KQ9Sta 1
KQ9Eject 1
"""


class OnEmulatorTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def test_binding_reads_the_emulators_status(self):
        emulator = Emulator("kq9", self.folder.name, "paper-low", "cover-open")
        old = os.environ.get("KQ_COM1")
        os.environ["KQ_COM1"] = emulator.link
        try:
            self.assertEqual(kq.KQOpenPort(1, "9600,N,8,1"), 1)
            self.assertEqual(kq.KQ9Sta(1), 0x21)  # paper low 01, cover open 20
            kq.KQClosePort(1)
        finally:
            if old is None:
                os.environ.pop("KQ_COM1")
            else:
                os.environ["KQ_COM1"] = old
            emulator.stop()

    def test_call_run_trace_and_replay_print_the_same_receipt(self):
        field = Emulator("kq9", self.folder.name, "paper-low")
        trace = os.path.join(self.folder.name, "field.trace")
        try:
            # Paper low is not the ready answer: the call prints it and fails.
            out = kq_command("--map", f"COM1={field.link}", "call", "KQ9Sta", "1")
            self.assertEqual((out.stdout, out.returncode), ("1\n", 1), out.stderr)
            out = kq_command("--map", f"COM1={field.link}", "--trace", trace, "run",
                             "-", stdin=SALE)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertIn("KQ9Sta: 1\n", out.stdout)
            field.wait_for_picture("receipt-001.png")
        finally:
            field_log = field.stop()
        self.assertEqual(field.pictures(), ["receipt-001.png"], field_log)
        with open(trace) as f:
            directions = [line.split()[2] for line in f]
        self.assertIn("in", directions)  # the status reply was traced too

        bench_folder = os.path.join(self.folder.name, "bench")
        os.mkdir(bench_folder)
        bench = Emulator("kq9", bench_folder)
        try:
            out = kq_command("replay", trace, "--map", f"COM1={bench.link}")
            self.assertEqual(out.returncode, 0, out.stderr)
            bench.wait_for_picture("receipt-001.png")
        finally:
            bench_log = bench.stop()
        self.assertEqual(bench.pictures(), ["receipt-001.png"], bench_log)
        with open(os.path.join(field.out, "receipt-001.png"), "rb") as a, \
                open(os.path.join(bench.out, "receipt-001.png"), "rb") as b:
            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
