"""The `kq` command at the borders of what it reads: integers over the whole 32-bit range, every
port name --map takes, the room it gives buffers the library fills, and quoting in run scripts.
Ports are mapped to files, which collect exactly the bytes the device would have received."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from ptydevice import PtyDevice  # noqa: E402

KQ = os.environ.get("KQ_COMMAND") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "kq")


def kq(*args, stdin=None, prefix=()):
    return subprocess.run([*prefix, KQ, *args], input=stdin, capture_output=True, text=True,
                          timeout=120)


class KqEdgesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.folder.name, "printer.out")

    def tearDown(self):
        self.folder.cleanup()

    def printed(self):
        with open(self.out, "rb") as f:
            data = f.read()
        os.unlink(self.out)
        return data

    def test_integers_cover_the_signed_and_unsigned_32_bit_range(self):
        # A byte argument is the low byte of the 32-bit value, whichever way it was written.
        taken = [("4294967295", b"\xff"), ("0xFFFFFFFF", b"\xff"), ("2147483648", b"\x00"),
                 ("2147483713", b"\x41"), ("-2147483648", b"\x00"), ("-1", b"\xff"),
                 ("0x41", b"\x41"), ("010", b"\x08")]
        for text, byte in taken:
            with self.subTest(text=text):
                out = kq("--map", f"COM1={self.out}", "call", "KQSendByte", "1", text)
                self.assertEqual((out.returncode, out.stdout), (0, "1\n"), out.stderr)
                self.assertEqual(self.printed(), byte)
        for text in ["4294967296", "-2147483649", "0x100000000", "99999999999999999999", "1.5",
                     "", "12abc"]:
            with self.subTest(text=text):
                out = kq("--map", f"COM1={self.out}", "call", "KQSendByte", "1", text)
                self.assertEqual(out.returncode, 2)
                self.assertIn(f"cannot read '{text}'", out.stderr)

    def test_map_takes_every_com_and_lpt_name_and_no_other(self):
        for name, port in [("COM1", 1), ("COM9", 9), ("com3", 3), ("LPT1", 10), ("LPT2", 11),
                           ("lpt3", 12), ("LPT4", 13)]:
            with self.subTest(name=name):
                out = kq("--map", f"{name}={self.out}", "call", "KQSendStr", str(port), "abc")
                self.assertEqual((out.returncode, out.stdout), (0, "3\n"), out.stderr)
                self.assertEqual(self.printed(), b"abc")
        for bad in ["COM0", "COM10", "LPT0", "LPT5", "PRN1", "COM", "LPT1x"]:
            with self.subTest(bad=bad):
                out = kq("--map", f"{bad}={self.out}", "call", "KQSendStr", "1", "abc")
                self.assertEqual(out.returncode, 2)
                self.assertIn("--map takes", out.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_a_mapped_lpt_port_is_not_another_ports_device(self):
        # LPT4 is port 13: a send to port 12 must not reach the LPT4 mapping.
        other = os.path.join(self.folder.name, "other.out")
        out = kq("--map", f"LPT4={self.out}", "--map", f"LPT3={other}", "call", "KQSendStr", "12",
                 "three")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(os.path.getsize(self.out), 0)
        with open(other, "rb") as f:
            self.assertEqual(f.read(), b"three")

    @unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
    def test_buffers_the_library_fills_or_reads_have_room_for_it(self):
        # GetKqSta fills 16 bytes whatever size is asked for; KQReadPort as many as its count. A
        # buffer smaller than either is a write past its end, which valgrind reports.
        device = PtyDevice(1)
        try:
            device.answer(b"go", bytes(range(200)) * 2)
            memcheck = ("valgrind", "-q", "--error-exitcode=99")
            cases = [
                (["call", "GetKqSta", "0"], "buffer: \n"),
                (["call", "GetKqSta", "4"], "buffer: 00000000\n"),
                (["--map", f"COM1={device.path}", "run", "-"], None),
            ]
            script = "KQSendStr 1 go\nKQReadPort 1 4 400\n"
            for args, tail in cases:
                with self.subTest(args=args):
                    out = kq(*args, stdin=script if "run" in args else None, prefix=memcheck)
                    self.assertNotEqual(out.returncode, 99, out.stderr)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    if tail is not None:
                        self.assertTrue(out.stdout.endswith(tail), out.stdout)
                    else:
                        self.assertIn("buffer: 00010203\n", out.stdout)
        finally:
            device.close()
        # VFDChrDnLoad reads five pattern bytes whatever it is given: a shorter pattern goes
        # out completed with zeros, never with what lies past it.
        for pattern, sent in [("abcde", b"abcde"), ("abcd", b"abcd\0"), ("ab", b"ab\0\0\0"),
                              ("x:41", b"A\0\0\0\0")]:
            with self.subTest(pattern=pattern):
                out = kq("--map", f"COM1={self.out}", "call", "VFDChrDnLoad", "1", "1", pattern,
                         prefix=memcheck)
                self.assertEqual((out.returncode, out.stdout), (0, "5\n"), out.stderr)
                self.assertEqual(self.printed(), b"\x1b&\x01\x01\x01" + sent)

    def test_run_lines_quote_with_backslash_escapes_inside_quotes_only(self):
        cases = [
            ('KQSendStr 1 "say \\"hi\\""', b'say "hi"'),
            ('KQSendStr 1 "back\\\\slash"', b"back\\slash"),
            ('KQSendStr 1 "\\a\\b"', b"ab"),
            ("KQSendStr 1 plain\\n", b"plain\\n"),
            ('KQSendStr 1 "two  spaces"', b"two  spaces"),
            ('KQSendStr 1 "a"b"c"', b"abc"),
            ('KQSendStr 1 ""', b""),
            ('KQSendStr 1 "# kept" # dropped', b"# kept"),
            ('KQSendStr 1 x#y', b"x#y"),
        ]
        for line, sent in cases:
            with self.subTest(line=line):
                out = kq("--map", f"COM1={self.out}", "run", "-", stdin=line + "\n")
                self.assertIn(out.returncode, (0, 1), out.stderr)
                self.assertEqual(self.printed(), sent)
        for line in ['KQSendStr 1 "open', 'KQSendStr 1 "ends in a backslash\\"',
                     'KQSendStr 1 "ends in a backslash\\']:
            for strict in ([], ["--strict"]):
                with self.subTest(line=line, strict=strict):
                    # With --strict the run stops there; without, the next line runs.
                    out = kq("--map", f"COM1={self.out}", *strict, "run", "-",
                             stdin=line + "\nKQSendStr 1 next\n")
                    self.assertEqual(out.returncode, 2)
                    self.assertIn("unclosed quote", out.stderr)
                    self.assertEqual(self.printed(), b"" if strict else b"next")


if __name__ == "__main__":
    unittest.main()
