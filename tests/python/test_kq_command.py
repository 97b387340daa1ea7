"""The `kq` command against a pseudo-terminal device: list and help, call, run, a trace and its
replay, and the clear refusals of wrong input."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from ptydevice import PtyDevice  # noqa: E402

KQ = os.environ.get("KQ_COMMAND") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "kq")
EXPORTS = os.path.join(os.path.dirname(__file__), "..", "..", "exports", "exports.txt")


def kq(*args, stdin=None):
    return subprocess.run([KQ, *args], input=stdin, capture_output=True, text=True, timeout=60)


class KqCommandTest(unittest.TestCase):
    def setUp(self):
        self.device = PtyDevice(1)
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.device.close()
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def test_list_and_help_describe_every_exported_name(self):
        out = kq("list")
        self.assertEqual(out.returncode, 0)
        with open(EXPORTS) as f:
            names = [line.split("=")[0].strip() for line in f
                     if line.strip() and not line.startswith("#")]
        rows = [line.split(None, 1) for line in out.stdout.splitlines()]
        self.assertEqual([row[0] for row in rows], names)
        for line, row in zip(out.stdout.splitlines(), rows):
            with self.subTest(name=row[0]):
                self.assertEqual(len(row), 2, "no description")
                self.assertLessEqual(len(line), 100)
                # The description under the signature is wrapped to the same width.
                help_lines = kq("help", row[0]).stdout.splitlines()[1:]
                self.assertLessEqual(max(len(h) for h in help_lines), 100, help_lines)
        self.assertIn("KQSendPort    send count bytes, flushed; bytes written\n", out.stdout)

        help_ = kq("help", "KQ71Sta")
        self.assertEqual(help_.returncode, 0)
        lines = help_.stdout.splitlines()
        self.assertEqual(lines[0], "int KQ71Sta(int port)")
        description = " ".join(line.strip() for line in lines[1:-2])
        self.assertIn("drain, 1B 76", description)
        self.assertIn("-9 none, -1 not sent", description)  # the whole text, over two lines
        self.assertEqual(lines[-1].strip(),
                         "exit: 0 when the result is 0, 1 when it is any other value")
        self.assertIn("same function as VFDCsrRit", kq("help", "KQ9Tab").stdout)
        self.assertIn("then buffer: in hex", kq("help", "KQReadPort").stdout)
        self.assertIn("then buffer: as text", kq("help", "KQReadStr").stdout)

    def test_wrong_input_is_refused_with_exit_2(self):
        cases = [
            (["call", "NoSuchName"], "no function named"),
            (["call", "KQSendPort", "1", "x:1b"], "takes 3 arguments"),
            (["call", "KQSendByte", "1", "twelve"], "cannot read 'twelve'"),
            (["call", "KQSendPort", "1", "x:1", "1"], "cannot read 'x:1'"),
            (["call", "KQSendPort", "1", "x:1g", "1"], "cannot read 'x:1g'"),
            (["call", "GetKqSta", "-1"], "give the size of the buffer (0..16777216)"),
            (["--map", "COM1=", "call", "VFDCls", "1"], "--map takes"),
            (["list", "KQ71Sta"], "list takes no arguments"),
            (["help", "KQ71Sta", "KQ9Sta"], ""),
            (["--map", "COM0=/dev/null", "call", "KQReadByte", "1"], "--map takes"),
            (["frobnicate"], "unknown command"),
            (["help", "Nope"], "no function named"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = kq(*args)
                self.assertEqual(out.returncode, 2)
                self.assertIn(message, out.stderr)

    def test_help_says_each_kind_of_rule_for_the_exit_status(self):
        cases = [  # a function of each kind of rule, the last line of its help
            ("KQSendPort", "exit: 0 when the result is above 0, 1 when it is 0 or below"),
            ("KQReadByte", "exit: 0 when the result is 0 or above, 1 when it is below 0"),
            ("KQOpenPort", "exit: 0 when the result is 1, 1 when it is any other value"),
            ("KQIsLpt", "exit: 0 when the result is 0x90, 1 when it is any other value"),
            ("KQPurgeComm", "exit: 0 when the result is not 0, 1 when it is 0"),
            ("P20Sta", "exit: 0 when the returned text is not empty, 1 when it is empty "
                       "(no reply)"),
            ("KqOpnCls",
             "exit: 0 whatever the result (none of its results means failure), 1 never"),
        ]
        for name, line in cases:
            with self.subTest(name=name):
                help_ = kq("help", name)
                self.assertEqual((help_.stdout.splitlines()[-1].strip(), help_.returncode),
                                 (line, 0))

    def test_exit_status_follows_each_functions_contract(self):
        com1 = f"COM1={self.device.path}"
        self.device.answer(b"\x1bv", b"\x00")  # a KQ71 or KQ9 answering ready
        self.device.answer(b"\x1b?\r", b"1\r")  # a P20's cash box: open
        cases = [
            # (arguments, what it prints, exit status)
            (["call", "KQ71Sta", "1"], "0", 0),             # ready is 0, and a success
            (["call", "KQ9Sta", "1"], "0", 0),
            (["call", "P20IsOpen", "1"], "1", 0),           # an answer either way
            (["call", "VFDCls", "1"], "1", 0),              # a count above 0
            (["call", "VFDCls", "2"], "0", 1),              # COM2 is not open: nothing sent
            (["call", "KQClosePort", "5"], "0", 1),
            (["call", "KQReadByte", "1"], "-1", 1),         # nothing has arrived
            (["call", "GetKqStaNum", "20"], "0", 0),        # no failure result at all
            (["call", "KqOpnCls", "0"], "0", 0),
            (["call", "JTrsRgb", "1", "0"], "0", 0),        # 0 or more: 0 is a success
            (["call", "JTrsRgb", "4", "0"], "-1", 1),
        ]
        for args, printed, status in cases:
            with self.subTest(args=args):
                out = kq("--map", com1, *args)
                self.assertEqual((out.stdout.splitlines()[0], out.returncode), (printed, status),
                                 out.stderr)

    def test_status_replies_that_are_not_ready_fail(self):
        com1 = f"COM1={self.device.path}"
        self.device.answer(b"\x1bv", b"\x05")  # KQ71: paper near end and cover open
        out = kq("--map", com1, "call", "KQ71Sta", "1")
        self.assertEqual((out.stdout, out.returncode), ("3\n", 1))
        self.device.answer(b"\x1bO\r", b"")  # P20 silent: an empty status text
        out = kq("--map", com1, "call", "P20Sta", "1")
        self.assertEqual((out.stdout, out.returncode), ("00" * 16 + "\n", 1))

    def test_call_sends_and_shows_the_status_buffer(self):
        self.device.answer(b"\x1bO\r", b"OK\r")
        out = kq("--map", f"COM1={self.device.path}", "--status", "call", "P20Sta", "1")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines()[0], "4f4b0d" + "00" * 13)
        self.assertEqual(out.stdout.splitlines()[1], "status: 4f4b0d" + "00" * 13)
        for hex_, sent in [("x:1b40", b"\x1b@"), ("x:1B40", b"\x1b@"),
                           ("x:aBcDeF", b"\xab\xcd\xef"), ("x:FF", b"\xff")]:
            with self.subTest(hex=hex_):
                self.device.clear()
                out = kq("--map", f"COM1={self.device.path}", "call", "KQSendPort", "1", hex_,
                         str(len(sent)))
                self.assertEqual(out.stdout, f"{len(sent)}\n", out.stderr)
                self.assertEqual(self.device.received(len(sent)), sent)
        # A string buffer is given by its initial text and printed as text after the result;
        # the reply is in the line's input before kq opens it.
        os.write(self.device.master, b"OKAY")
        out = kq("--map", f"COM1={self.device.path}", "call", "KQReadStr", "1", "xxxx")
        self.assertEqual(out.stdout, "4\nbuffer: OKAY\n", out.stderr)

    def test_run_a_script_stopping_at_the_first_failure_when_strict(self):
        script = self.path("sale.kq")
        with open(script, "w") as f:
            f.write('# a sale on the display\n'
                    'VFDCls 1\n'
                    'call VFDSay 1 1 1 "Coffee  2.50"\n'
                    '\n'
                    'KQSendPort 2 x:00 1   # COM2 is not open: 0\n'
                    'VFDSay 1 2 1 TOTAL\n')
        out = kq("--map", f"COM1={self.device.path}", "run", script)
        self.assertEqual(out.returncode, 0, out.stderr)
        expected = b"\x0c\x1f\x24\x01\x01Coffee  2.50\x1f\x24\x01\x02TOTAL"
        self.assertEqual(self.device.received(len(expected)), expected)
        self.device.clear()
        with open(script) as f:
            out = kq("--map", f"COM1={self.device.path}", "--strict", "run", "-", stdin=f.read())
        self.assertEqual(out.returncode, 1)
        self.assertNotIn("TOTAL", self.device.received(len(expected), timeout=0.5).decode("latin-1"))

    def test_run_prints_whole_lines_only(self):
        printer = self.path("printer.out")
        script = 'KQ3Prn 10 "a"\nKQ3Prn 10 "b" 1\nNoSuchName 1\nKQ3Prn 10 "c\nKQ3Prn 10 "d" 0\n'
        out = kq("--map", f"LPT1={printer}", "run", "-", stdin=script)
        self.assertEqual(out.stdout, "KQ3Prn: 1\nKQ3Prn: 1\n")
        self.assertEqual(out.returncode, 2)
        for number in (1, 3, 4):
            self.assertIn(f"line {number}", out.stderr)
        with open(printer, "rb") as f:
            self.assertEqual(f.read(), b"b\nd")

    def test_strict_run_stops_at_a_status_that_is_not_ready(self):
        self.device.answer(b"\x1bv", b"\x01")  # KQ9: paper low
        script = "KQ9Reset 1\nKQ9Sta 1\nKQ9Eject 1\n"
        out = kq("--map", f"COM1={self.device.path}", "--strict", "run", "-", stdin=script)
        self.assertEqual((out.stdout, out.returncode), ("KQ9Reset: 2\nKQ9Sta: 1\n", 1))
        self.assertEqual(self.device.received(5, timeout=0.5), b"\x1b@\x1bv")
        out = kq("--map", f"COM1={self.device.path}", "run", "-", stdin=script)
        self.assertEqual((out.stdout.splitlines()[-1], out.returncode), ("KQ9Eject: 1", 0))

    def test_trace_records_both_directions_and_replay_sends_it_again_paced(self):
        trace = self.path("field.trace")
        self.device.answer(b"\x1bv", b"\x12")
        script = "KQ9Reset 1\nKQ9Sta 1\njWait 300\nKQ9LinFed 1 2\n"
        out = kq("--map", f"COM1={self.device.path}", "--trace", trace, "run", "-", stdin=script)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(trace) as f:
            lines = [line.split() for line in f]
        self.assertEqual([(port, d, h) for _, port, d, h in lines],
                         [("COM1", "out", "1b40"), ("COM1", "out", "1b76"),
                          ("COM1", "in", "12"), ("COM1", "out", "0a"), ("COM1", "out", "0a")])
        recorded_gap = int(lines[3][0]) - int(lines[1][0])
        self.assertGreaterEqual(recorded_gap, 250000)

        bench = PtyDevice(2)
        try:
            start = time.monotonic()
            out = kq("replay", trace, "--map", f"COM1={bench.path}")
            took = time.monotonic() - start
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("replayed 4 transfers", out.stdout)
            self.assertEqual(bench.received(6), b"\x1b@\x1bv\n\n")
            self.assertGreaterEqual(took, recorded_gap / 1e6 * 0.9)
        finally:
            bench.close()


if __name__ == "__main__":
    unittest.main()
