#!/usr/bin/python3
"""Network ports on localhost: what rfc2217:// and socket:// add to a
command against the same terminal on its pty, and the library's RFC 2217
client against pyserial's on the same ser2net.

    network.py --build build/bench [--reps N]

A moltera7-sim for each path (no pacing: every answer at once, so the
figures are the library's and the path's alone), and one ser2net in front
of three of them, started here in the foreground on free ports of
127.0.0.1 with a configuration of its own, and stopped by process id: RFC
2217 with chardelay off, RFC 2217 with ser2net's default chardelay, raw
TCP; the fourth pty is opened directly. The library is loaded once (ctypes) and each path is
taken in turn, round by round, so every path meets the machine in the
same state:

  Init_com("1,9600,n,8,1")       open, settings, handshake, purge
  rd_ic(6, 0, 256)               reopen and probe, then one chunk of 256
                                 bytes after its own reopen, probe, purge
  handshake + probe, open to close: the library's power_on_off(1) and
  close_com against pyserial's serial_for_url("rfc2217://...") doing the
  same exchange (pyserial from Debian's python3-serial; with
  ign_set_control, since ser2net gives no answer to SET-CONTROL on a pty,
  which has no modem lines).

Prints one line per figure: median, p99 and min in microseconds, and the
difference and ratio to the pty.
"""
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import serial

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from against_pyserial import handshake_and_probe  # noqa: E402  the same two exchanges as the handshake bench

SETTINGS = b"1,9600,n,8,1"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    want = "0100007F:%04X 00000000:0000 0A" % port
    with open("/proc/net/tcp") as f:
        return want in f.read()


def percentile(values, p):
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(p / 100.0 * len(ordered) + 0.999999)))
    return ordered[rank - 1]


def summary(values):
    return percentile(values, 50), percentile(values, 99), min(values)


