"""`kq monitor`: what a device sends, a line a read with its time, as text or hex pairs, after
the --send bytes; ended by Ctrl-C or its seconds; exit 1 when the port does not open. The device
is a pseudo-terminal played by the test."""

import os
import select
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from ptydevice import PtyDevice  # noqa: E402

KQ = os.path.abspath(os.environ.get("KQ_COMMAND") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "kq"))


def next_line(process, limit=10):
    """The next line the monitor prints (the limit only guards against a hang)."""
    ready, _, _ = select.select([process.stdout], [], [], limit)
    if not ready:
        raise AssertionError("kq monitor printed nothing")
    return process.stdout.readline()


class KqMonitorTest(unittest.TestCase):
    def setUp(self):
        self.device = PtyDevice(1)

    def tearDown(self):
        self.device.close()

    def monitor(self, *args):
        return subprocess.Popen([KQ, "monitor", "COM1", *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def test_hex_lines_follow_the_send_until_ctrl_c(self):
        self.device.answer(b"\x1bv", b"\x12\x34\x56")  # a printer's status reply
        process = self.monitor("--hex", "--send", "x:1b 76")  # as call's x:, blanks allowed
        try:
            first = next_line(process).split("  ")
            self.assertEqual(first[1], "12 34 56\n")
            float(first[0])  # the seconds since the start
            os.write(self.device.master, b"\x00\xff")
            self.assertEqual(next_line(process).split("  ")[1], "00 ff\n")
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(timeout=10), 0)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()
        self.assertEqual(self.device.received(2), b"\x1bv")

    def test_text_lines_show_what_is_not_printable_escaped(self):
        process = self.monitor()
        try:
            os.write(self.device.master, b"OK\r\n\x1b\\\x7f\x80")
            self.assertEqual(next_line(process).split("  ", 1)[1],
                             "OK\\r\\n\\x1b\\\\\\x7f\\x80\n")
            process.terminate()
            self.assertEqual(process.wait(timeout=10), 0)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()

    def test_seconds_end_it_and_a_port_that_does_not_open_exits_1(self):
        done = subprocess.run([KQ, "monitor", "COM1", "--seconds", "0.1"], capture_output=True,
                              text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "nowhere", "ttyKQ")
            out = subprocess.run([KQ, "--map", f"COM3={missing}", "monitor", "COM3"],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual((out.returncode, out.stderr.splitlines()[0]),
                             (1, f"kq: cannot open COM3 ({missing}): No such file or directory"))
            # Named by its variable, the port is opened by the monitor itself: the same.
            out = subprocess.run([KQ, "monitor", "COM3"], capture_output=True, text=True,
                                 timeout=30, env=dict(os.environ, KQ_COM3=missing))
            self.assertEqual((out.returncode, out.stderr.splitlines()[0]),
                             (1, f"kq: cannot open COM3 ({missing}): No such file or directory"))
        if not os.path.lexists("/dev/ttyS8"):
            # Named by nothing, it is the port's own device, as for a call.
            out = subprocess.run([KQ, "monitor", "COM9"], capture_output=True, text=True,
                                 timeout=30, env={k: v for k, v in os.environ.items()
                                                  if k != "KQ_COM9"})
            self.assertEqual((out.returncode, out.stderr.splitlines()[0]),
                             (1, "kq: cannot open COM9 (/dev/ttyS8): No such file or directory"))
        for args in (["monitor"], ["monitor", "COM1", "--send", "1b7"],
                     ["monitor", "COM1", "--seconds", "soon"], ["monitor", "PRN"],
                     ["monitor", "COM1", "--seconds", "-1"], ["monitor", "14"],
                     ["monitor", "0"]):
            with self.subTest(args=args):
                self.assertEqual(subprocess.run([KQ, *args], capture_output=True,
                                                timeout=30).returncode, 2)


if __name__ == "__main__":
    unittest.main()
