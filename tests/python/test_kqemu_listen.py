"""What kqemu says when the address it is told to serve on is taken: the reason, for every kind
of listener, so that a user knows to pick another port rather than look for a fault."""

import os
import socket
import subprocess
import unittest

KQEMU = os.path.abspath(os.environ.get("KQEMU") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "kqemu"))


class KqemuListenTest(unittest.TestCase):
    def test_a_busy_port_is_refused_with_its_reason(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            for option in ("--rfc2217", "--tcp"):
                with self.subTest(option=option):
                    out = subprocess.run([KQEMU, "kq71", option, str(port)], capture_output=True,
                                         text=True, timeout=60, stdin=subprocess.DEVNULL)
                    self.assertEqual((out.returncode, out.stderr.splitlines()),
                                     (1, [f"kqemu: cannot listen on 127.0.0.1:{port}: "
                                          "Address already in use"]))


if __name__ == "__main__":
    unittest.main()
