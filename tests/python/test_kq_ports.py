"""`kq ports` on a fake sysfs and /dev: which entries are ports and printers, their stable
names, drivers and USB identity, the table and the JSON, and the access of a user outside the
device groups."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from outsider import group_id, open_to_others, outsider_command, outsider_program  # noqa: E402,E501

KQ = os.environ.get("KQ_COMMAND") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "kq")


class FakeMachine:
    """A sysfs and a /dev in a folder, shaped as the kernel and udev make them."""

    def __init__(self, root):
        self.sys = os.path.join(root, "sys")
        self.dev = os.path.join(root, "dev")
        os.makedirs(self.dev)

    def _write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text + "\n")

    def _link(self, link, target):
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(os.path.relpath(target, os.path.dirname(link)), link)

    def device(self, path, driver=None, **attributes):
        """A device folder under sys/devices with its driver link and attribute files."""
        folder = os.path.join(self.sys, "devices", path)
        os.makedirs(folder, exist_ok=True)
        if driver:
            bus = os.path.join(self.sys, "bus", "any", "drivers", driver)
            os.makedirs(bus, exist_ok=True)
            self._link(os.path.join(folder, "driver"), bus)
        for name, value in attributes.items():
            self._write(os.path.join(folder, name), value)
        return folder

    def entry(self, kind, name, device=None, devname=None, node_mode=0o660, group="dialout",
              **attributes):
        """A class entry (tty, usbmisc, printer), its device link and its node under dev."""
        folder = os.path.join(self.sys, "class", kind, name)
        os.makedirs(folder)
        self._write(os.path.join(folder, "uevent"), f"MAJOR=188\nDEVNAME={devname or name}")
        for attribute, value in attributes.items():
            self._write(os.path.join(folder, attribute), value)
        if device:
            self._link(os.path.join(folder, "device"), device)
        node = os.path.join(self.dev, devname or name)
        os.makedirs(os.path.dirname(node), exist_ok=True)
        open(node, "w").close()
        os.chmod(node, node_mode)
        if os.geteuid() == 0 and group_id(group) is not None:
            os.chown(node, 0, group_id(group))

    def stable(self, folder, name, devname):
        self._link(os.path.join(self.dev, folder, name), os.path.join(self.dev, devname))


BY_ID = "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0"
BY_PATH = "pci-0000:00:14.0-usb-0:2:1.0"


def build(machine):
    usb = "pci0000:00/0000:00:14.0/usb1"
    ftdi = machine.device(f"{usb}/1-1", idVendor="0403", idProduct="6001", serial="A10K3XYZ",
                          manufacturer="FTDI", product="FT232R USB UART")
    port = machine.device(f"{usb}/1-1/1-1:1.0/ttyUSB0", "ftdi_sio")
    machine.entry("tty", "ttyUSB0", port)
    machine.stable("serial/by-id", BY_ID, "ttyUSB0")
    # Several links to one node: the first in the folder's order is the one shown.
    machine.stable("serial/by-id", "usb-Future_Technology_FT232R_A10K3XYZ-if00-port0", "ttyUSB0")

    machine.device(f"{usb}/1-2", idVendor="2341", idProduct="0043")  # no serial number
    acm = machine.device(f"{usb}/1-2/1-2:1.0", "cdc_acm")
    machine.entry("tty", "ttyACM0", acm, node_mode=0o666)
    machine.stable("serial/by-path", BY_PATH, "ttyACM0")

    # A board's UART: the serial core's port and controller devices sit between the tty and
    # the device that has the driver worth naming.
    machine.device("pnp0/00:05", "serial")
    machine.device("pnp0/00:05/00:05:0", "ctrl")
    machine.entry("tty", "ttyS0", machine.device("pnp0/00:05/00:05:0/00:05:0.0", "port"),
                  type="4")
    legacy = machine.device("platform/serial8250", "serial8250")
    machine.entry("tty", "ttyS9", legacy, type="4", node_mode=0o600, group="root")
    machine.entry("tty", "ttyS10", legacy, type="4")
    machine.entry("tty", "ttyS1", legacy, type="0")  # a slot with no UART behind it
    machine.entry("tty", "tty0")                     # a virtual console: no device

    machine.device(f"{usb}/1-3", idVendor="04b8", idProduct="0202", serial="L3KX001",
                   product="TM-T88V \r")  # the blanks and CR after the text are not its own
    printer = machine.device(f"{usb}/1-3/1-3:1.0", "usblp")
    machine.entry("usbmisc", "lp0", printer, devname="usb/lp0", group="lp")
    machine.entry("usbmisc", "hiddev0", printer, devname="usb/hiddev0")
    os.symlink("usb/lp0", os.path.join(machine.dev, "kq-printer"))  # the sample udev rule's
    machine.entry("printer", "lp0", group="lp")  # a parallel port's printer, a virtual device


NO_USB = {"usb": None, "serial": None, "manufacturer": None, "product": None}
EXPECTED = [
    {"device": "/dev/lp0", "stable": None, "driver": "lp", **NO_USB},
    {"device": "/dev/ttyACM0", "stable": f"/dev/serial/by-path/{BY_PATH}", "driver": "cdc_acm",
     **NO_USB, "usb": "2341:0043"},
    {"device": "/dev/ttyS0", "stable": None, "driver": "serial", **NO_USB},
    {"device": "/dev/ttyS9", "stable": None, "driver": "serial8250", **NO_USB},
    {"device": "/dev/ttyS10", "stable": None, "driver": "serial8250", **NO_USB},
    {"device": "/dev/ttyUSB0", "stable": f"/dev/serial/by-id/{BY_ID}", "driver": "ftdi_sio",
     "usb": "0403:6001", "serial": "A10K3XYZ", "manufacturer": "FTDI",
     "product": "FT232R USB UART"},
    {"device": "/dev/usb/lp0", "stable": "/dev/kq-printer", "driver": "usblp",
     "usb": "04b8:0202", "serial": "L3KX001", "manufacturer": None, "product": "TM-T88V"},
]


class KqPortsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.machine = FakeMachine(self.folder.name)
        build(self.machine)
        self.env = dict(os.environ, KQ_SYSFS=self.machine.sys, KQ_DEVFS=self.machine.dev)

    def tearDown(self):
        self.folder.cleanup()

    def ports(self, *args, outsider=False):
        kq = outsider_program(KQ, self.folder.name) if outsider else [os.path.abspath(KQ)]
        return subprocess.run([*kq, "ports", *args], env=self.env, capture_output=True, text=True,
                              timeout=30)

    def test_json_lists_the_ports_and_printers_with_their_identity(self):
        out = self.ports("--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        listed = json.loads(out.stdout)
        for entry in listed:
            self.assertIsInstance(entry.pop("access"), bool)
        self.assertEqual(listed, EXPECTED)

    def test_table_shows_the_same_in_columns(self):
        out = self.ports()
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [line.split() for line in out.stdout.splitlines()]
        self.assertEqual(rows[0], ["DEVICE", "STABLE", "NAME", "DRIVER", "USB", "SERIAL",
                                   "PRODUCT", "ACCESS"])
        self.assertEqual(rows[6][:9], ["/dev/ttyUSB0", f"/dev/serial/by-id/{BY_ID}", "ftdi_sio",
                                       "0403:6001", "A10K3XYZ", "FTDI", "FT232R", "USB", "UART"])
        self.assertEqual(rows[3][:6], ["/dev/ttyS0", "-", "serial", "-", "-", "-"])
        # Each column starts where its heading does, two blanks after the widest field before.
        lines = out.stdout.splitlines()
        starts = [lines[0].index(h) for h in ("STABLE NAME", "DRIVER", "USB", "SERIAL",
                                              "PRODUCT", "ACCESS")]
        columns = list(zip(*[line.split() for line in lines[1:]]))
        self.assertEqual(starts[0], max(len(d) for d in columns[0]) + 2)
        for line in lines[1:]:
            with self.subTest(line=line):
                self.assertEqual([line[s - 2:s + 1][:2] for s in starts], ["  "] * 6)
                self.assertTrue(all(line[s] != " " for s in starts))

    def test_a_pattern_picks_rows_by_any_field(self):
        cases = [
            ("ftdi", ["/dev/ttyUSB0"]),              # the driver, letter case ignored
            ("tm-t88", ["/dev/usb/lp0"]),            # the product text
            ("ttyS?", ["/dev/ttyS0", "/dev/ttyS9", "/dev/ttyS10"]),  # a glob
            ("04b8:*", ["/dev/usb/lp0"]),
            ("by-path", ["/dev/ttyACM0"]),           # the stable name
        ]
        for pattern, devices in cases:
            with self.subTest(pattern=pattern):
                out = self.ports("--json", pattern)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual([p["device"] for p in json.loads(out.stdout)], devices)
        out = self.ports("lp0")
        self.assertEqual([line.split()[0] for line in out.stdout.splitlines()],
                         ["DEVICE", "/dev/lp0", "/dev/usb/lp0"])
        out = self.ports("nothing-like-it")
        self.assertEqual((out.stdout, out.returncode),
                         ("no serial port or printer matches 'nothing-like-it'\n", 1))
        self.assertEqual(self.ports("--json", "nothing-like-it").stdout, "[]\n")
        self.assertEqual(self.ports("a", "b").returncode, 2)

    def test_a_hostile_tree_neither_blocks_nor_floods_nor_escapes(self):
        m = self.machine
        usb = "pci0000:00/0000:00:14.0/usb2"
        # A product text that is a FIFO (a read would wait for ever), a maker text of 300 MB
        # without a newline (sparse), a serial number that is not UTF-8 and holds ESC.
        odd = m.device(f"{usb}/2-1", idVendor="1a86", idProduct="7523")
        os.mkfifo(os.path.join(odd, "product"))
        with open(os.path.join(odd, "manufacturer"), "wb") as f:
            f.write(b"Maker")
            f.truncate(300 * 1024 * 1024)
        with open(os.path.join(odd, "serial"), "wb") as f:
            f.write(b"\xff\xfeAB\x1b[31mred\x7f\xc2\x85\\\"\xc0\xaf\n")  # and an overlong '/'
        m.entry("tty", "ttyUSB1", m.device(f"{usb}/2-1/2-1:1.0/ttyUSB1", "ch341"),
                devname="tty\x1b]0;owned\x07X")
        # A node name that leaves /dev is not used: the entry's own name is.
        m.entry("tty", "ttyUSB2", m.device(f"{usb}/2-1/2-1:1.1/ttyUSB2", "ch341"))
        for name, devname in [("ttyUSB2", "../../etc/passwd"), ("ttyUSB3", "/etc/passwd"),
                              ("ttyUSB4", "."), ("ttyUSB5", "serial//ttyUSB5")]:
            if name != "ttyUSB2":
                m.entry("tty", name, m.device(f"{usb}/2-1/2-1:1.1/{name}", "ch341"))
            with open(os.path.join(m.sys, "class", "tty", name, "uevent"), "w") as f:
                f.write(f"DEVNAME={devname}\n")
        # A field is read no further than 4096 bytes, newline or not.
        with open(os.path.join(odd, "idProduct"), "w") as f:
            f.write("7523" + "0" * 8192)

        out = self.ports("--json", "1a86")
        self.assertEqual(out.returncode, 0, out.stderr)
        listed = {p["device"]: p for p in json.loads(out.stdout)}
        self.assertEqual(sorted(listed), ["/dev/tty\x1b]0;owned\x07X", "/dev/ttyUSB2",
                                          "/dev/ttyUSB3", "/dev/ttyUSB4", "/dev/ttyUSB5"])
        odd_port = listed["/dev/tty\x1b]0;owned\x07X"]
        self.assertEqual(odd_port["usb"], "1a86:7523" + "0" * (4096 - 4))
        self.assertEqual(odd_port["serial"], "\ufffd\ufffdAB\x1b[31mred\x7f\x85\\\"\ufffd\ufffd")
        # Control characters are escaped in the JSON text itself, C1 and DEL included.
        self.assertIn(r'"\ufffd\ufffdAB\u001b[31mred\u007f\u0085\\\"\ufffd\ufffd"', out.stdout)
        self.assertEqual(odd_port["product"], None)  # the FIFO is not read
        self.assertEqual(odd_port["manufacturer"], "Maker")  # read no further than its start

        table = self.ports("1a86")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertNotIn("\x1b", table.stdout)
        self.assertNotIn("\x07", table.stdout)
        self.assertIn("/dev/tty\\x1b]0;owned\\x07X ", table.stdout)
        self.assertIn("\\xff\\xfeAB\\x1b[31mred\\x7f\\xc2\\x85\\x5c\"\\xc0\\xaf", table.stdout)
        self.assertNotIn("etc/passwd", table.stdout + out.stdout)

    @unittest.skipIf(outsider_command() is None, "needs root to run a command as nobody")
    def test_access_is_that_of_the_user_running_it(self):
        # Readable by everyone but writable only by its group: not a port this user can use.
        self.machine.entry("tty", "ttyS11", self.machine.device("platform/serial8250"),
                           type="4", node_mode=0o664)
        open_to_others(self.folder.name)
        out = self.ports("--json", outsider=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        access = {entry["device"]: entry["access"] for entry in json.loads(out.stdout)}
        self.assertEqual(access["/dev/ttyACM0"], True)  # 0666
        self.assertEqual(access["/dev/ttyUSB0"], False)  # 0660 root:dialout
        self.assertEqual(access["/dev/usb/lp0"], False)
        self.assertEqual(access["/dev/ttyS11"], False)
        table = self.ports(outsider=True).stdout
        self.assertRegex(table, r"/dev/ttyUSB0 .* no \(group dialout\)\n")
        self.assertRegex(table, r"/dev/ttyACM0 .* yes\n")
        # root:root 0600: no group is worth joining for it.
        self.assertRegex(table, r"/dev/ttyS9 .* no \(only root\)\n")

    def test_an_unreadable_tree_is_an_error_and_an_empty_one_is_not(self):
        self.env["KQ_SYSFS"] = os.path.join(self.folder.name, "missing")
        out = self.ports()
        self.assertEqual(out.returncode, 1)
        self.assertIn("cannot read", out.stderr)
        empty = os.path.join(self.folder.name, "empty")
        os.makedirs(os.path.join(empty, "class"))
        self.env["KQ_SYSFS"] = empty
        self.assertEqual(self.ports("--json").stdout, "[]\n")
        self.assertEqual(self.ports().returncode, 0)


if __name__ == "__main__":
    unittest.main()
