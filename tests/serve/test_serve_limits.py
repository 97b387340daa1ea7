"""kq-serve against clients that hold its connections: 64 that send their headers a byte at a
time, 64 that send nothing, 64 that were answered and then say nothing more, and 64 that send a
body a byte at a time are each dropped by the service itself, after the header time
(--test-header-time shortens its 10 s), and another client is served after; so are 64 that ask
again and again and take none of the answers. 64 event clients
hold every connection there is: a 65th client waits, not taken, until one of them goes. A quiet
event stream is kept alive; a body declared far over the limit, and a request with no Host, are
answered before any body."""

import os
import select
import shutil
import socket
import tempfile
import time
import unittest

from serve_support import BOUND, Serve

HEADER_TIME = 0.6  # seconds; the service's own is 10
HELD = 64


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=BOUND)


def hung_up(sock):
    """Whether the service has closed the connection; nothing is read from it."""
    p = select.poll()
    p.register(sock, select.POLLRDHUP)
    return any(e & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, e in p.poll(0))


def waiting_to_be_taken(port):
    """How many connections the kernel holds for the service's listening socket on `port` that
    the service has not taken yet."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state == "0A" and int(local.split(":")[1], 16) == port:  # listening
                return int(queues.split(":")[1], 16)
    raise AssertionError(f"nothing listens on port {port}")


def read_answer(sock):
    """One whole answer (its head and a Content-Length body), or b"" when the connection ends
    without one."""
    data = b""
    while True:
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")), 0)
            if len(body) >= length:
                return data
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return b""
        if not chunk:
            return b""
        data += chunk


class ServeLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kq-serve-limits-")
        # A device whose port leads nowhere: every event client is sent its status at once.
        cls.serve = Serve(cls.folder, [
            "--device", "gone=COM3,kq71", "--map", f"COM3={os.path.join(cls.folder, 'none')}",
            "--test-header-time", str(int(HEADER_TIME * 1000))])

    @classmethod
    def tearDownClass(cls):
        cls.serve.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.held = []
        self.addCleanup(lambda: [s.close() for s in self.held])

    def head(self, method, path, extra=""):
        s = self.serve
        return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n"
                f"Authorization: Bearer {s.token}\r\n{extra}").encode()

    def served(self, path="/v1/devices"):
        """The answer to one request from a new client. A closed connection's place is free a
        moment after the service closed it, so a refused client tries again."""
        end = time.monotonic() + BOUND
        while time.monotonic() < end:
            with connect(self.serve.port) as sock:
                try:
                    sock.sendall(self.head("GET", path, "\r\n"))
                    answer = read_answer(sock)
                except OSError:
                    answer = b""
            if answer:
                return answer
        return b""

    def await_drops(self, each_round):
        """Waits until the service has closed every held connection; `each_round` runs for each
        one still open between looks. Returns how many it closed."""
        open_ = list(self.held)
        end = time.monotonic() + BOUND
        while open_ and time.monotonic() < end:
            p = select.poll()
            for sock in open_:
                p.register(sock, select.POLLRDHUP)
            p.poll(50)
            still = []
            for sock in open_:
                if hung_up(sock):
                    continue
                still.append(sock)
                each_round(sock)
            open_ = still
        return len(self.held) - len(open_)

    def test_clients_that_send_no_whole_request_are_dropped(self):
        s = self.serve
        trickled_head = self.head("GET", "/v1/devices", "X-Slow: " + "a" * 100000 + "\r\n\r\n")
        body_head = self.head("POST", "/v1/devices/gone/jobs",
                              "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n")
        cases = [
            # (what, sent on connecting, answered first, trickled a byte a round)
            ("a header byte at a time", b"", False, trickled_head),
            ("nothing sent", b"", False, None),
            ("answered, then nothing", b"", True, None),
            ("a body byte at a time", body_head, False, b" " * 100000),
        ]
        for what, first, answered, trickle in cases:
            with self.subTest(what):
                for sock in self.held:
                    sock.close()
                self.held = []
                for _ in range(HELD):
                    sock = connect(s.port)
                    self.held.append(sock)
                    if first:
                        sock.sendall(first)
                    if answered:
                        sock.sendall(self.head("GET", "/v1/devices", "\r\n"))
                        self.assertIn(b" 200 ", read_answer(sock))
                sent = {}

                def each_round(sock):
                    if trickle is None:
                        return
                    at = min(sent.get(sock, 0), len(trickle) - 1)
                    try:
                        sock.send(trickle[at:at + 1])
                    except OSError:
                        pass  # closed between the look and the byte
                    sent[sock] = at + 1

                start = time.monotonic()
                self.assertEqual(self.await_drops(each_round), HELD)
                self.assertGreaterEqual(time.monotonic() - start, HEADER_TIME / 2)
                if trickle is not None:
                    self.assertGreater(max(sent.values()), 1)
                self.assertIn(b" 200 ", self.served())

    def test_clients_that_take_none_of_their_answers_are_dropped(self):
        # Each asks for the client script again and again without reading a byte: the service's
        # socket fills and stays full. They are dropped, and another client is served after.
        s = self.serve
        request = f"GET /v1/kq.js HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n\r\n".encode()
        for _ in range(HELD):
            sock = socket.socket()
            self.held.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", s.port))
            # Asked for far more answers than the kernel holds (4 MiB at most), as much as the
            # service takes in before it stops reading.
            sock.setblocking(False)
            asked = memoryview(request * 4000)
            try:
                while asked:
                    asked = asked[sock.send(asked):]
            except BlockingIOError:
                pass
        self.assertEqual(self.await_drops(lambda sock: None), HELD)
        self.assertIn(b" 200 ", self.served())

    def test_requests_answered_before_any_body(self):
        s = self.serve
        auth = f"Authorization: Bearer {s.token}\r\n"
        cases = [
            # (what, the request's head, the answer's status line starts)
            ("a body declared far over the limit, never sent",
             self.head("POST", "/v1/devices/gone/jobs", "Content-Length: 104857600\r\n\r\n"),
             b"HTTP/1.1 413 "),
            ("no Host header", f"GET /v1/devices HTTP/1.0\r\n{auth}\r\n".encode(),
             b"HTTP/1.1 403 "),
        ]
        for what, head, status in cases:
            with self.subTest(what):
                with connect(s.port) as sock:
                    sock.sendall(head)
                    self.assertTrue(read_answer(sock).startswith(status))

    def test_a_quiet_event_stream_is_kept_alive(self):
        # Nothing changes on the offline device: after its first status, the stream has
        # nothing to say, and says so in comments well before an idle connection is dropped.
        s = self.serve
        with connect(s.port) as sock:
            sock.sendall((f"GET /v1/events?token={s.token} HTTP/1.1\r\n"
                          f"Host: 127.0.0.1:{s.port}\r\n\r\n").encode())
            data = b""
            while b"\n: keep-alive\n\n" not in data:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, f"the quiet stream was closed: {data!r}")
                data += chunk
            self.assertIn(b"event: status", data)

    def test_event_clients_hold_at_most_every_connection(self):
        s = self.serve
        for _ in range(HELD):
            sock = connect(s.port)
            self.held.append(sock)
            sock.sendall((f"GET /v1/events?token={s.token} HTTP/1.1\r\n"
                          f"Host: 127.0.0.1:{s.port}\r\n\r\n").encode())
            data = b""
            while b"event: status" not in data:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, "an event client was closed")
                data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data)
        # Every connection is an event client's: one more waits, not taken, until one goes.
        with connect(s.port) as extra:
            extra.sendall(self.head("GET", "/v1/events", "\r\n"))
            self.assertEqual(waiting_to_be_taken(s.port), 1)
            self.held.pop().close()
            answer = read_answer(extra)
        self.assertIn(b" 200 ", answer)
        self.assertIn(b"text/event-stream", answer)


if __name__ == "__main__":
    unittest.main()
