"""kq-serve's status polls, on a poll clock the test moves (--test-clock): a printer is asked for
its status once at the start and again each time a poll interval has passed, not before; a poll
that comes late is one poll, and the next interval counts from it; what a poll finds changed is
an event."""

import shutil
import tempfile
import unittest

from serve_support import Emulator, Serve

STATUS_QUERY = b"\x1b\x76"  # what the KQ71 is asked


class ServePollTest(unittest.TestCase):
    def test_a_printer_is_asked_at_every_poll_interval(self):
        folder = tempfile.mkdtemp(prefix="kq-serve-poll-")
        self.addCleanup(shutil.rmtree, folder, True)
        printer = Emulator("kq71", folder, "receipt")
        self.addCleanup(printer.stop)
        serve = Serve(folder, ["--device", "receipt=COM2,kq71", "--map", f"COM2={printer.link}",
                               "--poll", "1000", "--test-clock"])
        self.addCleanup(serve.stop)
        events = serve.events()
        self.addCleanup(events.close)

        def paper_out(value):
            return lambda n, d: n == "status" and d["status"].get("paper_out") is value

        events.wait_for(paper_out(False), what="the first status")
        self.assertEqual(printer.recorded().count(STATUS_QUERY), 1)
        printer.fault("paper-out")
        cases = [
            # (advanced by, the clock then, the queries so far)
            (999, 999, 1),
            (1, 1000, 2),
            (999, 1999, 2),
            (1, 2000, 3),
            (5000, 7000, 4),  # late: one poll, and the next is due at 8000
            (999, 7999, 4),
            (1, 8000, 5),
        ]
        for advance, clock, queries in cases:
            with self.subTest(clock=clock):
                self.assertEqual(serve.advance(advance), clock)
                self.assertEqual(printer.recorded().count(STATUS_QUERY), queries)
                if clock == 1000:
                    # The first poll after the paper ran out tells of it.
                    _, data = events.wait_for(paper_out(True), what="paper out")
                    self.assertTrue(data["online"])


if __name__ == "__main__":
    unittest.main()
