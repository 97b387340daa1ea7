"""Where the library looks for the drawer daemon and what it sends it, as `kq call NxdfDrwOpen`
shows it with a real kq-drawerd or a scripted driver: KQ_CSHDW0 set but empty means the default
socket /run/kq/cshdw0 (a private /run in a mount namespace of the test's own); a socket path must
fit the address with its final zero (107 bytes reach the daemon, 108 are refused without a
connection); and a request the driver dropped unread is sent again once, and never when its
reply had begun."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

BUILD = os.path.join(os.path.dirname(__file__), "..", "..", "build", "tools")
KQ = os.path.abspath(os.environ.get("KQ_COMMAND") or os.path.join(BUILD, "kq"))
DRAWERD = os.path.abspath(os.environ.get("KQ_DRAWERD") or os.path.join(BUILD, "kq-drawerd"))

# Runs in the namespace: the daemon on SOCKET, then kq with the environment it is given; prints
# kq's output and exits with its status.
IN_NAMESPACE = """
import os, subprocess, sys
drawerd, kq, folder, socket_path = sys.argv[1:5]
if folder:
    subprocess.run(["mount", "--bind", folder, "/run"], check=True)
    os.makedirs(os.path.dirname(socket_path), exist_ok=True)
daemon = subprocess.Popen([drawerd, "--socket", socket_path, "--simulate"],
                          stderr=subprocess.PIPE, text=True)
line = daemon.stderr.readline()  # "serving a simulated drawer on ..." once it listens
if "serving" not in line:
    sys.exit("the daemon did not start: " + line)
env = {k: v for k, v in os.environ.items() if k != "KQ_CSHDW0"}
env.update(arg.split("=", 1) for arg in sys.argv[5:])
out = subprocess.run([kq, "call", "NxdfDrwOpen"], env=env, capture_output=True, text=True)
daemon.terminate()
daemon.wait()
sys.stdout.write(out.stdout)
sys.exit(out.returncode)
"""


def private_mounts_work():
    if shutil.which("unshare") is None:
        return False
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(["unshare", "-rm", "mount", "--bind", folder, "/run"],
                              capture_output=True, timeout=30).returncode == 0


class DrawerSocketTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def open_drawer(self, socket_path, *env, private_run=False):
        command = [sys.executable, "-c", IN_NAMESPACE, DRAWERD, KQ,
                   self.folder.name if private_run else "", socket_path, *env]
        if private_run:
            command = ["unshare", "-rm"] + command
        return subprocess.run(command, capture_output=True, text=True, timeout=60)

    @unittest.skipUnless(private_mounts_work(), "needs unshare with a mount namespace")
    def test_an_empty_variable_means_the_default_socket(self):
        out = self.open_drawer("/run/kq/cshdw0", "KQ_CSHDW0=", private_run=True)
        self.assertEqual((out.stdout, out.returncode), ("1\n", 0), out.stderr)

    def test_a_socket_path_fits_the_address_with_its_final_zero(self):
        base = os.path.join(self.folder.name, "")
        longest = base + "d" * (107 - len(base))
        self.assertEqual(len(longest), 107)
        out = self.open_drawer(longest, f"KQ_CSHDW0={longest}")
        self.assertEqual((out.stdout, out.returncode), ("1\n", 0), out.stderr)

        # 108 bytes: the daemon refuses to serve such a path, so a listener of the test's own
        # (Linux takes an address without the zero) shows that no connection is even tried.
        too_long = longest + "e"
        with socket.socket(socket.AF_UNIX) as listener:
            here = os.getcwd()
            os.chdir(self.folder.name)  # bound by its short name: Python takes no longer path
            try:
                listener.bind(os.path.basename(too_long))
            finally:
                os.chdir(here)
            listener.listen()
            listener.setblocking(False)
            env = {k: v for k, v in os.environ.items() if k != "KQ_CSHDW0"}
            env["KQ_CSHDW0"] = too_long
            out = subprocess.run([KQ, "call", "NxdfDrwOpen"], env=env, capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual((out.stdout, out.returncode), ("0\n", 1), out.stderr)
            with self.assertRaises(BlockingIOError):
                listener.accept()

    def test_a_request_is_sent_again_only_when_the_driver_never_saw_it(self):
        # A driver that goes away with each request unread, after `begun` bytes of its reply:
        # the connection is reset under it. A request no reply had begun for is sent once more
        # on a new connection, and only once; one whose reply had begun may have been acted on
        # and is not sent again.
        cases = [(b"", 2), (b"\x01\x00\x00\x00\x00", 1)]  # begun, the connections it takes
        for begun, connections in cases:
            with self.subTest(begun=begun), socket.socket(socket.AF_UNIX) as listener:
                path = os.path.join(self.folder.name, f"cshdw0-{len(begun)}")
                listener.bind(path)
                listener.listen()
                listener.settimeout(60)

                def driver():
                    for _ in range(connections):
                        connection, _ = listener.accept()
                        connection.recv(1, socket.MSG_PEEK)  # the request is in
                        connection.sendall(begun)
                        connection.close()

                thread = threading.Thread(target=driver, daemon=True)
                thread.start()
                env = {k: v for k, v in os.environ.items() if k != "KQ_CSHDW0"}
                env["KQ_CSHDW0"] = path
                out = subprocess.run([KQ, "call", "NxdfDrwOpen"], env=env, capture_output=True,
                                     text=True, timeout=60)
                thread.join()
                self.assertEqual((out.stdout, out.returncode), ("0\n", 1), out.stderr)
                listener.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    listener.accept()  # no connection more

if __name__ == "__main__":
    unittest.main()
