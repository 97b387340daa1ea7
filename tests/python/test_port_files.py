"""Ports mapped to files: a missing file in an existing folder is made for the port (0666 less
the umask) and collects what the device would receive; nothing is made under /dev, in a missing
folder, or for a path opened by KQOpenPort13."""

import os
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))

import kq as binding  # noqa: E402

KQ = os.environ.get("KQ_COMMAND") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "kq")


def kq(*args, umask=0o022):
    return subprocess.run([KQ, *args], capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: os.umask(umask))


class PortFilesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def path(self, *names):
        return os.path.join(self.folder.name, *names)

    def test_a_missing_file_is_made_with_the_umask_and_then_appended_to(self):
        for port, call, umask, mode in [
                ("LPT1", ["KQ3Prn", "10", "TOTAL", "1"], 0o027, 0o640),
                ("COM4", ["KQSendStr", "4", "TOTAL\n"], 0o002, 0o664)]:
            with self.subTest(port=port):
                target = self.path(f"{port}.out")
                for _ in range(2):
                    out = kq("--map", f"{port}={target}", "call", *call, umask=umask)
                    self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(os.stat(target).st_mode & 0o777, mode)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"TOTAL\nTOTAL\n")

    def test_nothing_is_made_where_a_device_or_folder_is_missing(self):
        cases = [
            (self.path("no-folder", "printer.out"), "the folder"),
            # Outside the test's folder because /dev itself is what is tried: a name nobody
            # else uses, checked to be missing first.
            (f"/dev/kq-test-missing-{uuid.uuid4().hex}", "is it plugged in?"),
        ]
        for target, hint in cases:
            with self.subTest(target=target):
                self.assertFalse(os.path.lexists(target))
                out = kq("--map", f"LPT1={target}", "call", "KQ3Prn", "10", "x", "0")
                self.assertEqual(out.returncode, 1)
                self.assertIn(f"cannot open LPT1 ({target}): No such file or directory",
                              out.stderr)
                self.assertIn(hint, out.stderr)
                self.assertFalse(os.path.exists(target))

    def test_a_path_opened_by_itself_must_exist(self):
        target = self.path("slot13.out")
        self.assertEqual(binding.KQOpenPort13(target), 0)
        self.assertFalse(os.path.exists(target))
        open(target, "w").close()
        self.assertEqual(binding.KQOpenPort13(target), 1)
        self.assertEqual(binding.KQSendStr(13, "ok"), 2)
        self.assertEqual(binding.KQClosePort13(), 1)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"ok")


if __name__ == "__main__":
    unittest.main()
