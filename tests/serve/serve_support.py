"""What the kq-serve tests share: an emulator on a pseudo-terminal (kqemu --link, --record,
--control), kq-serve started on a free loopback port with its own token file, requests with and
without the token, and an event stream read on a thread."""

import http.client
import json
import os
import queue
import re
import socket
import subprocess
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build", "tools")
KQEMU = os.environ.get("KQEMU") or os.path.join(BUILD, "kqemu")
KQ_SERVE = os.environ.get("KQ_SERVE") or os.path.join(BUILD, "kq-serve")
# How long a test waits for something it expects before it fails; never a pause of its own.
BOUND = 30


def wait_until(predicate, bound=BOUND, what="the condition"):
    """Returns the predicate's first true value, looking again every 20 ms up to the bound."""
    end = time.monotonic() + bound
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Emulator:
    """kqemu DEVICE on a pseudo-terminal linked at FOLDER/NAME (or on a network port when extra
    has --tcp), recording what it reads."""

    def __init__(self, device, folder, name=None, *extra):
        self.device, self.folder = device, folder
        name = name or device
        self.link = os.path.join(folder, name)
        self.out = os.path.join(folder, name + "-out")
        self.record = os.path.join(folder, name + ".rec")
        self.control = os.path.join(folder, name + ".ctl")
        self.extra = list(extra)
        os.makedirs(self.out, exist_ok=True)
        open(self.record, "wb").close()
        self.process = None
        self.start()

    def start(self):
        # On a network port (--tcp in extra) there is no terminal to link.
        link = [] if "--tcp" in self.extra else ["--link", self.link]
        self.process = subprocess.Popen(
            [KQEMU, self.device, *link, "--out", self.out, "--record", self.record,
             "--control", self.control, *self.extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        if not first.startswith(f"kqemu: {self.device} on "):
            raise RuntimeError(f"kqemu did not start: {first!r}")
        self.where = first.split(" on ", 1)[1].strip()  # /dev/pts/N or tcp://HOST:PORT

    def command(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.control)
            s.sendall(line.encode() + b"\n")
            answer = s.makefile().readline()
        if answer.strip() != "ok":
            raise RuntimeError(f"{line}: {answer!r}")

    def fault(self, name, on=True):
        self.command(f"fault {name} {'on' if on else 'off'}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.communicate(timeout=BOUND)
        self.process = None

    def recorded(self):
        with open(self.record, "rb") as f:
            return f.read()

    def receipts(self):
        return sorted(n for n in os.listdir(self.out) if n.startswith("receipt-"))


class Serve:
    """kq-serve on 127.0.0.1, a free port, its token in FOLDER."""

    def __init__(self, folder, args, listen="127.0.0.1:0", env=None):
        self.token_file = os.path.join(folder, "state", "token")
        self.args = ["--listen", listen, "--token-file", self.token_file, *args]
        self.env = env
        self.start()

    def start(self):
        # With --test-clock, standard input moves the poll clock (advance()).
        stdin = subprocess.PIPE if "--test-clock" in self.args else None
        self.process = subprocess.Popen([KQ_SERVE, *self.args], stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=self.env)
        first = self.process.stdout.readline()
        match = re.fullmatch(r"kq-serve: listening on http://127\.0\.0\.1:(\d+)/\n", first)
        if not match:
            raise RuntimeError(f"kq-serve did not start: {first!r} "
                               f"{self.process.stderr.read() if self.process.poll() else ''}")
        self.port = int(match.group(1))
        self.origin = f"http://127.0.0.1:{self.port}"
        with open(self.token_file) as f:
            self.token = f.read().strip()

    def advance(self, ms):
        """Moves the poll clock on (--test-clock); returns its time once the polls then due are
        made."""
        self.process.stdin.write(f"advance {ms}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        match = re.fullmatch(r"clock (\d+)\n", line)
        if not match:
            raise AssertionError(f"advance {ms}: {line!r}")
        return int(match.group(1))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.communicate(timeout=BOUND)

    def kill(self):
        self.process.kill()
        self.process.communicate(timeout=BOUND)

    def request(self, method, path, body=None, headers=None, token=True, raw=None):
        """(status, decoded JSON or text, response headers)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=BOUND)
        sent = {"Host": f"127.0.0.1:{self.port}"}
        if token:
            sent["Authorization"] = f"Bearer {self.token}"
        if body is not None or raw is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        conn.request(method, path, body=data, headers=sent)
        response = conn.getresponse()
        text = response.read().decode("utf-8", "replace")
        conn.close()
        try:
            value = json.loads(text)
        except ValueError:
            value = text
        return response.status, value, dict(response.getheaders())

    def job(self, device, calls, wait=True):
        path = f"/v1/devices/{device}/jobs" + ("" if wait else "?wait=0")
        return self.request("POST", path, {"calls": calls})

    def events(self):
        return EventStream(self)


class EventStream:
    """GET /v1/events read on a thread; each event as (name, data) in a queue."""

    def __init__(self, serve):
        self.conn = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=BOUND * 4)
        self.conn.request("GET", f"/v1/events?token={serve.token}",
                          headers={"Host": f"127.0.0.1:{serve.port}"})
        self.response = self.conn.getresponse()
        if self.response.status != 200:
            raise RuntimeError(f"events: {self.response.status}")
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        name, data = None, None
        try:
            for line in self.response:
                line = line.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
                elif line == "" and name is not None:
                    self.queue.put((name, data))
                    name, data = None, None
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            # closed under the reader by close()
            pass
        self.queue.put(("closed", None))

    def wait_for(self, predicate, bound=BOUND, what="an event"):
        """The first event (name, data) for which the predicate holds; earlier ones are dropped."""
        end = time.monotonic() + bound
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}")
            try:
                name, data = self.queue.get(timeout=left)
            except queue.Empty:
                raise AssertionError(f"timed out waiting for {what}") from None
            if name == "closed":
                raise AssertionError(f"the event stream closed waiting for {what}")
            if predicate(name, data):
                return name, data

    def close(self):
        # Shut first: closing a chunked response would read on to the stream's end.
        if self.conn.sock is not None:
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        self.conn.close()
        self.thread.join(BOUND)
