#!/usr/bin/python3
"""Every performance figure of the library in one run, as one table with the
targets beside them. scripts/bench builds the programs and calls this.

    run.py --build DIR [--win32 DIR] [--quick] [--markdown] [--update-baseline]
           [--no-sim] [--no-load] [--no-wine] [--micro]
"""
import argparse
import contextlib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BASELINE = os.path.join(HERE, "baseline")
SCENARIOS = os.path.join(HERE, "scenarios")
BAUD = 9600
BITS_PER_BYTE = 10  # start bit, 8 data bits, stop bit
REGRESSION = 1.05   # an instruction count this much above its baseline is a regression
TERMINALS = 8       # terminal objects side by side, each on a simulator of its own
SCALE_TARGET = 6    # 8 terminals from 8 threads: calls a second at least this many times 1 terminal's
SCALE_CORES = 16    # on a machine with at least this many cores


def parse(text):
    """Result lines "<section>\\t<item>\\tkey=value ..." -> list of (section, item, fields)."""
    out = []
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) != 3:
            continue
        fields = {}
        for f in parts[2].split():
            key, _, value = f.partition("=")
            try:
                fields[key] = float(value)
            except ValueError:
                fields[key] = value
        out.append((parts[0], parts[1], fields))
    return out


def run(args, what, timeout=900):
    print("==> " + what, file=sys.stderr, flush=True)
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        print("    stopped after %d s: %s" % (timeout, " ".join(args)), file=sys.stderr)
        return []
    if done.returncode != 0:
        print("    failed (%d): %s" % (done.returncode, " ".join(args)), file=sys.stderr)
    return parse(done.stdout)


class Simulator:
    """moltera7-sim on a pty of its own; its first stdout line names the pty."""

    def __init__(self, exe, scenario, pacing, link=None):
        args = [exe, "--scenario", scenario] + (["--baud-pacing"] if pacing else []) + (
            ["--link", link] if link else [])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline().split()
        self.path = first[-1] if first else ""

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def instruction_counts(build):
    exe = os.path.join(build, "bench", "moltera7_icount")
    with tempfile.TemporaryDirectory() as out:
        print("==> instruction counts (callgrind)", file=sys.stderr, flush=True)
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        "--callgrind-out-file=" + os.path.join(out, "cg.%p"), exe],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        counts = {}
        for path in glob.glob(os.path.join(out, "cg.*.*")):
            name = total = None
            with open(path) as f:
                for line in f:
                    prefix = "desc: Trigger: Client Request: "
                    if line.startswith(prefix):
                        name = line[len(prefix):].strip()
                    elif line.startswith("summary: "):
                        total = int(line.split()[1])
            if name:
                counts[name] = total
    return counts


def read_baseline():
    base = {}
    if os.path.exists(BASELINE):
        with open(BASELINE) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    name, count = line.split()
                    base[name] = int(count)
    return base


def write_baseline(counts):
    with open(BASELINE, "w") as f:
        f.write("# Instructions per export for its fixed scenario through the fake provider\n"
                "# (callgrind, Release build; bench/fake_cases.cpp holds the scenarios).\n"
                "# scripts/bench shows each count as a ratio to this; refresh it with\n"
                "# scripts/bench --update-baseline after a change meant to cost more or less.\n")
        for name in sorted(counts, key=str.lower):
            f.write("%s\t%d\n" % (name, counts[name]))


def ms(v):
    return "%.3f ms" % v


def percentile(values, p):
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(p / 100.0 * len(ordered) + 0.999999)))
    return ordered[rank - 1]


# ---- System calls of a wait, from a trace ------------------------------------

CALL = re.compile(r"^\d+\s+(\w+)\((.*)")
WRITE_TAIL = ("TIOCOUTQ", "TCSBRK")  # a write waiting for its bytes to leave
OWN = ("getrusage", "getppid")       # the bench's own: its stamps and the query's marker


