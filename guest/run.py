#!/usr/bin/env python3
"""Boots the QEMU guest and runs its checks against moltera7-sim on the host.

    guest/run.py --build DIR --kernel DIR --initrd FILE --run PARTS [--usb] [--log FILE]

The simulators stay on the host, each on a pty of its own; the guest reaches
them through its real drivers: the 8250 UART (-serial on the simulator's
pty, the guest's /dev/ttyS1) and, with --usb, QEMU's FTDI adapter on an xHCI
controller (/dev/ttyUSB0), one chardev per simulator. The guest's console is
this script's pipe: lines starting "@@M7 " ask for an action (plug the
adapter onto a chardev, unplug it some milliseconds from now, compare the
UART's last logged line settings with what the guest expects), and the
answer "@@ok" goes back on the console. The monitor is QMP on a unix socket.

Every check prints PASS or FAIL; the exit status is 0 only when QEMU left
through the debug-exit device with 33, the guest said it was done with no
failure, and no check failed.
"""
import argparse
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class Simulator:
    def __init__(self, binary, scenario, log):
        self.proc = subprocess.Popen([binary, "--scenario", scenario], stdout=subprocess.PIPE,
                                     stderr=log, stdin=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        m = re.match(r"moltera7-sim: (/dev/\S+)", line)
        if not m:
            self.stop()
            raise RuntimeError("the simulator for %s named no pty" % scenario)
        self.path = m.group(1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Qmp:
    """A QMP client that keeps the events it reads past."""

    def __init__(self, path, within=10.0):
        end = time.monotonic() + within
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.buffer = b""
        self.events = []
        self.message(5)  # the greeting
        self.command("qmp_capabilities")

    def message(self, within):
        end = time.monotonic() + within
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError("QMP said nothing")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("QMP closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            m = self.message(10)
            if "event" in m:
                self.events.append(m)
            elif "error" in m:
                raise RuntimeError("%s: %s" % (name, m["error"].get("desc")))
            elif "return" in m:
                return m["return"]

    def wait_event(self, name, within):
        end = time.monotonic() + within
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name:
                    del self.events[i]
                    return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            try:
                m = self.message(left)
            except TimeoutError:
                return False
            if "event" in m:
                self.events.append(m)


TRACE = re.compile(r"serial_update_parameters (baudrate=\d+ parity='.' data=\d stop=\d)")


def last_trace_line(path):
    try:
        with open(path, errors="replace") as f:
            found = TRACE.findall(f.read())
    except OSError:
        return None
    return found[-1] if found else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the host build (moltera7-sim)")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--run", required=True, help="the guest's parts, e.g. main,lines,held, or usb, or bench")
    ap.add_argument("--usb", action="store_true", help="the USB adapter instead of the UART's simulator")
    ap.add_argument("--bench", default="", help="the bench's arguments, e.g. --reps:50")
    ap.add_argument("--trig", default="8", help="the UART's receive FIFO trigger levels for the bench, e.g. 1:8")
    ap.add_argument("--timeout", type=float, default=150)
    ap.add_argument("--log", help="the whole console, the simulators' errors and QEMU's trace go here")
    opt = ap.parse_args()

    sim_binary = os.path.join(opt.build, "sim", "moltera7-sim")
    work = tempfile.mkdtemp(prefix="m7guest-")
    log_path = opt.log or os.path.join(work, "console.log")
    log = open(log_path, "w")
    trace = os.path.join(work, "trace.log")
    qmp_path = os.path.join(work, "qmp.sock")
    sims = {}
    passed = failed = 0

    def result(ok, name, why=""):
        nonlocal passed, failed
        line = ("PASS %s" % name) if ok else ("FAIL %s: %s" % (name, why))
        print(line, flush=True)
        log.write("host: %s\n" % line)
        if ok:
            passed += 1
        else:
            failed += 1

    qemu = None
    try:
        if opt.usb:
            scenarios = {"healthy": os.path.join(ROOT, "tools/tests/scenarios/healthy.json"),
                         "late": os.path.join(HERE, "scenarios/late.json"),
                         "slow": os.path.join(HERE, "scenarios/slow.json")}
        elif "bench" in opt.run.split(","):
            scenarios = {"uart": os.path.join(ROOT, "bench/scenarios/exports.json")}
        else:
            scenarios = {"uart": os.path.join(ROOT, "tools/tests/scenarios/healthy.json")}
        for name, scenario in scenarios.items():
            sims[name] = Simulator(sim_binary, scenario, log)

        kernel = os.path.join(opt.kernel, "vmlinux")
        append = "console=ttyS0 panic=-1 quiet m7.run=%s" % opt.run
        if opt.bench:
            append += " m7.bench=%s m7.trig=%s" % (opt.bench, opt.trig)
        cmd = ["qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-smp", "1", "-nodefaults", "-no-user-config",
               "-display", "none", "-no-reboot", "-kernel", kernel, "-initrd", opt.initrd, "-append", append,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
               "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
               "-trace", "serial_update_parameters", "-D", trace]
        if opt.usb:
            cmd += ["-device", "qemu-xhci,id=xhci"]
            for name, sim in sims.items():
                cmd += ["-chardev", "serial,id=%s,path=%s" % (name, sim.path)]
        else:
            cmd += ["-serial", sims["uart"].path]
        log.write("host: %s\n" % " ".join(cmd))
        log.flush()
        started = time.monotonic()
        qemu = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        qmp = Qmp(qmp_path)

        plugged = None
        unplug_at = None
        done = None
        pending = b""
        deadline = started + opt.timeout
        while True:
            now = time.monotonic()
            if now > deadline:
                result(False, "guest finished", "still running after %.0f s" % opt.timeout)
                break
            wait = deadline - now
            if unplug_at is not None:
                wait = max(0.0, min(wait, unplug_at - now))
            ready = select.select([qemu.stdout], [], [], wait)[0]
            if unplug_at is not None and time.monotonic() >= unplug_at:
                unplug_at = None
                qmp.command("device_del", id="adapter")
                gone = qmp.wait_event("DEVICE_DELETED", 5)
                log.write("host: adapter unplugged%s\n" % ("" if gone else " (no event)"))
                plugged = None
            if not ready:
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode(errors="replace").rstrip("\r")
                log.write(line + "\n")
                if line.startswith(("PASS ", "FAIL ")):
                    print(line, flush=True)
                    if line.startswith("PASS "):
                        passed += 1
                    else:
                        failed += 1
                elif line.startswith(("     ", "roundtrip", "export", "@@M7 trig")):
                    print(line, flush=True)
                if not line.startswith("@@M7 "):
                    continue
                words = line[5:].split()
                if not words:
                    continue
                if words[0] == "booted":
                    print("guest booted %.2f s after QEMU started (%s s of kernel time)"
                          % (time.monotonic() - started, words[1]), flush=True)
                elif words[0] == "plug":
                    if plugged:
                        qmp.command("device_del", id="adapter")
                        qmp.wait_event("DEVICE_DELETED", 5)
                    qmp.command("device_add", driver="usb-serial", chardev=words[1], id="adapter")
                    plugged = words[1]
                    qemu.stdin.write(b"@@ok\n")
                    qemu.stdin.flush()
                elif words[0] == "unplug":
                    unplug_at = time.monotonic() + int(words[1]) / 1000.0
                elif words[0] == "expect":
                    expected = " ".join(words[1:5])
                    seen = last_trace_line(trace)
                    result(seen == expected, "UART trace: " + " ".join(words[5:]),
                           "logged %s, expected %s" % (seen, expected))
                    qemu.stdin.write(b"@@ok\n")
                    qemu.stdin.flush()
                elif words[0] == "done":
                    done = int(words[1])
        try:
            rc = qemu.wait(10)
        except subprocess.TimeoutExpired:
            qemu.kill()
            rc = qemu.wait()
        print("QEMU ran %.1f s" % (time.monotonic() - started), flush=True)
        result(rc == 33 and done == 0, "guest exit through the debug-exit device",
               "QEMU exit %s, guest's failed parts %s" % (rc, done))
    finally:
        if qemu and qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        for sim in sims.values():
            sim.stop()
        try:
            with open(trace, errors="replace") as f:
                log.write("host: UART trace\n" + f.read())
        except OSError:
            pass
        log.close()
    print("guest %s: %d passed, %d failed" % (opt.run, passed, failed), flush=True)
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
