#!/usr/bin/python3
"""The handshake (1B 65 -> 1B 79) and a card probe, done by the library and
by the few lines of pyserial a user would write instead, on the same pty,
turn about, so that both meet the same machine at the same moment.

    against_pyserial.py PORT REPS LIBRARY

The library's exchange is power_on_off(1) on a powered card, which is
Init_com (close, open, settings, handshake, purge) and the card probe and
nothing else, then close_com. pyserial's is the same: open, handshake,
purge, probe, close. Prints two lines "handshake<TAB>library|pyserial<TAB>
median=... p99=... min=... n=N wrong=W", the times in microseconds.
"""
import ctypes
import os
import sys
import time

import serial

HANDSHAKE = b"\x1b\x65"
PROBE = b"\x1b\x25\x54\x43\x45\x4e"
SETTINGS = b"1,9600,n,8,1"


def handshake_and_probe(line):
    """The library's Init_com on an open pyserial line: True when both answers came."""
    line.write(HANDSHAKE)
    if line.read(2) != b"\x1b\x79":
        return False
    line.reset_input_buffer()
    line.write(PROBE)
    return line.read(5)[3:5] == b"\x90\x00"


def by_pyserial(port):
    with serial.Serial(port, 9600, bytesize=8, parity="N", stopbits=1, timeout=10, inter_byte_timeout=0.1) as line:
        return handshake_and_probe(line)


def percentile(values, p):
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(p / 100.0 * len(ordered) + 0.999999)))
    return ordered[rank - 1]


def report(who, times, wrong):
    print("handshake\t%s\tmedian=%.4f p99=%.4f min=%.4f n=%d wrong=%d"
          % (who, percentile(times, 50), percentile(times, 99), min(times), len(times), wrong))


def main():
    port, reps, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    os.environ["MOLTERA7_COM1"] = port
    lib = ctypes.CDLL(path)
    lib.Init_com.argtypes = [ctypes.c_char_p]
    lib.power_on_off.argtypes = [ctypes.c_int32]
    if lib.Init_com(SETTINGS) != 1:  # stores the settings that power_on_off reopens
        sys.exit("no handshake on " + port)
    lib.close_com()

    def by_library():
        ok = lib.power_on_off(1) == 1
        lib.close_com()
        return ok

    times = {"library": [], "pyserial": []}
    wrong = {"library": 0, "pyserial": 0}
    for i in range(2 * reps):
        # Turn about, each one going first half of the time.
        who = ("library", "pyserial")[(i + i // 2) % 2]
        exchange = by_library if who == "library" else lambda: by_pyserial(port)
        start = time.monotonic_ns()
        ok = exchange()
        times[who].append((time.monotonic_ns() - start) / 1000.0)
        wrong[who] += 0 if ok else 1
    for who in ("library", "pyserial"):
        report(who, times[who], wrong[who])


if __name__ == "__main__":
    main()
