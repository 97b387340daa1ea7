"""The Python binding at its guards: byte inputs padded to the counts given with them, None as the
null pointer, text of every bytes kind, buffers the library fills checked before the call, the
code page named as Python's codec, argument counts, integers wrapped to 32 bits, and what a
returned library buffer or text gives. COM1 is a file, which collects exactly the bytes the device
would have received."""

import ctypes
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))

import kq  # noqa: E402


def in_used_memory(data):
    """A bytes copy of `data` made in a block of memory that held 0xFF bytes a moment before, so
    that a call reading past its end would send those bytes rather than zeros (CPython gives the
    block a bytes object of this size frees to the next one it makes)."""
    junk = bytes([0xFF]) * (15 - len(data))
    del junk
    return bytes(bytearray(data))


class SavedEnvironment:
    """Sets the given variables (None removes one) and puts the old values back afterwards."""

    def __init__(self, **values):
        self.values = values
        self.saved = {}

    def __enter__(self):
        for name, value in self.values.items():
            self.saved[name] = os.environ.get(name)
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        return self

    def __exit__(self, *_):
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class BindingOnAFileTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.folder.name, "printer.out")
        open(self.out, "wb").close()
        self.env = SavedEnvironment(KQ_COM1=self.out)
        self.env.__enter__()
        self.assertEqual(kq.KQOpenPort(1, "9600,N,8,1"), 1)

    def tearDown(self):
        kq.KQClosePort(1)
        self.env.__exit__()
        self.folder.cleanup()

    def printed(self):
        with open(self.out, "rb") as f:
            data = f.read()
        open(self.out, "wb").close()
        return data

    def test_byte_inputs_are_zero_padded_to_the_count_given_with_them(self):
        cases = [
            (b"ab", 5, b"ab\0\0\0"),
            (b"ab", 300, b"ab" + bytes(298)),  # far past the object the text sits in
            (bytearray(b"xyz"), 3, b"xyz"),
            (memoryview(b"12345678"), 2, b"12"),
            (b"", 4, b"\0\0\0\0"),
            ("é", 3, "é".encode(kq.codepage()).ljust(3, b"\0")),
            (in_used_memory(b"ab"), 6, b"ab\0\0\0\0"),
            (in_used_memory(b"a"), 2**32 + 4, b"a\0\0\0"),  # the count as the C int takes it
        ]
        for data, count, sent in cases:
            with self.subTest(data=data, count=count):
                self.assertEqual(kq.KQSendPort(1, data, count), count % 2**32)
                self.assertEqual(self.printed(), sent)

    def test_none_is_the_null_pointer_and_text_takes_every_kind_of_bytes(self):
        # None passes as NULL, which the library reads as an empty string: nothing is sent.
        self.assertEqual(kq.KQSendPort(1, None, 3), 0)
        self.assertEqual(kq.KQSendStr(1, None), 0)
        self.assertEqual(self.printed(), b"")
        for text in [b"abc", bytearray(b"abc"), memoryview(b"abc"), "abc"]:
            with self.subTest(text=text):
                self.assertEqual(kq.KQSendStr(1, text), 3)
                self.assertEqual(self.printed(), b"abc")

    def test_sizes_follow_the_count_parameter_never_another_argument(self):
        # A port index larger than the count sizes nothing: a buffer needs the count as the C int
        # takes it (and the 16 bytes of the smallest buffer).
        for port, size, count in [(40, 16, 8), (1, 16, 2**32 + 8), (1, 20, 20), (1, 16, -1)]:
            with self.subTest(port=port, size=size, count=count):
                self.assertEqual(kq.KQReadPort(port, bytearray(size), count), 0)  # nothing came
        with self.assertRaises(ValueError):
            kq.KQReadPort(40, bytearray(16), 17)
        # Without a count the size is the one the description names: 5 pattern bytes, however
        # small the other arguments are.
        for code, pattern, sent in [(2, in_used_memory(b"\x01\x02"), b"\x01\x02\0\0\0"),
                                    (0x41, b"", bytes(5)), (3, "\x7f", b"\x7f\0\0\0\0")]:
            with self.subTest(code=code, pattern=pattern):
                self.assertEqual(kq.VFDChrDnLoad(1, code, pattern), 5)
                self.assertEqual(self.printed()[-5:], sent)

    def test_integers_wrap_to_32_bits_as_the_c_int_would(self):
        for value, byte in [(0x41, b"A"), (2**32 + 0x42, b"B"), (-1, b"\xff"),
                            (2**31 + 0x43, b"C"), (-(2**31) - 0xBD, b"\x43")]:
            with self.subTest(value=value):
                self.assertEqual(kq.KQSendByte(1, value), 1)
                self.assertEqual(self.printed(), byte)
        with self.assertRaises(TypeError):
            kq.KQSendByte(1, "A")
        with self.assertRaises(TypeError):
            kq.KQSendByte(1, 1.0)

    def test_wrong_argument_counts_are_refused_before_the_call(self):
        for args in [(1, b"abc", 3, 4), (1, b"abc"), ()]:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as caught:
                    kq.KQSendPort(*args)
                self.assertIn("takes 3 arguments", str(caught.exception))
        for call, args, taken in [(kq.WinVersionRem, (1,), 0), (kq.WinVersion, (), 1)]:
            with self.subTest(call=call.__name__, args=args):
                with self.assertRaises(TypeError) as caught:
                    call(*args)
                self.assertIn(f"takes {taken} arguments", str(caught.exception))
        self.assertEqual(self.printed(), b"")

    def test_buffers_the_library_fills_are_checked_before_the_call(self):
        # A text buffer is read up to its zero byte: one without it would be read past its end.
        with self.assertRaises(ValueError):
            kq.KQReadStr(1, bytearray(b"abc"))
        self.assertEqual(kq.KQReadStr(1, bytearray(b"abc\0")), 0)  # a file answers nothing
        with self.assertRaises(TypeError):
            kq.KQReadStr(1, b"abc\0")  # bytes cannot be filled
        # A byte buffer holds at least the count given with it, and 16 bytes.
        with self.assertRaises(ValueError):
            kq.KQReadPort(1, bytearray(20), 21)
        with self.assertRaises(ValueError):
            kq.GetKqSta(bytearray(15))
        self.assertEqual(kq.KQReadPort(1, bytearray(21), 21), 0)
        status = bytearray(16)
        kq.GetKqSta(status)
        self.assertEqual(bytes(status), kq.status())

    def test_a_returned_library_text_is_copied_up_to_its_zero_byte(self):
        # Text, unlike a returned byte buffer, is copied to its zero byte, whatever its length.
        record = bytearray(148)
        self.assertNotEqual(kq.WinVersionx(record), 0)
        text = kq.WinVersionRem()
        self.assertEqual(bytes(text), bytes(record[20:]).split(b"\0")[0])
        self.assertEqual(ctypes.string_at(text.address), bytes(text))

    def test_a_returned_library_buffer_carries_its_address(self):
        first = kq.P20Sta(1)  # a file answers nothing: the status buffer is left cleared
        second = kq.KQ7Sta(1)
        self.assertIsInstance(first, bytes)
        self.assertEqual(len(first), 16)
        self.assertNotEqual(first.address, 0)
        self.assertEqual(ctypes.string_at(first.address, 16), bytes(first))
        # Both return the one status buffer of the library.
        self.assertEqual(first.address, second.address)
        self.assertEqual(bytes(first), kq.status())


