#!/usr/bin/python3
"""The handshake (1B 65 -> 1B 79) and a card probe as a user would write
them with pyserial, timed the way moltera7_bench times the library's own:
open, handshake, purge, probe, close, as often as asked.

    pyserial_probe.py PORT REPS

Prints one line "handshake<TAB>pyserial<TAB>median=... p99=... min=... n=N wrong=W"
with the times in microseconds.
"""
import sys
import time

import serial

HANDSHAKE = b"\x1b\x65"
PROBE = b"\x1b\x25\x54\x43\x45\x4e"


def exchange(port):
    with serial.Serial(port, 9600, bytesize=8, parity="N", stopbits=1, timeout=10, inter_byte_timeout=0.1) as line:
        line.write(HANDSHAKE)
        if line.read(2) != b"\x1b\x79":
            return False
        line.reset_input_buffer()
        line.write(PROBE)
        return len(line.read(5)) == 5


def percentile(values, p):
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(p / 100.0 * len(ordered) + 0.999999)))
    return ordered[rank - 1]


def main():
    port, reps = sys.argv[1], int(sys.argv[2])
    times = []
    wrong = 0
    for _ in range(reps):
        start = time.monotonic_ns()
        ok = exchange(port)
        times.append((time.monotonic_ns() - start) / 1000.0)
        wrong += 0 if ok else 1
    print("handshake\tpyserial\tmedian=%.4f p99=%.4f min=%.4f n=%d wrong=%d"
          % (percentile(times, 50), percentile(times, 99), min(times), len(times), wrong))


if __name__ == "__main__":
    main()
