"""What kq says when a call fails for a reason its printed result cannot show: a port that is
not open (and how to open it), a port opened from its KQ_COMn variable, a device only root may
open, a drawer daemon that is not there or keeps the user out, a network address that cannot
work, a wrong script line, a function name with a slip, and a trace with nothing to replay.
Each message is checked as whole lines, with the exit status and what stdout still shows."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from outsider import group_id, open_to_others, outsider_command, outsider_program  # noqa: E402,E501

KQ = os.path.abspath(os.environ.get("KQ_COMMAND") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "kq"))
DOC = "/usr/share/doc/kq-tools/linux.md"


def clean_env(**extra):
    """The environment without any port variable of the caller's, with `extra` added."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KQ_COM", "KQ_LPT")) and k != "KQ_CSHDW0"}
    env.update(extra)
    return env


def kq(*args, env=None, stdin=None, command=(KQ,)):
    return subprocess.run([*command, *args], input=stdin, capture_output=True, text=True,
                          timeout=60, env=env if env is not None else clean_env())


class KqFailuresTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def assertRun(self, out, stdout, stderr_lines, status):
        self.assertEqual((out.stdout, out.stderr.splitlines(), out.returncode),
                         (stdout, stderr_lines, status))

    def test_a_port_variable_opens_the_port_a_call_needs(self):
        printer = self.path("out.bin")
        out = kq("call", "KQ71Prn", "2", "hello", "1", env=clean_env(KQ_COM2=printer))
        self.assertRun(out, "5\n", [], 0)
        with open(printer, "rb") as f:
            self.assertEqual(f.read(), b"hello\n")
        # A script's own opens and closes work as they always have.
        script = "KQOpenPort 3 9600,N,8,1\nKQ71Prn 3 again 0\nKQClosePort 3\nKQ71Prn 3 late 0\n"
        third = self.path("third.bin")
        out = kq("run", "-", stdin=script, env=clean_env(KQ_COM3=third))
        self.assertEqual(out.stdout, "KQOpenPort: 1\nKQ71Prn: 5\nKQClosePort: 1\nKQ71Prn: 4\n")
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(third, "rb") as f:
            self.assertEqual(f.read(), b"againlate")  # the closed port was opened again

    def test_a_port_that_is_not_open_is_named_with_how_to_open_it(self):
        cases = [
            (["call", "VFDCls", "2"], "0\n",
             ["kq: COM2 is not open: map it with --map COM2=DEVICE or set KQ_COM2"], 1),
            (["call", "KQClosePort", "11"], "0\n",
             ["kq: LPT2 is not open: map it with --map LPT2=DEVICE or set KQ_LPT2"], 1),
            (["call", "VFDCls", "9"], "0\n",
             ["kq: COM9 is not open: map it with --map COM9=DEVICE or set KQ_COM9"], 1),
            (["call", "VFDCls", "13"], "0\n",
             ["kq: LPT4 is not open: map it with --map LPT4=DEVICE or set KQ_LPT4"], 1),
            (["call", "KQSendStr", "20", "x"], "0\n",
             ["kq: port 20 names no port (1..9 are COM1..COM9, 10..13 LPT1..LPT4)"], 1),
            (["run", "-"], "KQSendStr: 0\n",
             ["kq: line 2: COM4 is not open: map it with --map COM4=DEVICE or set KQ_COM4"], 0),
        ]
        for args, stdout, stderr, status in cases:
            with self.subTest(args=args):
                out = kq(*args, stdin="# a comment\nKQSendStr 4 x\n")
                self.assertRun(out, stdout, stderr, status)
        # Opening for each call left off again: ports are the session's, and are named.
        out = kq("run", "-", stdin="KqOpnCls 0\nKQSendStr 4 x\n")
        self.assertRun(out, "KqOpnCls: 0\nKQSendStr: 0\n", [
            "kq: line 2: COM4 is not open: map it with --map COM4=DEVICE or set KQ_COM4"], 0)

    def test_a_missing_device_is_hinted_at_where_a_hint_helps(self):
        slot = self.path("slot13.out")
        cases = [
            # A path opened by itself must exist; outside /dev nothing is to be plugged in.
            (["call", "KQOpenPort13", slot],
             [f"kq: cannot open slot 13 ({slot}): No such file or directory"]),
            # After the name every word is the call's, even one that looks like an option.
            (["call", "KQOpenPort13", "--map"],
             ["kq: cannot open slot 13 (--map): No such file or directory"]),
        ]
        if not os.path.lexists("/dev/lp0"):
            # LPT1 with no mapping and no variable is the first parallel port.
            cases.append((["call", "KQOpenPort", "10", "9600,N,8,1"], [
                "kq: cannot open LPT1 (/dev/lp0): No such file or directory",
                "kq: no such device: is it plugged in? 'kq ports' lists the devices this machine "
                "has"]))
        for args, stderr in cases:
            with self.subTest(args=args):
                out = subprocess.run([KQ, *args], capture_output=True, text=True, timeout=60,
                                     env=clean_env(), cwd=self.folder.name)
                self.assertRun(out, "0\n", stderr, 1)

    def test_every_failed_open_explains_itself_the_same_way(self):
        missing = self.path("nowhere/ttyKQ")
        reason = [f"kq: cannot open COM2 ({missing}): No such file or directory",
                  f"kq: the folder {os.path.dirname(missing)}/ does not exist"]
        env = clean_env(KQ_COM2=missing)
        cases = [
            (["call", "KQOpenPort", "2", "9600,N,8,1"], "0\n", reason),  # the call itself
            (["call", "VFDCls", "2"], "", reason),  # opened from the variable for the call
            (["--map", f"COM2={missing}", "call", "VFDCls", "2"], "", reason),
        ]
        for args, stdout, stderr in cases:
            with self.subTest(args=args):
                self.assertRun(kq(*args, env=env), stdout, stderr, 1)
        out = kq("run", "-", stdin="VFDCls 2\nVFDCls 2\n", env=env)
        self.assertRun(out, "", [line.replace("kq:", "kq: line 1:", 1) for line in reason] + [
            f"kq: line 2: COM2 is not open (KQ_COM2={missing} did not open)"], 0)

    def test_network_addresses_say_what_is_wrong_with_them(self):
        try:
            socket.getaddrinfo("no-such-host.invalid", None)
            unresolved = None
        except socket.gaierror as e:
            unresolved = e.errno
        cases = [(["--map", "COM1=tcp://127.0.0.1", "call", "VFDCls", "1"],
                  ["kq: cannot open COM1 (tcp://127.0.0.1): no port given",
                   "kq: write the address as tcp://HOST:PORT (network printers mostly take 9100)"]),
                 (["--map", "COM1=rfc2217://[::1]", "call", "VFDCls", "1"],
                  ["kq: cannot open COM1 (rfc2217://[::1]): no port given",
                   "kq: write the address as rfc2217://HOST:PORT"])]
        if unresolved == socket.EAI_NONAME:
            # A mistyped address in brackets: the name meant is the text between them.
            cases.append((["--map", "COM1=tcp://[::1x]:9100", "call", "VFDCls", "1"],
                          ["kq: cannot open COM1 (tcp://[::1x]:9100): the name ::1x does not "
                           "resolve"]))
            cases.append((["--map", "COM1=tcp://no-such-host.invalid:9100", "call", "VFDCls", "1"],
                          ["kq: cannot open COM1 (tcp://no-such-host.invalid:9100): the name "
                           "no-such-host.invalid does not resolve"]))
        for args, stderr in cases:
            with self.subTest(args=args):
                self.assertRun(kq(*args), "", stderr, 1)

    def test_no_drawer_daemon_is_named_with_its_socket(self):
        path = self.path("cshdw0")
        out = kq("call", "NxdfDrwOpen", env=clean_env(KQ_CSHDW0=path))
        self.assertRun(out, "0\n", [
            f"kq: no drawer daemon at {path} (nothing is there)",
            "kq: start it (sudo systemctl start kq-drawerd), or point KQ_CSHDW0 at the socket it "
            "serves"], 1)
        with socket.socket(socket.AF_UNIX) as stale:
            stale.bind(path)  # a socket file nothing listens on
            out = kq("call", "NxdfDrwStatus", env=clean_env(KQ_CSHDW0=path))
        self.assertEqual((out.stdout, out.stderr.splitlines()[0], out.returncode),
                         ("0\n", f"kq: no drawer daemon at {path} (nothing answers there)", 1))
        with socket.socket(socket.AF_UNIX) as silent:
            silent.bind(path + "-silent")
            silent.listen()  # takes the connection and never answers: the call's time runs out
            out = kq("call", "NxdfDrwStatus", env=clean_env(KQ_CSHDW0=path + "-silent"))
        self.assertRun(out, "0\n", [
            f"kq: the drawer daemon at {path}-silent does not answer (stopped, or busy)"], 1)
        if not os.path.lexists("/run/kq/cshdw0"):
            # An empty variable is no socket path: the library's default is the one tried.
            out = kq("call", "NxdfDrwOpen", env=clean_env(KQ_CSHDW0=""))
            self.assertEqual(out.stderr.splitlines()[0],
                             "kq: no drawer daemon at /run/kq/cshdw0 (nothing is there)")

    @unittest.skipIf(outsider_command() is None or group_id("dialout") is None,
                     "needs root, nobody and a dialout group")
    def test_permission_names_who_may_open_and_never_advises_joining_root(self):
        node = self.path("ttyKQ0")
        drawer = self.path("cshdw0")
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(drawer)
            listener.listen()
            os.chown(drawer, 0, group_id("dialout"))
            os.chmod(drawer, 0o660)
            open(node, "w").close()
            os.chmod(node, 0o600)  # root:root 0600, as /dev/ttyS0 may be
            open_to_others(self.folder.name)
            command = outsider_program(KQ, self.folder.name)
            out = kq("--map", f"COM1={node}", "call", "VFDCls", "1", command=command)
            self.assertRun(out, "", [
                f"kq: cannot open COM1 ({node}): Permission denied",
                f"kq: only root may open {node} (owner root, group root, mode 0600)",
                f"kq: a udev rule gives such a device to a group of users: see {DOC}"], 1)
            out = kq("call", "NxdfDrwOpen", command=command,
                     env=clean_env(KQ_CSHDW0=drawer))
        self.assertRun(out, "0\n", [
            f"kq: the drawer daemon at {drawer} lets you in only by group",
            f"kq: {drawer} belongs to group dialout (mode 0660); to use it, join the group:",
            "kq:   sudo usermod -aG dialout $USER",
            "kq: then log out and in again (the group counts from the next login)"], 1)

    @unittest.skipIf(outsider_command() is None or group_id("dialout") is None
                     or group_id("nogroup") is None, "needs root, nobody, dialout and nogroup")
    def test_each_node_gets_the_advice_that_fits_its_owner_group_and_mode(self):
        udev = f"kq: a udev rule gives such a device to a group of users: see {DOC}"
        dialout, nogroup = group_id("dialout"), group_id("nogroup")
        cases = [
            # (owner, group, mode, the group nobody runs with, the advice after the reason)
            (0, 0, 0o660, "nogroup", [
                "kq: only root and the members of group root may open {node} (owner root, "
                "group root, mode 0660)", udev]),  # never: join root
            (0, dialout, 0o640, "nogroup", [
                "kq: only root may open {node} (owner root, group dialout, mode 0640)", udev]),
            (1, 0, 0o600, "nogroup", [
                "kq: only daemon and root may open {node} (owner daemon, group root, mode 0600)",
                udev]),
            # nobody's own group in the group database, not among the groups it runs with now
            (0, nogroup, 0o660, "dialout", [
                "kq: {node} belongs to group nogroup (mode 0660); you were added to nogroup "
                "after this session began: log out and in again (or run: newgrp nogroup)"]),
        ]
        open_to_others(self.folder.name)
        program = outsider_program(KQ, self.folder.name)
        for i, (owner, group, mode, runs_as, advice) in enumerate(cases):
            node = self.path(f"ttyKQ{i}")
            with self.subTest(owner=owner, group=group, mode=oct(mode)):
                open(node, "w").close()
                os.chown(node, owner, group)
                os.chmod(node, mode)
                command = [f"--regid={runs_as}" if w.startswith("--regid=") else w
                           for w in program]
                out = kq("--map", f"COM1={node}", "call", "VFDCls", "1", command=command)
                self.assertRun(out, "", [f"kq: cannot open COM1 ({node}): Permission denied"] +
                               [line.format(node=node) for line in advice], 1)

    @unittest.skipIf(outsider_command() is None or group_id("dialout") is None
                     or shutil.which("chattr") is None, "needs root, nobody, dialout, chattr")
    def test_a_node_the_group_may_open_but_that_refuses_says_so(self):
        # Immutable: the open is refused (EPERM) to a user in the node's group, as its group.
        node = self.path("ttyKQ0")
        open(node, "w").close()
        os.chown(node, 0, group_id("dialout"))
        os.chmod(node, 0o660)
        if subprocess.run(["chattr", "+i", node], capture_output=True).returncode != 0:
            self.skipTest("this file system keeps no immutable flag")
        try:
            open_to_others(self.folder.name)
            command = [w if not w.startswith("--regid=") else "--regid=dialout"
                       for w in outsider_program(KQ, self.folder.name)]
            out = kq("--map", f"COM1={node}", "call", "VFDCls", "1", command=command)
        finally:
            subprocess.run(["chattr", "-i", node], check=True)
        self.assertRun(out, "", [
            f"kq: cannot open COM1 ({node}): Operation not permitted",
            f"kq: {node} belongs to group dialout (mode 0660), which you are in; something else "
            f"keeps you out, see {DOC}"], 1)

    def test_script_lines_are_reported_in_one_form(self):
        script = "VFDCls 1\nKQ3Prn 1\nkq3prn 10 x 0\nKQ3Prn 10 \"open\n"
        out = kq("--map", f"COM1={self.path('com1')}", "run", "-", stdin=script)
        self.assertRun(out, "VFDCls: 1\n", [
            "kq: line 2: KQ3Prn takes 3 arguments, 1 given: int KQ3Prn(int port, const char* "
            "text, int n)",
            "kq: line 3: no function named 'kq3prn': did you mean KQ3Prn?",
            "kq: line 4: unclosed quote"], 2)

    def test_help_suggests_the_names_meant(self):
        cases = [
            ("kq71sta", "kq: no function named 'kq71sta': did you mean KQ71Sta?"),
            ("KQ71Stat", "kq: no function named 'KQ71Stat': did you mean KQ71Sta?"),
            ("KQ9Stx", "kq: no function named 'KQ9Stx': did you mean KQ9Sta?"),
            ("VFDCsrLft",
             "kq: no function named 'VFDCsrLft': did you mean VFDCsrLef, VFDCsrRit or VFDCsrBot?"),
            ("Frobnicate", "kq: no function named 'Frobnicate' (kq list shows them)"),
            ("VFDXyz", "kq: no function named 'VFDXyz' (kq list shows them)"),  # 3 letters off
            ("VFDCsrAbc", "kq: no function named 'VFDCsrAbc': did you mean VFDCsrLef, VFDCsrRit, "
                          "VFDCsrUp or VFDCsrDn?"),  # six as near: the first four
        ]
        for name, message in cases:
            with self.subTest(name=name):
                self.assertRun(kq("help", name), "", [message], 2)
        out = kq("call", "vfdcls", "1")
        self.assertRun(out, "", ["kq: no function named 'vfdcls': did you mean VFDCls?"], 2)

    def test_replay_with_nothing_to_send_fails_and_says_how_to_map(self):
        trace = self.path("field.trace")
        with open(trace, "w") as f:
            f.write("0 COM1 out 1b40\n10 COM1 in 00\n20 LPT2 out 0a\n30 COM1 out 0a\n")
        out = kq("replay", trace)
        self.assertRun(out, "replayed 0 transfers, skipped 3 of ports not mapped\n", [
            "kq: nothing replayed: the trace's ports (COM1, LPT2) are not mapped; give them as "
            f"in: kq --map COM1=DEVICE --map LPT2=DEVICE replay {trace}"], 1)
        # A port's variable maps it as --map does.
        com1 = self.path("com1")
        out = kq("replay", trace, env=clean_env(KQ_COM1=com1))
        self.assertRun(out, "replayed 2 transfers, skipped 1 of ports not mapped\n", [], 0)
        with open(com1, "rb") as f:
            self.assertEqual(f.read(), b"\x1b@\n")

    def test_replay_refuses_a_line_that_is_not_a_trace_line_by_its_number(self):
        trace = self.path("bad.trace")
        com1 = self.path("com1")
        for line in ["1x COM1 out 1b", "0 COM1 sideways 1b", "0 COM1 out 1g", "-5 COM1 out 1b",
                     "99999999999999999999999 COM1 out 1b"]:
            with self.subTest(line=line):
                with open(trace, "w") as f:
                    f.write(f"0 COM1 out 40\n{line}\n")
                out = kq("--map", f"COM1={com1}", "replay", trace)
                self.assertRun(out, "", [f"kq: {trace}:2: not a trace line"], 2)
        # A time earlier than the one before it is sent at once, not after the clock wraps.
        with open(trace, "w") as f:
            f.write("10 COM1 out 40\n5 COM1 out 41\n")
        os.unlink(com1)
        out = kq("--map", f"COM1={com1}", "replay", trace)
        self.assertRun(out, "replayed 2 transfers\n", [], 0)
        with open(com1, "rb") as f:
            self.assertEqual(f.read(), b"@A")

    def test_replay_counts_a_transfer_the_device_did_not_take_whole_as_failed(self):
        # A line whose reader takes nothing: the pty's buffer fills and the write stalls out.
        master, slave = os.openpty()
        try:
            trace = self.path("big.trace")
            with open(trace, "w") as f:
                f.write("0 COM1 out " + "41" * 65536 + "\n")
            out = kq("--map", f"COM1={os.ttyname(slave)}", "replay", trace)
        finally:
            os.close(slave)
            os.close(master)
        self.assertRun(out, "replayed 1 transfer, 1 not written whole\n", [], 1)


if __name__ == "__main__":
    unittest.main()
