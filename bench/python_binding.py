"""The Python binding's cost over ctypes: each call made through `kq` and through ctypes by hand
(the same library function, its argtypes and restype set, the arguments ready) in turns within
one run, and the ratio of the two times printed beside its goal.

  KQSendPort(13, 8 bytes) to /dev/null (port 13 opened on it): goal at most 1.3
  WinVersion(1): goal at most 1.3

Each round times BATCH calls of one side then BATCH of the other, the order swapped every round,
so that a change of the machine's load falls on both; the figures are the medians over the
rounds, the ratio that of the medians.

usage: KQ_LIBRARY=build/libKQ.so.1 python3 bench/python_binding.py [ROUNDS [BATCH]]
(or `cmake --build build --target bench_python_binding`)
"""

import ctypes
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings",
                                "python"))

import kq  # noqa: E402

GOAL = 1.3
DATA = b"\x1b@KQ 123"  # 8 bytes


def bare_library():
    """The library loaded a second time by hand, as a ctypes user would, typed from the header."""
    lib = ctypes.CDLL(kq.library_path)
    send = lib.KQSendPort
    send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    send.restype = ctypes.c_int
    version = lib.WinVersion
    version.argtypes = [ctypes.c_int]
    version.restype = ctypes.c_int
    return send, version


def batch_seconds(call, batch):
    """Seconds per call of a loop of `batch` calls (the loop's own cost falls on both sides)."""
    start = time.perf_counter()
    call(batch)
    return (time.perf_counter() - start) / batch


def loops(send, version):
    """Loops that make the calls with the arguments the figures name, inline, as a program would."""
    def send_loop(n):
        for _ in range(n):
            send(13, DATA, 8)

    def version_loop(n):
        for _ in range(n):
            version(1)

    return send_loop, version_loop


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    batch = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    if kq.KQOpenPort13("/dev/null") != 1:
        sys.exit("cannot open /dev/null as port 13")
    bare_send, bare_version = bare_library()
    # Both sides give the same results before any is timed.
    assert kq.KQSendPort(13, DATA, 8) == bare_send(13, DATA, 8) == 8
    assert kq.WinVersion(1) == bare_version(1)
    sides = {"kq": loops(kq.KQSendPort, kq.WinVersion),
             "ctypes": loops(bare_send, bare_version)}
    names = ["KQSendPort(13, 8 bytes) to /dev/null", "WinVersion(1)"]
    times = {(side, i): [] for side in sides for i in range(len(names))}
    for side in sides:  # warm up
        for loop in sides[side]:
            loop(batch // 10)
    for r in range(rounds):
        order = ["kq", "ctypes"] if r % 2 == 0 else ["ctypes", "kq"]
        for i in range(len(names)):
            for side in order:
                times[side, i].append(batch_seconds(sides[side][i], batch))
    kq.KQClosePort(13)
    load = os.getloadavg()
    print(f"{rounds} rounds of {batch} calls a side, load average "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    for i, name in enumerate(names):
        ours = statistics.median(times["kq", i])
        bare = statistics.median(times["ctypes", i])
        ratio = ours / bare
        print(f"{name}: kq {ours * 1e6:.3f} us, ctypes {bare * 1e6:.3f} us, "
              f"+{(ours - bare) * 1e6:.3f} us a call, ratio {ratio:.2f} (goal: at most {GOAL}"
              f"{'' if ratio <= GOAL else ', not met'})")


if __name__ == "__main__":
    main()
