#!/usr/bin/env python3
"""Writes the seed corpora of the emulator fuzzers (kqemu_DEVICE/) from the golden streams.

  tests/fuzz/seeds/make_kqemu_seeds.py

Each seed is a golden stream in the framing its fuzzer reads: the printers' fuzzer takes a fault
byte and a piece-size byte before the stream; the displays' fuzzer takes a render byte, then
chunks, each a byte that gives its length and line speed followed by its data. The infrared
adapter has no golden stream: its seed is a speed negotiation as the library runs it.
"""
import pathlib
import re

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN = HERE.parent.parent / "golden"
SPEEDS = [9600, 19200, 38400, 57600, 115200]  # the displays' fuzzer's speed table


def read_stream(path):
    """Hex pairs, "quoted text" and # comments, as the emulator tests read them."""
    out = bytearray()
    for line in path.read_text(encoding="latin-1").splitlines():
        for text, hexpair in re.findall(r'"([^"]*)"|([0-9A-Fa-f]{2})', strip_comment(line)):
            out += bytes([int(hexpair, 16)]) if hexpair else text.encode("latin-1")
    return bytes(out)


def strip_comment(line):
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == "#" and not quoted:
            return line[:i]
    return line


def chunk_byte(size, speed):
    """The byte that makes the displays' fuzzer take `size` bytes at `speed`, or None."""
    for b in range(256):
        if b % 64 + 1 == size and SPEEDS[b % 5] == speed:
            return b
    return None


def display_seed(chunks):
    """chunks: (speed, data); render byte 1 keeps the run fast."""
    out = bytearray([1])
    for speed, data in chunks:
        at = 0
        while at < len(data):
            size = min(64, len(data) - at)
            while chunk_byte(size, speed) is None:
                size -= 1
                if size == 0:
                    raise ValueError(f"{len(data) - at} bytes at {speed} cannot be framed")
            out.append(chunk_byte(size, speed))
            out += data[at:at + size]
            at += size
    return bytes(out)


def write(name, seed_name, data):
    folder = HERE / ("kqemu_" + name)
    folder.mkdir(exist_ok=True)
    (folder / seed_name).write_bytes(data)


def main():
    for printer in ["p20", "kq3", "kq7", "kq71", "kq9"]:
        stream = read_stream(GOLDEN / (printer + ".stream"))
        write(printer, "golden", bytes([0x00, 0x07]) + stream)   # no fault, pieces of 8
        write(printer, "golden-faults", bytes([0x03, 0x00]) + stream)  # two faults, byte by byte
    for display in ["vfd", "lcd2", "lcd4", "d304"]:
        for path in sorted((GOLDEN / display).glob("*.stream")):
            write(display, path.stem, display_seed([(9600, read_stream(path))]))
    probe, relay = b"\x0f", b"\x0e" + b"receipt"
    write("ir", "negotiation", display_seed([
        (38400, probe), (9600, probe), (9600, b"\x07" + b"6" + b"\x51"), (9600, probe),
        (115200, probe), (115200, relay), (115200, b"\x07" + b"2" + b"\x51"), (9600, probe),
        (9600, relay)]))


if __name__ == "__main__":
    main()
