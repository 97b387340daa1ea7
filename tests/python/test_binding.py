"""The Python binding driving a pseudo-terminal device: every family once, a status query with
its reply, a bitmap file, the code page and the buffer guards."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))
sys.path.insert(0, os.path.dirname(__file__))

import kq  # noqa: E402
from ptydevice import PtyDevice, bmp_file  # noqa: E402


class BindingTest(unittest.TestCase):
    def setUp(self):
        self.device = PtyDevice(1)
        self.assertEqual(kq.KQOpenPort(1, "9600,N,8,1"), 1)

    def tearDown(self):
        kq.KQClosePort(1)
        self.device.close()

    def sent(self, expected):
        got = self.device.received(len(expected))
        self.device.clear()
        self.assertEqual(got, expected)

    def test_every_family_reaches_the_device(self):
        cases = [
            (lambda: kq.KQSendPort(1, b"\x1b@", 2), 2, b"\x1b@"),
            (lambda: kq.VFDSay(1, 2, 5, "TOTAL"), 5, b"\x1f\x24\x05\x02TOTAL"),
            (lambda: kq.Lcd2Row(1, 1, "Hi"), 1, b"\x1bqEHi\r"),
            (lambda: kq.P20Prn(1, 1, 0, "Coffee"), 1, b"\x1bPR0Coffee\r"),
            (lambda: kq.KQ3Reset(1), 2, b"\x1b@"),
            (lambda: kq.KQ9FntMod(1, 0x31), 3, b"\x1b!1"),
            (lambda: kq.KQ7PrnMod(1, 1, 2, 3), 5, b"\x1b!\x01\x02\x03"),
            (lambda: kq.KQ71PrnPos(1, 1), 3, b"\x1ba\x01"),
        ]
        for call, result, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(call(), result)
                self.sent(expected)

    def test_status_query_reads_the_reply_into_the_status_buffer(self):
        self.device.answer(b"\x1bO\r", b"ABC\r")
        text = kq.P20Sta(1)
        self.assertEqual(text[:4], b"ABC\r")
        self.assertEqual(kq.status()[:4], b"ABC\r")
        self.device.answer(b"\x1bv", b"\x05")
        self.assertEqual(kq.KQ9Sta(1), 5)

    def test_bitmap_file_goes_to_the_sign(self):
        picture = ["#.......#", "........#"]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "logo.bmp")
            with open(path, "wb") as f:
                f.write(bmp_file(picture))
            result = kq.D304Bmp(1, 3, 4, path)
        self.assertGreater(result, 0)
        # header 1B 5A b a width height, then each row as its bytes, top row first
        self.sent(b"\x1bZ\x04\x03\x09\x02" + b"\x80\x80" + b"\x00\x80")

    def test_code_page_encodes_text(self):
        old = os.environ.get("KQ_CODEPAGE")
        try:
            for name in ("CP1252", "cp1252"):
                os.environ["KQ_CODEPAGE"] = name
                self.assertEqual(kq.KQSendStr(1, "caf\u00e9 \u20ac"), 6)
                self.sent(b"caf\xe9 \x80")
            kq.KQSendStr(1, b"\xff")  # bytes pass as they are
            self.sent(b"\xff")
        finally:
            if old is None:
                os.environ.pop("KQ_CODEPAGE", None)
            else:
                os.environ["KQ_CODEPAGE"] = old

    def test_buffers_cannot_be_overrun(self):
        with self.assertRaises(ValueError):
            kq.KQReadPort(1, bytearray(4), 100)
        with self.assertRaises(ValueError):
            kq.GetKqSta(bytearray(8))
        with self.assertRaises(TypeError):
            kq.KQSendPort(1, b"x")
        # A count larger than the bytes given sends zeros, never what lies behind the buffer.
        self.assertEqual(kq.KQSendPort(1, b"\x1b", 3), 3)
        self.sent(b"\x1b\x00\x00")
        self.device.answer(b"?", b"xyz")
        kq.KQSendPort(1, b"?", 1)
        self.device.received(1)
        buffer = bytearray(16)
        import time
        deadline = time.monotonic() + 2
        got = 0
        while got == 0 and time.monotonic() < deadline:
            got = kq.KQReadPort(1, buffer, 16)
        self.assertEqual(bytes(buffer[:got]), b"xyz")

    def test_version_record_is_filled_in_place(self):
        record = bytearray(148)
        self.assertNotEqual(kq.WinVersionx(record), 0)
        self.assertEqual(int.from_bytes(record[16:20], "little"), 2)  # the NT family
        self.assertEqual(int.from_bytes(record[4:8], "little"),
                         int(os.uname().release.split(".")[0]))
        with self.assertRaises(ValueError):
            kq.WinVersionx(bytearray(100))

    def test_every_exported_name_is_typed_and_documented(self):
        functions = kq.functions()
        self.assertIn("KQ9Tab", functions)
        self.assertIn("(int port)", functions["KQ9Tab"].__doc__)
        for name, function in functions.items():
            with self.subTest(name=name):
                signature, description, *_, rule = function.__doc__.split("\n\n")
                self.assertIn(f" {name}(", signature)
                self.assertTrue(description.strip(), "empty description")
                self.assertTrue(rule.startswith("Succeeds "))
        self.assertEqual(kq.KQ9Sta.__doc__.split("\n\n")[1:], [
            "1B 76; the status byte 0..255, -1 when none came",
            "Succeeds when the result is 0; fails when it is any other value."])
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "exports",
                               "exports.txt")) as f:
            names = [line.split("=")[0].strip() for line in f
                     if line.strip() and not line.startswith("#")]
        self.assertEqual(sorted(names), sorted(functions))

    def test_each_kind_of_success_rule_is_said_in_words(self):
        cases = [  # a function of each kind of rule, the last paragraph of its __doc__
            ("KQSendPort", "Succeeds when the result is above 0; fails when it is 0 or below."),
            ("KQReadByte", "Succeeds when the result is 0 or above; fails when it is below 0."),
            ("KQOpenPort", "Succeeds when the result is 1; fails when it is any other value."),
            ("KQIsLpt",
             "Succeeds when the result is 0x90; fails when it is any other value."),
            ("KQPurgeComm", "Succeeds when the result is not 0; fails when it is 0."),
            ("P20Sta", "Succeeds when the returned text is not empty; fails when it is empty "
                       "(no reply)."),
            ("KqOpnCls", "Succeeds whatever the result: none of its results means failure."),
        ]
        for name, sentence in cases:
            with self.subTest(name=name):
                self.assertEqual(getattr(kq, name).__doc__.split("\n\n")[-1], sentence)


if __name__ == "__main__":
    unittest.main()
