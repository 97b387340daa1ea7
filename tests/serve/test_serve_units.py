"""The systemd units kq-serve ships with, checked by systemd's own tools as installed: both
verify, and the system unit's confinement rates 2.0 or better."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from serve_support import KQ_SERVE, ROOT

UNITS = os.path.join(ROOT, "tools", "kq-serve")


def installed(unit_file, folder):
    """The unit with the program where this build put it."""
    with open(os.path.join(UNITS, unit_file)) as f:
        text = f.read()
    text, count = re.subn(r"^ExecStart=kq-serve ", f"ExecStart={KQ_SERVE} ", text, flags=re.M)
    assert count == 1, unit_file
    path = os.path.join(folder, "kq-serve.service")
    with open(path, "w") as f:
        f.write(text)
    return path


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class ServeUnitTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kq-serve-unit-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def analyze(self, *args, env=None):
        run = subprocess.run(["systemd-analyze", *args], capture_output=True, text=True,
                             timeout=60, env=env)
        return run.returncode, run.stdout + run.stderr

    def test_system_unit_verifies_and_is_confined(self):
        unit = installed("kq-serve.service", self.folder)
        status, output = self.analyze("verify", unit)
        self.assertEqual(status, 0, output)
        self.assertNotIn("kq-serve", output)
        status, output = self.analyze("security", "--offline=true", unit)
        self.assertEqual(status, 0, output)
        match = re.search(r"Overall exposure level for kq-serve\.service: ([0-9.]+)", output)
        self.assertIsNotNone(match, output)
        self.assertLessEqual(float(match.group(1)), 2.0, output)

    def test_user_unit_verifies(self):
        unit = installed("kq-serve.user.service", self.folder)
        # A user manager of the test's own: its runtime folder is the test's.
        env = dict(os.environ, XDG_RUNTIME_DIR=self.folder)
        status, output = self.analyze("verify", "--user", unit, env=env)
        self.assertEqual(status, 0, output)
        self.assertNotIn("kq-serve", output)


if __name__ == "__main__":
    unittest.main()