class CodepageTest(unittest.TestCase):
    def test_the_code_page_is_named_as_pythons_codec(self):
        cases = [
            ({"KQ_CODEPAGE": "CP1252"}, "cp1252"),
            ({"KQ_CODEPAGE": "latin-1"}, "iso8859-1"),
            ({"KQ_CODEPAGE": "GBK"}, "gbk"),
            ({"KQ_CODEPAGE": "no-such-charset"}, "utf-8"),
            ({"KQ_CODEPAGE": "", "LC_ALL": "de_DE.ISO-8859-15@euro"}, "iso8859-15"),
            ({"KQ_CODEPAGE": None, "LC_ALL": "C"}, "utf-8"),
            ({"KQ_CODEPAGE": None, "LC_ALL": "POSIX", "LC_CTYPE": "ja_JP.EUC-JP"}, "utf-8"),
            ({"KQ_CODEPAGE": None, "LC_ALL": "", "LC_CTYPE": "ja_JP.EUC-JP"}, "euc_jp"),
            ({"KQ_CODEPAGE": None, "LC_ALL": None, "LC_CTYPE": None, "LANG": "ru_RU.KOI8-R"},
             "koi8-r"),
            ({"KQ_CODEPAGE": None, "LC_ALL": None, "LC_CTYPE": None, "LANG": "en_US"}, "utf-8"),
            ({"KQ_CODEPAGE": None, "LC_ALL": None, "LC_CTYPE": None, "LANG": None}, "utf-8"),
        ]
        for values, name in cases:
            with self.subTest(values=values):
                with SavedEnvironment(**{"LC_ALL": None, "LC_CTYPE": None, "LANG": None,
                                         **values}):
                    self.assertEqual(kq.codepage(), name)

    def test_strings_are_encoded_in_the_code_page_and_unencodable_ones_replaced(self):
        folder = tempfile.TemporaryDirectory()
        out = os.path.join(folder.name, "printer.out")
        try:
            with SavedEnvironment(KQ_COM1=out, KQ_CODEPAGE="CP437"):
                self.assertEqual(kq.KQOpenPort(1, "9600,N,8,1"), 1)
                self.assertEqual(kq.KQSendStr(1, "é€"), 2)
                kq.KQClosePort(1)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"\x82?")
        finally:
            folder.cleanup()


if __name__ == "__main__":
    unittest.main()