def call_name(name, args):
    if name == "ioctl":
        parts = args.split(", ")
        return "ioctl " + (parts[1] if len(parts) > 1 else "?")
    if name == "clock_gettime" and args.startswith("CLOCK_PROCESS_CPUTIME_ID"):
        return "own"
    return name


def wait_syscalls(path, command, end):
    """The system calls between the write of `command` and the write of `end`
    in an strace -f -xx trace (bytes as strace prints them, e.g. \\x82), less
    the write's own wait for its bytes to leave and the bench's own calls.
    Returns ({name: count}, markers) or None."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            if "resumed>" in line:
                continue
            m = CALL.match(line)
            if m:
                calls.append((m.group(1), m.group(2)))
    first = next((k for k, (n, a) in enumerate(calls) if n == "write" and a.split(", ")[1:2] == ['"%s"' % command]),
                 None)
    if first is None:
        return None
    last = next((k for k in range(first + 1, len(calls))
                 if calls[k][0] == "write" and calls[k][1].split(", ")[1:2] == ['"%s"' % end]), None)
    if last is None:
        return None
    window = calls[first + 1:last]
    while window and (window[0][0] == "clock_nanosleep" or
                      (window[0][0] == "ioctl" and any(t in window[0][1] for t in WRITE_TAIL))):
        window.pop(0)
    counts = {}
    markers = 0
    for n, a in window:
        if n == "getppid":
            markers += 1
        name = call_name(n, a)
        if n in OWN or name == "own":
            continue
        counts[name] = counts.get(name, 0) + 1
    return counts, markers


def traced_wait(bench, port, only, hook):
    """One wait run under strace; (counts, passes) or None."""
    if not shutil.which("strace"):
        return None
    command, end = ("\\x1b\\x5d\\x1b\\x6a", "\\x1b\\x30") if only == "Rcard" else ("\\x82", "\\x83")
    with tempfile.TemporaryDirectory() as out:
        trace = os.path.join(out, "trace")
        args = ["strace", "-f", "-xx", "-qq", "-o", trace, bench, "cpu", "--port", port, "--only", only,
                "--hook", "on" if hook else "off", "--floor", "no"] + (["--marker"] if hook else [])
        run(args, "system calls of the %s wait %s an Escape query (strace -f)" % (only, "with" if hook else "without"))
        got = wait_syscalls(trace, command, end)
    if not got:
        return None
    counts, markers = got
    # The query is asked once before the wait and once every pass.
    return counts, max(0, markers - 1)


# ---- Load ----------------------------------------------------------------------

def perf_works():
    if not shutil.which("perf"):
        return False
    return subprocess.run(["perf", "sched", "record", "-q", "-o", "/dev/null", "--", "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def realtime_works():
    return bool(shutil.which("chrt")) and subprocess.run(
        ["chrt", "-r", "1", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def run_delays(data, name):
    """From a perf sched recording: how long the first process called `name`
    (the bench itself; its pty peers are its children) waited in the run
    queue after each wake-up, in ms."""
    out = subprocess.run(["perf", "sched", "timehist", "-i", data], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    delays = {}
    pattern = re.compile(r"^\s*[\d.]+\s+\[\d+\]\s+%s\[(\d+)\]\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)" % re.escape(name))
    for line in out.splitlines():
        m = pattern.match(line)
        if m:
            delays.setdefault(int(m.group(1)), []).append(float(m.group(3)))
    return delays[min(delays)] if delays else []


class Load:
    """A busy loop on every core, each bounded by its own deadline and ended by
    its process id when the loaded runs are over."""

    def __init__(self, bench, seconds):
        self.procs = [subprocess.Popen([bench, "spin", "--seconds", str(seconds)])
                      for _ in range(os.cpu_count() or 2)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


# ---- The DLL under Wine --------------------------------------------------------

def thread_cpu_ns(pid):
    """CPU time of each thread of a process so far (schedstat, to the ns):
    {thread id: ns}."""
    threads = {}
    for stat in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(stat) as f:
                threads[int(stat.split("/")[4])] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return threads


def cpu_since(before, after):
    """CPU time between two thread_cpu_ns samples: threads seen in both, and
    those started since (a thread that ended meanwhile is not counted)."""
    return sum(ns - before.get(tid, 0) for tid, ns in after.items())


def prefix_processes(prefix):
    """The processes running in a Wine prefix: those whose environment names it."""
    want = b"WINEPREFIX=" + prefix.encode() + b"\0"
    found = {}
    for d in glob.glob("/proc/[0-9]*"):
        try:
            with open(d + "/environ", "rb") as f:
                if want not in f.read():
                    continue
            with open(d + "/cmdline", "rb") as f:
                found[int(os.path.basename(d))] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            pass
    return found


def wine_measure(wine_run, args, cwd, env, prefix, server_pid, timeout):
    """Runs the Windows host; the CPU time of its process, of the wine server
    and of the prefix's other processes between its "begin" and "end" lines."""
    proc = subprocess.Popen([wine_run] + args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + timeout
    before, t0, fields = {}, 0, None
    cpu = {"host": 0, "wineserver": 0, "other": 0}
    wall = 0
    try:
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith("begin"):
                t0 = time.monotonic_ns()
                before = {pid: thread_cpu_ns(pid) for pid in prefix_processes(prefix)}
            elif line.startswith("end"):
                t1 = time.monotonic_ns()
                for pid, cmd in prefix_processes(prefix).items():
                    used = cpu_since(before.get(pid, {}), thread_cpu_ns(pid))
                    kind = "wineserver" if pid == server_pid else "host" if "moltera7_winwait" in cmd else "other"
                    cpu[kind] += used
                wall = t1 - t0
                fields = dict(f.split("=", 1) for f in line.split()[1:])
                break
        proc.stdin.close()  # it may go now
        proc.wait(timeout=max(1, deadline - time.monotonic()))
    except (subprocess.TimeoutExpired, OSError):
        pass
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if not fields or wall <= 0:
        return None
    pct = {k: 100.0 * v / wall for k, v in cpu.items()}
    return dict(pct=pct, wall_ms=wall / 1e6, fields=fields)


def wine_waits(win, sim, quick):
    """The silent Rcard of MOLTERA7.dll under Wine, and the bare waits of a
    Windows program beside it. Returns (results, note)."""
    wine, server = shutil.which("wine"), shutil.which("wineserver")
    if not wine or not server:
        return {}, "Wine is not installed: the DLL's wait under Wine was not measured"
    exe_dir = os.path.join(win, "MOLTERA7")
    if not os.path.exists(os.path.join(exe_dir, "moltera7_winwait.exe")) or \
            not os.path.exists(os.path.join(exe_dir, "MOLTERA7.dll")):
        return {}, "no cross build in %s: the DLL's wait under Wine was not measured" % win
    win = os.path.abspath(win)
    root = os.path.dirname(HERE)
    wine_run = os.path.join(root, "scripts", "wine-run")
    prefix = os.path.join(win, "wine")
    link = os.path.join(win, "com1")
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all")
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("==> the DLL's silent waits under Wine", file=sys.stderr, flush=True)
    # The prefix is made (and COM1 to COM9 fenced) by scripts/wine-run; COM1
    # then leads to a link that the simulator makes to its pty.
    subprocess.run([wine_run, "cmd", "/c", "exit"], timeout=300, **quiet)
    subprocess.run([wine_run, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/d", link, "/f"],
                   timeout=120, **quiet)
    subprocess.run([server, "-k"], timeout=60, **quiet)
    subprocess.run([server, "-w"], timeout=60, **quiet)
    ws = subprocess.Popen([server, "-f", "-p"], **quiet)
    results = {}
    note = None
    try:
        with Simulator(sim, os.path.join(SCENARIOS, "silent.json"), False, link=link):
            subprocess.run([wine_run, "cmd", "/c", "exit"], timeout=120, **quiet)
            dev = os.path.join(prefix, "dosdevices")
            ports = {n: os.readlink(os.path.join(dev, "com%d" % n)) if os.path.islink(os.path.join(dev, "com%d" % n))
                     else "" for n in range(1, 10)}
            if ports[1] != link or any(not ports[n].startswith("/nonexistent/") for n in range(2, 10)):
                return {}, "COM1 to COM9 of the Wine prefix do not lead where the bench put them: nothing run"
            modes = [("Rcard, no swipe (15000 ms)", ["moltera7_winwait.exe", "rcard"])]
            if not quick:
                modes += [("floor: one WaitForSingleObject of 15000 ms", ["moltera7_winwait.exe", "floor", "15000"]),
                          ("floor: WaitForSingleObject in 10 ms passes, 15000 ms",
                           ["moltera7_winwait.exe", "passes", "15000"]),
                          ("floor: Sleep(10) passes, 15000 ms", ["moltera7_winwait.exe", "sleeps", "15000"])]
            for name, args in modes:
                got = wine_measure(wine_run, args, exe_dir, env, prefix, ws.pid, 90)
                if got:
                    results[name] = got
    finally:
        ws.terminate()
        try:
            ws.wait(timeout=15)
        except subprocess.TimeoutExpired:
            ws.kill()
            ws.wait()
        # Wine's own services of this prefix, started by these runs, go with it.
        for pid in prefix_processes(prefix):
            try:
                os.kill(pid, 15)
            except OSError:
                pass
    if not results:
        note = "the Windows host gave no figures under Wine"
    return results, note


# ---- The table -------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--win32", help="cross build holding MOLTERA7/MOLTERA7.dll and MOLTERA7/moltera7_winwait.exe")
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    ap.add_argument("--update-baseline", action="store_true")
    ap.add_argument("--no-sim", action="store_true", help="skip what needs the simulator")
    ap.add_argument("--no-load", action="store_true", help="skip the time limits under load")
    ap.add_argument("--no-wine", action="store_true", help="skip the DLL under Wine")
    ap.add_argument("--micro", action="store_true", help="also run the Google Benchmark figures (CPU per export)")
    opt = ap.parse_args()

    bench = os.path.join(opt.build, "bench", "moltera7_bench")
    sim = os.path.join(opt.build, "sim", "moltera7-sim")
    library = os.path.join(opt.build, "MOLTERA7", "libmoltera7.so")
    use_sim = not opt.no_sim and os.path.exists(sim)
    reps = dict(limit=5, long=1, pickup=3, cpu=1, transfer=1, handshake=100, exports=50, slow=3,
                side_by_side=1) if opt.quick else \
        dict(limit=20, long=3, pickup=10, cpu=3, transfer=2, handshake=500, exports=200, slow=10, side_by_side=3)
    notes = []
    load_before = os.getloadavg()

    rows = []  # (number, measure, item, figure, target, met)

    def row(n, measure, item, figure, target, met):
        rows.append((str(n), measure, item, figure, target, "—" if met is None else "yes" if met else "NO"))

    results = []
    results += run([bench, "limits", "--reps", str(reps["limit"]), "--long-reps", str(reps["long"])],
                   "time limits against a pty peer")
    loaded = []
    loaded_rt = []
    delays = []
    if not opt.no_load:
        limits = [bench, "limits", "--reps", str(reps["limit"]), "--long-reps", "1"]
        with tempfile.TemporaryDirectory() as out, Load(bench, 600):
            # Under perf where it works, to show how long the scheduler let
            # the library's thread wait after its wake-ups.
            data = os.path.join(out, "sched.data")
            traced_sched = perf_works()
            loaded = run((["perf", "sched", "record", "-q", "-o", data, "--"] if traced_sched else []) + limits,
                         "time limits against a pty peer, a busy loop on each of the %d cores" % (os.cpu_count() or 2))
            if traced_sched:
                delays = run_delays(data, "moltera7_bench")
            else:
                notes.append("perf sched is not available: the run-queue delays under load were not measured")
            # The same load with the bench itself ahead of it: what is left
            # is the library's own, the rest was the wait for a core.
            if not opt.quick and realtime_works():
                loaded_rt = run(["chrt", "-r", "1"] + limits,
                                "time limits under the same load, the bench at real-time priority")
    results += run([bench, "pickup", "--reps", str(reps["pickup"])], "chunk pick-up against a pty peer")
    results += run([bench, "transfer", "--reps", str(reps["transfer"])],
                   "transfers against a pty peer at %d baud both ways" % BAUD)
    handshake = {}
    traced = {}
    if use_sim:
        with Simulator(sim, os.path.join(SCENARIOS, "silent.json"), False) as s:
            results += run([bench, "cpu", "--port", s.path, "--reps", str(reps["cpu"])],
                           "CPU and wake-ups per wait beside the bare waits, against the simulator")
            for wait in (("Readkey",) if opt.quick else ("Rcard", "Readkey")):
                for hook in (False, True):
                    traced[(wait, hook)] = traced_wait(bench, s.path, wait, hook)
            # The library and pyserial on the same pty, turn about.
            for part in run(["/usr/bin/python3", os.path.join(HERE, "against_pyserial.py"), s.path,
                             str(reps["handshake"]), library], "handshake and probe, library and pyserial"):
                handshake[part[1]] = part[2]
        with Simulator(sim, os.path.join(SCENARIOS, "exports.json"), False) as s:
            results += run([bench, "exports", "--port", s.path, "--reps", str(reps["exports"]),
                            "--slow-reps", str(reps["slow"])], "every export against the simulator answering at once")
        with Simulator(sim, os.path.join(SCENARIOS, "transfer.json"), True) as s:
            results += run([bench, "transfer", "--port", s.path, "--reps", str(reps["transfer"])],
                           "transfers against the simulator at %d baud" % BAUD)
        side_by_side = os.path.join(opt.build, "bench", "moltera7_terminals")
        if os.path.exists(side_by_side):
            with contextlib.ExitStack() as stack:
                sims = [stack.enter_context(Simulator(sim, os.path.join(SCENARIOS, "exports.json"), False))
                        for _ in range(TERMINALS)]
                results += run([side_by_side, "--ports", ",".join(s.path for s in sims), "--seconds",
                                str(reps["side_by_side"]), "--rounds", "1" if opt.quick else "3"],
                               "rd_ic on 1 to %d terminal objects from as many threads, %d simulators beside" % (
                                   TERMINALS, TERMINALS))
    wine = {}
    if opt.no_wine:
        pass
    elif not opt.win32:
        notes.append("no cross build given (--win32): the DLL's wait under Wine was not measured")
    elif use_sim:
        wine, note = wine_waits(opt.win32, sim, opt.quick)
        if note:
            notes.append(note)

    # 1. CPU per wait, as a share of a core.
    cpu_rows = [r for r in results if r[0] == "cpu" and (
        "(simulator)" in r[1] or r[1].startswith(("swipe time-out", "key time-out", "PendingRead")))]
    for _, item, f in cpu_rows:
        row(1, "CPU per wait", item, "%.4f %% (p99 %.4f %%)" % (f["median"], f["p99"]), "<= 1 % of a core",
            f["p99"] <= 1.0)

    # 2. The long waits beside their floor.
    waits = {}
    for _, item, f in (r for r in results if r[0] == "wait"):
        waits.setdefault(item, {})[f["kind"]] = f
    for item, k in waits.items():
        floor, lib = k.get("floor"), k.get("nohook")
        if lib and floor:
            ratio = lib["cpu_us"] / floor["cpu_us"] if floor["cpu_us"] > 0 else float("inf")
            row(2, "wait beside its floor, no Escape query", item + ": CPU",
                "%.1f us in the wait (%.5f %% of a core; whole call %.1f us), floor %.1f us: x%.2f" % (
                    lib["cpu_us"], 100 * lib["cpu_us"] / 1e3 / lib["wall_ms"], lib["call_cpu_us"], floor["cpu_us"],
                    ratio),
                "<= 5x one ppoll to the deadline", lib["wrong"] == 0 and ratio <= 5)
        if lib:
            row(2, "wait beside its floor, no Escape query", item + ": wake-ups",
                "%d in %.1f s (%.2f a second)%s" % (
                    lib["wakeups"], lib["wall_ms"] / 1e3, lib["wakeups"] / (lib["wall_ms"] / 1e3),
                    "; floor %d" % floor["wakeups"] if floor else ""),
                "<= 1 (no byte came, one limit due)", lib["wakeups"] <= 1)
        hooked, passes = k.get("hook"), k.get("floor_passes")
        if hooked:
            detail = "%.0f us in the wait, %d passes, %d wake-ups (%.1f a second)" % (
                hooked["cpu_us"], hooked["passes"], hooked["wakeups"], hooked["wakeups"] / (hooked["wall_ms"] / 1e3))
            if passes:
                detail += "; x%.2f of bare 10 ms passes (%.0f us, %d wake-ups)" % (
                    hooked["cpu_us"] / passes["cpu_us"], passes["cpu_us"], passes["wakeups"])
            if floor:
                detail += ", x%.0f of one ppoll" % (hooked["cpu_us"] / floor["cpu_us"])
            row(2, "wait beside its floor, Escape query", item + ": CPU", detail,
                "<= 1 wake-up a pass", hooked["wrong"] == 0 and hooked["wakeups"] <= hooked["passes"] + 1)
    for (wait, hook), got in sorted(traced.items()):
        item = next((i for i in waits if i.startswith(wait)), wait)
        if not got:
            row(2, "system calls", item, "no trace (strace missing or the trace did not show the wait)", "-", False)
            continue
        counts, passes = got
        total = sum(counts.values())
        listed = ", ".join("%s %s" % (n, ("%.2f" % (c / passes)) if hook and passes else c)
                           for n, c in sorted(counts.items(), key=lambda x: -x[1]))
        if hook:
            per = total / passes if passes else float("inf")
            row(2, "system calls, Escape query", item, "%.2f a pass (%s; %d passes)" % (per, listed, passes),
                "<= 2 a pass", per <= 2)
        else:
            row(2, "system calls, no Escape query", item, "%d in the whole wait (%s)" % (total, listed), "-", None)

    # 3. Lateness of every limit, on a quiet machine and under load.
    def lateness(rows_in, measure):
        for _, item, f in (r for r in rows_in if r[0] == "limit"):
            ok = f["wrong"] == 0 and 0 < f["min"] and f["median"] <= 2 and f["p99"] <= 2
            row(3, measure, item, "median %s, p99 %s, least %s (n=%d%s)" % (
                ms(f["median"]), ms(f["p99"]), ms(f["min"]), f["n"],
                ", %d calls ended otherwise" % f["wrong"] if f["wrong"] else ""), "in (0, 2] ms", ok)
    lateness(results, "late after the limit")
    lateness(loaded, "late after the limit, loaded")
    lateness(loaded_rt, "late after the limit, loaded, bench at real-time priority")
    if delays:
        row(3, "late after the limit, loaded", "the bench's thread in the run queue after a wake-up (perf sched)",
            "median %s, p99 %s, at the most %s (n=%d)" % (ms(percentile(delays, 50)), ms(percentile(delays, 99)),
                                                         ms(max(delays)), len(delays)), "-", None)

    # 4. Pick-up.
    for _, item, f in (r for r in results if r[0] == "pickup"):
        row(4, "chunk pick-up", item, "median %s, p99 %s (n=%d)" % (ms(f["median"]), ms(f["p99"]), f["n"]),
            "median <= 1 ms", f["median"] <= 1)

    for _, item, f in (r for r in results if r[0] == "wakeups"):
        row(4, "wake-ups of the call", item + " (pty peer)",
            "%d median, %d at the most (n=%d); %d bytes received and one limit due" % (
                f["median"], f["p99"], f["n"], f["allowed"] - 1),
            "median <= 1 per byte received or limit due", f["median"] <= f["allowed"])

    # 5. Against the wire.
    for _, item, f in (r for r in results if r[0] == "transfer"):
        both = (f["bytes_in"] + f["bytes_out"]) * BITS_PER_BYTE / BAUD * 1000
        if f["paced"] == "both":
            # A peer that holds both directions to the line rate: the run's
            # time against the bound itself.
            over = (f["median"] - both) / both * 100
            detail = "%+.2f %% (%s run, %s both ways, %d+%d bytes; %s before the first byte and after the last)" % (
                over, ms(f["median"]), ms(both), f["bytes_out"], f["bytes_in"], ms(f["ends_ms"]))
        else:
            # The simulator paces what it sends; the host's bytes cross the
            # pty at once. A real line would take the bound both ways plus
            # what the run spent beyond the paced bytes' own time.
            paced = f["bytes_in"] * BITS_PER_BYTE / BAUD * 1000
            over = (f["median"] - paced) / both * 100
            detail = "%+.2f %% (%s run, %s paced, %s both ways, %d+%d bytes)" % (
                over, ms(f["median"]), ms(paced), ms(both), f["bytes_out"], f["bytes_in"])
        row(5, "overhead against the wire", item, detail, "<= 2 % of the line time", f["wrong"] == 0 and over <= 2)
        if f["paced"] != "both" and item.startswith("Init_com"):
            # The handshake's answer is two bytes: the line needs their time
            # after the command's last byte, however fast the host.
            need = 2 * BITS_PER_BYTE / BAUD * 1000
            row(5, "simulator --baud-pacing", "handshake answer after the command (n=%d)" % f["n"],
                "%s at the least, %s median; the line needs %s" % (
                    ms(f["answer_min_ms"]), ms(f["answer_median_ms"]), ms(need)),
                "never faster than the line", f["answer_min_ms"] >= need)

    # 6. Against pyserial.
    if handshake:
        lib, py = handshake["library"]["median"], handshake["pyserial"]["median"]
        wrong = handshake["library"]["wrong"] + handshake["pyserial"]["wrong"]
        row(6, "against pyserial", "handshake + CardProbe, open to close (n=%d each)" % handshake["library"]["n"],
            "library %.0f us, pyserial %.0f us (median; pyserial x%.2f)" % (lib, py, py / lib),
            "library <= pyserial", wrong == 0 and lib <= py)

    # 7. Every export against the simulator answering at once.
    trip = next((f for s_, _, f in results if s_ == "roundtrip"), None)
    for _, item, f in (r for r in results if r[0] == "export"):
        detail = "median %s, p99 %s (n=%d); %d round trips x %s%s = %s: %s" % (
            ms(f["median"]), ms(f["p99"]), f["n"], f["round_trips"], ms(f["trip_ms"]),
            " + %d ms limit" % f["limit_ms"] if f["limit_ms"] else "", ms(f["reference_ms"]),
            "%+.3f ms" % (f["median"] - f["reference_ms"]))
        if item == "rd_pwd":
            target, met = "median < 1 ms", f["wrong"] == 0 and f["median"] < 1
        elif f["limit_ms"] >= 1000:
            target, met = "the 1000 ms wait kept", f["wrong"] == 0 and 1000 <= f["median"] <= 1005
        else:
            target, met = "-", None if f["wrong"] == 0 else False
        row(7, "export latency (simulator, no pacing)", item, detail, target, met)
    if trip:
        row(7, "export latency (simulator, no pacing)", "reference: one bare round trip on the pty",
            "median %s, p99 %s (n=%d)" % (ms(trip["median"]), ms(trip["p99"]), trip["n"]), "-", None)

    # 8. The DLL under Wine.
    idle = next((w["pct"]["wineserver"] for i, w in wine.items() if i.startswith("floor: one")), None)
    for item, w in wine.items():
        pct, fields = w["pct"], w["fields"]
        own = float(fields.get("cpu_ms", 0)) / w["wall_ms"] * 100 if w["wall_ms"] else 0
        detail = "%.3f %% of a core: host %.3f %%, wine server %.3f %% (other processes of the prefix %.3f %%; " \
                 "the host's own GetProcessTimes %.2f %%; %.0f ms)" % (
                     pct["host"] + pct["wineserver"], pct["host"], pct["wineserver"], pct["other"], own, w["wall_ms"])
        if item.startswith("Rcard"):
            ok = fields.get("result") == "-6"
            # The wine server wakes on its own every 16 ms (it keeps the
            # shared tick count), whatever its clients do: what it spends so
            # while a bare host sleeps in one wait is its floor, not the DLL's.
            server = pct["wineserver"]
            if idle is not None:
                server = max(0.0, server - idle)
                detail += "; the wine server's own, while a bare host sleeps in one wait: %.3f %%" % idle
            used = pct["host"] + server
            row(8, "MOLTERA7.dll under Wine", item, "%.3f %% of a core beyond the floor; %s" % (used, detail),
                "<= 0.5 % of a core", ok and used <= 0.5)
        else:
            row(8, "MOLTERA7.dll under Wine", item, detail, "-", None)

    # 9. Instructions.
    counts = instruction_counts(opt.build)
    if opt.update_baseline:
        write_baseline(counts)
    base = read_baseline()
    for name in sorted(counts, key=str.lower):
        if base.get(name):
            ratio = counts[name] / base[name]
            row(9, "instructions", name, "%d (x%.3f of baseline)" % (counts[name], ratio),
                "ratio <= %.2f" % REGRESSION, ratio <= REGRESSION)
        else:
            row(9, "instructions", name, "%d (no baseline)" % counts[name], "ratio <= %.2f" % REGRESSION, False)

    # 10. Terminal objects side by side, and the exports from several threads.
    for section, base_of in (("terminals", "1 terminal"), ("exports", "1 thread")):
        lines = [(item, f) for s_, item, f in results if s_ == section]
        base = next((f for item, f in lines if item.startswith(base_of) or item.endswith(base_of)), None)
        for item, f in lines:
            ratio = f["per_s"] / base["per_s"] if base and base["per_s"] > 0 else 0
            detail = ("%.0f calls/s, median of %d rounds of %.0f s (%.0f-%.0f; x%.2f of %s; %.3f ms a call on each "
                      "thread, %.1f us of the host's CPU a call; %d calls, %d wrong; %d cores)") % (
                f["per_s"], f["rounds"], f["seconds"], f["least"], f["most"], ratio, base_of, f["mean_ms"], f["cpu_us"],
                f["calls"], f["wrong"], f["cores"])
            target, met = "-", None if f["wrong"] == 0 else False
            if section == "terminals" and f["threads"] == TERMINALS:
                target = ">= %dx of 1 terminal (on >= %d cores)" % (SCALE_TARGET, SCALE_CORES)
                reached = f["wrong"] == 0 and ratio >= SCALE_TARGET
                # Fewer cores than the target asks for: a figure that reaches
                # it counts, one that does not is only shown.
                met = reached if f["cores"] >= SCALE_CORES or reached else None
            elif section == "exports":
                target = "they take turns (one lock for the process)"
            row(10, "rd_ic of 16 bytes side by side (simulators, no pacing)", item, detail, target, met)

    header = ("#", "measure", "item", "figure", "target", "met")
    if opt.markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
        for r in [header] + rows:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if not use_sim:
        notes.append("simulator not built or --no-sim: CPU beside the floor, system calls, export latency, "
                     "transfers against it, Wine and the pyserial comparison skipped")
    for n in notes:
        print("(%s)" % n)
    print("(%d cores; load average %.1f before the run, %.1f after)" % (
        os.cpu_count() or 0, load_before[0], os.getloadavg()[0]))
    micro = os.path.join(opt.build, "bench", "moltera7_micro")
    if opt.micro and os.path.exists(micro):
        print(flush=True)
        subprocess.run([micro, "--benchmark_min_time=0.2"], check=False)
    missed = [r for r in rows if r[5] == "NO"]
    print("%d figures, %d targets missed" % (len(rows), len(missed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