class Rig:
    """A simulator of its own for each path (two hosts never share a pty), a
    ser2net in front of the three network ones; ended with the object."""

    NAMES = ("rfc2217", "rfc2217 chardelay", "socket")

    def __init__(self, build):
        self.dir = tempfile.mkdtemp(prefix="m7-bench-net.")
        self.sims = []
        self.server = None
        ptys = {name: self.start_sim(build, i) for i, name in enumerate(("pty",) + self.NAMES)}
        self.pty = ptys["pty"]
        self.ports = {name: free_port() for name in self.NAMES}
        accepters = {"rfc2217": "telnet(rfc2217),tcp", "rfc2217 chardelay": "telnet(rfc2217),tcp", "socket": "tcp"}
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            for i, name in enumerate(self.NAMES):
                f.write("connection: &c%d\n    accepter: %s,127.0.0.1,%d\n    connector: serialdev,%s,9600n81,local\n"
                        "    options:\n      mdns: false\n" % (i, accepters[name], self.ports[name], ptys[name]))
                if name != "rfc2217 chardelay":
                    f.write("      chardelay: false\n")
        self.server = subprocess.Popen(["/usr/sbin/ser2net", "-n", "-c", config],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if all(listening(p) for p in self.ports.values()):
                break
            time.sleep(0.05)
        else:
            self.stop()
            sys.exit("ser2net did not listen")

    def start_sim(self, build, i):
        sim = os.path.join(build, "sim", "moltera7-sim")
        out = open(os.path.join(self.dir, "sim%d.out" % i), "w+")
        self.sims.append(subprocess.Popen([sim, "--scenario", os.path.join(HERE, "scenarios", "transfer.json")],
                                          stdout=out, stderr=subprocess.DEVNULL))
        for _ in range(100):
            out.seek(0)
            line = out.readline()
            if line.startswith("moltera7-sim: ") and line.endswith("\n"):
                return line[len("moltera7-sim: "):].strip()
            time.sleep(0.05)
        self.stop()
        sys.exit("the simulator named no pty")

    def url(self, name):
        scheme = "socket" if name == "socket" else "rfc2217"
        return "%s://127.0.0.1:%d" % (scheme, self.ports[name])

    def stop(self):
        for p in [self.server] + self.sims:
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        subprocess.call(["rm", "-rf", self.dir])


def by_pyserial(url):
    with serial.serial_for_url(url, 9600, bytesize=8, parity="N", stopbits=1, timeout=10,
                               inter_byte_timeout=0.1) as line:
        return handshake_and_probe(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--reps", type=int, default=200)
    ap.add_argument("--pyserial-reps", type=int, default=50)
    opt = ap.parse_args()
    lib = ctypes.CDLL(os.path.join(opt.build, "MOLTERA7", "libmoltera7.so"))
    lib.Init_com.argtypes = [ctypes.c_char_p]
    lib.rd_ic.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p]
    lib.power_on_off.argtypes = [ctypes.c_int32]
    rig = Rig(opt.build)
    try:
        paths = {"pty": rig.pty, "rfc2217": rig.url("rfc2217"), "rfc2217 chardelay": rig.url("rfc2217 chardelay"),
                 "socket": rig.url("socket")}
        times = {(cmd, p): [] for cmd in ("Init_com", "rd_ic 256") for p in paths}
        wrong = {k: 0 for k in times}
        buf = ctypes.create_string_buffer(256)
        for i in range(opt.reps):
            order = list(paths)
            order = order[i % len(order):] + order[:i % len(order)]
            for p in order:
                os.environ["MOLTERA7_COM1"] = paths[p]
                start = time.monotonic_ns()
                r = lib.Init_com(SETTINGS)
                times[("Init_com", p)].append((time.monotonic_ns() - start) / 1000.0)
                wrong[("Init_com", p)] += r != 1
                start = time.monotonic_ns()
                r = lib.rd_ic(6, 0, 256, buf)
                times[("rd_ic 256", p)].append((time.monotonic_ns() - start) / 1000.0)
                wrong[("rd_ic 256", p)] += r != 1 or buf.raw != b"\x5a" * 256
                lib.close_com()
        for cmd in ("Init_com", "rd_ic 256"):
            base = summary(times[(cmd, "pty")])[0]
            for p in paths:
                med, p99, low = summary(times[(cmd, p)])
                print("network\t%s\t%s\tmedian=%.1f p99=%.1f min=%.1f n=%d wrong=%d added=%.1f ratio=%.2f"
                      % (cmd, p, med, p99, low, len(times[(cmd, p)]), wrong[(cmd, p)], med - base, med / base))

        # The server's own share: a connection made right after the last one
        # closed, until ser2net's first negotiation byte (it opens its device
        # first). Every command of the library reopens its port, so a
        # command pays this for each opening.
        port = rig.ports["rfc2217"]
        share = []
        for _ in range(opt.reps):
            first = socket.create_connection(("127.0.0.1", port))
            first.sendall(b"\xff\xfb\x2c")
            first.recv(100)
            first.shutdown(socket.SHUT_WR)
            first.close()
            start = time.monotonic_ns()
            again = socket.create_connection(("127.0.0.1", port))
            again.recv(1)
            share.append((time.monotonic_ns() - start) / 1000.0)
            again.close()
            time.sleep(0.005)
        med, p99, low = summary(share)
        print("network\tser2net reopen (close, connect, first byte)\trfc2217\tmedian=%.1f p99=%.1f min=%.1f n=%d"
              % (med, p99, low, len(share)))

        # The library's RFC 2217 client against pyserial's, on the same server.
        url = rig.url("rfc2217")
        os.environ["MOLTERA7_COM1"] = url
        if lib.Init_com(SETTINGS) != 1:
            sys.exit("no handshake over " + url)
        lib.close_com()
        py = {"library": [], "pyserial": []}
        bad = {"library": 0, "pyserial": 0}
        for i in range(2 * opt.pyserial_reps):
            who = ("library", "pyserial")[(i + i // 2) % 2]
            start = time.monotonic_ns()
            if who == "library":
                ok = lib.power_on_off(1) == 1
                lib.close_com()
            else:
                ok = by_pyserial(url + "?ign_set_control")
            py[who].append((time.monotonic_ns() - start) / 1000.0)
            bad[who] += 0 if ok else 1
        for who in ("library", "pyserial"):
            med, p99, low = summary(py[who])
            print("network\thandshake+probe rfc2217\t%s\tmedian=%.1f p99=%.1f min=%.1f n=%d wrong=%d"
                  % (who, med, p99, low, len(py[who]), bad[who]))
    finally:
        rig.stop()


if __name__ == "__main__":
    main()
