"""What the programs say when something is wrong: a port that does not open names the port, the
device and the system's reason, with the group and the fix for a permission problem (as a user
outside `dialout`); every program answers --help; kqemu refuses unknown options by name;
kq-demo names the mapped device it could not open."""

import fcntl
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from outsider import group_id, open_to_others, outsider_command, outsider_program  # noqa: E402,E501
from ptydevice import PtyDevice  # noqa: E402

TOOLS = os.path.abspath(os.environ.get("KQ_TOOLS") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools"))


def run(program, *args, outsider_in=None, env=None, timeout=60):
    """Runs a built program; with outsider_in, a copy of it as nobody, made in that folder."""
    path = os.path.join(TOOLS, program)
    command = outsider_program(path, outsider_in) if outsider_in else [path]
    return subprocess.run([*command, *args], capture_output=True, text=True, timeout=timeout,
                          env=env)


class OpenErrorTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def test_a_busy_device_is_named_with_the_reason(self):
        device = PtyDevice(1)
        try:
            with open(device.path, "rb") as held:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # another program has it
                out = run("kq", "--map", f"COM1={device.path}", "call", "VFDCls", "1")
        finally:
            device.close()
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stdout, "")
        self.assertIn(f"kq: cannot open COM1 ({device.path}): Device or resource busy\n",
                      out.stderr)
        self.assertIn("another program has", out.stderr)

    @unittest.skipIf(outsider_command() is None or group_id("dialout") is None,
                     "needs root, nobody and a dialout group")
    def test_permission_denied_names_the_group_and_the_fix(self):
        # A serial device node as udev makes them: root:dialout 0660, here for a pty of ours.
        device = PtyDevice(1)
        node = os.path.join(self.folder.name, "ttyKQ0")
        try:
            os.mknod(node, 0o020660, os.stat(device.path).st_rdev)
            os.chown(node, 0, group_id("dialout"))
            os.chmod(node, 0o660)
            open_to_others(self.folder.name)
            out = run("kq", "--map", f"COM1={node}", "call", "VFDCls", "1",
                      outsider_in=self.folder.name)
        finally:
            device.close()
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr.splitlines(), [
            f"kq: cannot open COM1 ({node}): Permission denied",
            f"kq: {node} belongs to group dialout (mode 0660); to use it, join the group:",
            "kq:   sudo usermod -aG dialout $USER",
            "kq: then log out and in again (the group counts from the next login)",
        ])

    def test_kq_demo_names_the_device_it_could_not_open(self):
        missing = os.path.join(self.folder.name, "missing", "ttyX")  # no folder: nothing made
        env = dict(os.environ, KQ_COM2=missing)
        out = run("kq-demo", "--out", os.path.join(self.folder.name, "out"), env=env,
                  timeout=120)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(f"kq-demo: cannot open COM2 ({missing}): No such file or directory",
                      out.stderr)
        self.assertIn("VFDSay", out.stdout)  # the rest of the sale still ran
        self.assertNotIn("KQ71Prn", out.stdout)


class OptionsTest(unittest.TestCase):
    def test_every_program_answers_help(self):
        for program in ("kq", "kqemu", "kq-drawerd", "kq-demo"):
            with self.subTest(program=program):
                out = run(program, "--help")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(out.stdout.startswith(f"usage: {program}"), out.stdout)
                self.assertEqual(out.stderr, "")

    def test_kqemu_refuses_an_unknown_option_as_unknown(self):
        cases = [
            (["vfd", "--foo"], "kqemu: unknown option --foo"),
            (["--foo", "1", "vfd"], "kqemu: unknown option --foo"),
            (["vfd", "--link"], "kqemu: --link needs a value"),
            (["vfd", "--reply-gap", "soon"], "kqemu: bad --reply-gap"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = run("kqemu", *args)
                self.assertEqual(out.returncode, 2)
                self.assertEqual(out.stderr.splitlines()[0], message)
                self.assertIn("--record", out.stderr)  # the options are listed
        options = run("kqemu", "--help").stdout
        for option in ("--link", "--out", "--fault", "--control", "--rfc2217", "--tcp",
                       "--ir-speed", "--record", "--reply-gap", "--help"):
            self.assertIn(f"\n  {option} ", options)

    def test_other_programs_refuse_unknown_options(self):
        for program in ("kq", "kq-drawerd", "kq-demo"):
            with self.subTest(program=program):
                out = run(program, "--frobnicate")
                self.assertEqual(out.returncode, 2)
                self.assertIn("--frobnicate", out.stderr)
                self.assertIn("usage:", out.stderr)


if __name__ == "__main__":
    unittest.main()
