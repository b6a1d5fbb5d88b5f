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
  rd_ic(6, 0, 8192) against a simulator that paces its bytes at 9600
  baud, on its pty and over rfc2217:// (the line's own time, beside what
  the path adds to it).
  wr_ic(6, 32, 600) on the pty: the CPU time of the calling thread, the
  library's against pyserial writing and reading the same bytes, a write
  a byte (taken from the library's own trace of the call), on one open
  port.
  A flood: a server of the bench's own (RFC 2217, 127.0.0.1) answers the
  handshake and sends 10 MB as fast as the connection takes them after any
  other command; the CPU time of Readkey's 8 s wait and Rcard's 15 s wait.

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
import threading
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

    NAMES = ("rfc2217", "rfc2217 chardelay", "socket", "rfc2217 paced")

    def __init__(self, build):
        self.dir = tempfile.mkdtemp(prefix="m7-bench-net.")
        self.sims = []
        self.server = None
        ptys = {name: self.start_sim(build, i, name.endswith("paced"))
                for i, name in enumerate(("pty", "pty paced") + self.NAMES)}
        self.pty = ptys["pty"]
        self.pty_paced = ptys["pty paced"]
        self.ports = {name: free_port() for name in self.NAMES}
        accepters = {"rfc2217": "telnet(rfc2217),tcp", "rfc2217 chardelay": "telnet(rfc2217),tcp", "socket": "tcp",
                     "rfc2217 paced": "telnet(rfc2217),tcp"}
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

    def start_sim(self, build, i, paced=False):
        sim = os.path.join(build, "sim", "moltera7-sim")
        out = open(os.path.join(self.dir, "sim%d.out" % i), "w+")
        self.sims.append(subprocess.Popen([sim, "--scenario", os.path.join(HERE, "scenarios", "transfer.json")] +
                                          (["--baud-pacing"] if paced else []),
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


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT = 44


class FloodServer:
    """One RFC 2217 connection on 127.0.0.1: the COM-PORT-OPTION agreed,
    settings answered (9600 8N1), purges confirmed, the handshake answered;
    after any other data, `size` bytes of 0x41 as fast as the connection
    takes them (once). Runs on a thread of its own until the client closes
    or 60 s pass."""

    def __init__(self, size):
        self.size = size
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.url = "rfc2217://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def answer(self, conn, sb):
        if len(sb) < 2 or sb[0] != COM_PORT:
            return
        cmd, value = sb[1], bytes(sb[2:])
        if not any(value):
            value = {1: b"\x00\x00\x25\x80", 2: b"\x08", 3: b"\x01", 4: b"\x01"}.get(cmd, value)
        conn.sendall(bytes([IAC, SB, COM_PORT, cmd + 100]) + value.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE]))

    def serve(self):
        self.listener.settimeout(60)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(60)
        conn.sendall(bytes([IAC, DO, COM_PORT]))
        state, sb, flooded, data = "data", [], False, b""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            try:
                got = conn.recv(4096)
            except OSError:
                break
            if not got:
                break
            for c in got:
                if state == "data":
                    if c == IAC:
                        state = "iac"
                    else:
                        data += bytes([c])
                elif state == "iac":
                    state = "sb" if c == SB else "verb" if c != IAC else "data"
                    sb = []
                elif state == "verb":
                    state = "data"
                elif state == "sb":
                    if c == IAC:
                        state = "sbiac"
                    else:
                        sb.append(c)
                elif state == "sbiac":
                    state = "data"
                    self.answer(conn, sb)
            if data.endswith(b"\x1b\x65"):
                conn.sendall(b"\x1b\x79")
                data = b""
            elif data and data != b"\x1b" and not flooded:  # an ESC may be the handshake's first half
                flooded = True
                block = b"A" * 65536
                try:
                    for _ in range(self.size // len(block)):
                        conn.sendall(block)
                except OSError:  # the call ended before the flood did
                    break
        conn.close()
        self.listener.close()


def flood_cpu(lib, what, size):
    """The calling thread's CPU and the wall time of one call under a flood."""
    server = FloodServer(size)
    os.environ["MOLTERA7_COM1"] = server.url
    text = ctypes.create_string_buffer(300)
    if what == "Rcard" and lib.Init_com(SETTINGS) != 1:
        sys.exit("no handshake from the flood server")
    cpu, wall = time.thread_time(), time.monotonic()
    r = lib.Rcard(text, 2) if what == "Rcard" else lib.Readkey(SETTINGS, text, 1)
    cpu, wall = time.thread_time() - cpu, time.monotonic() - wall
    lib.close_com()
    server.thread.join(5)
    return r, cpu, wall


def traced_exchange(build, pty, call):
    """The bytes one call of the library sends and receives on `pty`, as
    its trace shows them: [(sent, received count)], in order."""
    path = os.path.join(tempfile.mkdtemp(prefix="m7-bench-trace."), "trace")
    code = ("import ctypes, os\n"
            "lib = ctypes.CDLL(%r)\n"
            "lib.Init_com.argtypes = [ctypes.c_char_p]\n"
            "lib.wr_ic.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p]\n"
            "assert lib.Init_com(%r) == 1\n"
            "assert %s == 1\n" % (os.path.join(build, "MOLTERA7", "libmoltera7.so"), SETTINGS, call))
    env = dict(os.environ, MOLTERA7_COM1=pty, MOLTERA7_TRACE=path)
    subprocess.run(["/usr/bin/python3", "-c", code], env=env, check=True)
    steps = []
    with open(path) as f:
        lines = f.read().splitlines()
    subprocess.call(["rm", "-rf", os.path.dirname(path)])
    for line in lines:
        parts = line.split()
        if len(parts) < 3 or parts[1] not in ("TX", "RX"):
            continue
        hex_bytes = []
        for x in parts[2:]:  # the bytes, then their characters
            if len(x) != 2 or any(c not in "0123456789ABCDEF" for c in x):
                break
            hex_bytes.append(int(x, 16))
        data = bytes(hex_bytes)
        if parts[1] == "TX":
            steps.append([data, 0])
        elif steps:
            steps[-1][1] += len(data)
    # The exchanges of the call itself: after the Init_com before it.
    first = next(i for i in range(1, len(steps)) if steps[i][0] == b"\x1b\x65")
    return steps[first:]


def by_pyserial(url):
    with serial.serial_for_url(url, 9600, bytesize=8, parity="N", stopbits=1, timeout=10,
                               inter_byte_timeout=0.1) as line:
        return handshake_and_probe(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--reps", type=int, default=200)
    ap.add_argument("--pyserial-reps", type=int, default=50)
    ap.add_argument("--paced-reps", type=int, default=3)
    ap.add_argument("--cpu-reps", type=int, default=50)
    ap.add_argument("--flood-mb", type=int, default=10)
    opt = ap.parse_args()
    lib = ctypes.CDLL(os.path.join(opt.build, "MOLTERA7", "libmoltera7.so"))
    lib.Init_com.argtypes = [ctypes.c_char_p]
    lib.rd_ic.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p]
    lib.power_on_off.argtypes = [ctypes.c_int32]
    lib.wr_ic.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p]
    lib.Readkey.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32]
    lib.Rcard.argtypes = [ctypes.c_char_p, ctypes.c_int32]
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
            try:
                first.sendall(b"\xff\xfb\x2c")
                first.recv(100)
                first.shutdown(socket.SHUT_WR)
            except OSError:  # the server was still letting the last one go
                first.close()
                time.sleep(0.05)
                continue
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

        # rd_ic of a whole type 6 card against a terminal that sends at 9600 baud.
        big = ctypes.create_string_buffer(8192)
        paced = {"pty": rig.pty_paced, "rfc2217": rig.url("rfc2217 paced")}
        took = {p: [] for p in paced}
        bad = {p: 0 for p in paced}
        for i in range(opt.paced_reps):
            for p in (list(paced) if i % 2 == 0 else list(reversed(list(paced)))):
                os.environ["MOLTERA7_COM1"] = paced[p]
                if lib.Init_com(SETTINGS) != 1:
                    bad[p] += 1
                    continue
                start = time.monotonic_ns()
                r = lib.rd_ic(6, 0, 8192, big)
                took[p].append((time.monotonic_ns() - start) / 1000.0)
                bad[p] += r != 1 or big.raw != b"\x5a" * 8192
                lib.close_com()
        base = summary(took["pty"])[0] if took["pty"] else 0
        for p in paced if base else ():
            med, p99, low = summary(took[p])
            print("network\trd_ic 8192 at 9600 baud\t%s\tmedian=%.1f p99=%.1f min=%.1f n=%d wrong=%d ratio=%.4f"
                  % (p, med, p99, low, len(took[p]), bad[p], med / base))

        # wr_ic of 600 bytes on the pty: the CPU of the calling thread.
        data = b"\x5a" * 600
        call = "lib.wr_ic(6, 32, 600, b'\\x5a' * 600)"
        steps = traced_exchange(opt.build, rig.pty, call)
        cpu = {"library": [], "pyserial": []}
        os.environ["MOLTERA7_COM1"] = rig.pty
        if lib.Init_com(SETTINGS) != 1:
            sys.exit("no handshake on " + rig.pty)
        line = serial.Serial(rig.pty, 9600, timeout=10, inter_byte_timeout=0.1)
        line.close()
        for i in range(2 * opt.cpu_reps):
            who = ("library", "pyserial")[(i + i // 2) % 2]
            if who == "library":
                start = time.thread_time()
                ok = lib.wr_ic(6, 32, 600, data) == 1
                cpu[who].append((time.thread_time() - start) * 1e6)
                lib.close_com()
            else:
                line.open()
                start = time.thread_time()
                ok = True
                for sent, back in steps:
                    for i in range(len(sent)):  # a write a byte, as the library's
                        line.write(sent[i:i + 1])
                    if back:
                        ok = ok and len(line.read(back)) == back
                cpu[who].append((time.thread_time() - start) * 1e6)
                line.close()
            if not ok:
                sys.exit("wr_ic 600: %s failed" % who)
        for who in ("library", "pyserial"):
            med, p99, low = summary(cpu[who])
            print("network\twr_ic 600 CPU on the pty\t%s\tmedian=%.1f p99=%.1f min=%.1f n=%d writes=%d"
                  % (who, med, p99, low, len(cpu[who]), sum(len(s) for s, _ in steps)))

        # A flood during the waits that read what comes.
        for what in ("Readkey", "Rcard"):
            r, used, wall = flood_cpu(lib, what, opt.flood_mb << 20)
            print("network\tflood of %d MB during %s\trfc2217\tresult=%d cpu=%.1f ms wall=%.1f ms share=%.2f %%"
                  % (opt.flood_mb, what, r, used * 1e3, wall * 1e3, 100.0 * used / wall))
    finally:
        rig.stop()


if __name__ == "__main__":
    main()
