#!/usr/bin/python3
"""Every performance figure of the library in one run, as one table with the
targets beside them. scripts/bench builds the programs and calls this.

    run.py --build DIR [--quick] [--markdown] [--update-baseline] [--no-sim] [--micro]
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BASELINE = os.path.join(HERE, "baseline")
SCENARIOS = os.path.join(HERE, "scenarios")
BAUD = 9600
BITS_PER_BYTE = 10  # start bit, 8 data bits, stop bit
REGRESSION = 1.05   # an instruction count this much above its baseline is a regression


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


def run(args, what):
    print("==> " + what, file=sys.stderr, flush=True)
    done = subprocess.run(args, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        print("    failed (%d): %s" % (done.returncode, " ".join(args)), file=sys.stderr)
    return parse(done.stdout)


class Simulator:
    """moltera7-sim on a pty of its own; its first stdout line names the pty."""

    def __init__(self, exe, scenario, pacing):
        args = [exe, "--scenario", scenario] + (["--baud-pacing"] if pacing else [])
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true", help="fewer repetitions (about a minute and a half)")
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    ap.add_argument("--update-baseline", action="store_true")
    ap.add_argument("--no-sim", action="store_true", help="skip what needs the simulator")
    ap.add_argument("--micro", action="store_true", help="also run the Google Benchmark figures (CPU per export)")
    opt = ap.parse_args()

    bench = os.path.join(opt.build, "bench", "moltera7_bench")
    sim = os.path.join(opt.build, "sim", "moltera7-sim")
    library = os.path.join(opt.build, "MOLTERA7", "libmoltera7.so")
    use_sim = not opt.no_sim and os.path.exists(sim)
    reps = dict(limit=5, long=1, pickup=3, cpu=1, transfer=1, handshake=100) if opt.quick else \
        dict(limit=20, long=3, pickup=10, cpu=3, transfer=2, handshake=500)

    rows = []  # (number, measure, item, figure, target, met)

    def row(n, measure, item, figure, target, met):
        rows.append((str(n), measure, item, figure, target, "yes" if met else "NO"))

    results = []
    results += run([bench, "limits", "--reps", str(reps["limit"]), "--long-reps", str(reps["long"])],
                   "time limits against a pty peer")
    results += run([bench, "pickup", "--reps", str(reps["pickup"])], "chunk pick-up against a pty peer")
    results += run([bench, "transfer", "--reps", str(reps["transfer"])],
                   "transfers against a pty peer at %d baud both ways" % BAUD)
    handshake = {}
    if use_sim:
        with Simulator(sim, os.path.join(SCENARIOS, "silent.json"), False) as s:
            results += run([bench, "cpu", "--port", s.path, "--reps", str(reps["cpu"])],
                           "CPU per wait against the simulator")
            # The library and pyserial on the same pty, turn about.
            for part in run(["/usr/bin/python3", os.path.join(HERE, "against_pyserial.py"), s.path,
                             str(reps["handshake"]), library], "handshake and probe, library and pyserial"):
                handshake[part[1]] = part[2]
        with Simulator(sim, os.path.join(SCENARIOS, "transfer.json"), True) as s:
            results += run([bench, "transfer", "--port", s.path, "--reps", str(reps["transfer"])],
                           "transfers against the simulator at %d baud" % BAUD)

    cpu_rows = [r for r in results if r[0] == "cpu" and (
        "(simulator)" in r[1] or r[1].startswith(("swipe time-out", "key time-out", "PendingRead")))]
    for _, item, f in cpu_rows:
        row(1, "CPU per wait", item, "%.3f %% (p99 %.3f %%)" % (f["median"], f["p99"]), "<= 1 % of a core",
            f["p99"] <= 1.0)
    for _, item, f in (r for r in results if r[0] == "limit"):
        ok = f["wrong"] == 0 and 0 < f["min"] and f["median"] <= 2 and f["p99"] <= 2
        row(2, "late after the limit", item, "median %s, p99 %s (n=%d)" % (ms(f["median"]), ms(f["p99"]), f["n"]),
            "in (0, 2] ms", ok)
    for _, item, f in (r for r in results if r[0] == "pickup"):
        row(3, "chunk pick-up", item, "median %s, p99 %s (n=%d)" % (ms(f["median"]), ms(f["p99"]), f["n"]),
            "median <= 1 ms", f["median"] <= 1)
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
        row(4, "overhead against the wire", item, detail, "<= 2 % of the line time", f["wrong"] == 0 and over <= 2)
    if handshake:
        lib, py = handshake["library"]["median"], handshake["pyserial"]["median"]
        wrong = handshake["library"]["wrong"] + handshake["pyserial"]["wrong"]
        row(5, "against pyserial", "handshake + CardProbe, open to close (n=%d each)" % handshake["library"]["n"],
            "library %.0f us, pyserial %.0f us (median; pyserial x%.2f)" % (lib, py, py / lib),
            "library <= pyserial", wrong == 0 and lib <= py)

    counts = instruction_counts(opt.build)
    if opt.update_baseline:
        write_baseline(counts)
    base = read_baseline()
    for name in sorted(counts, key=str.lower):
        if base.get(name):
            ratio = counts[name] / base[name]
            row(6, "instructions", name, "%d (x%.3f of baseline)" % (counts[name], ratio),
                "ratio <= %.2f" % REGRESSION, ratio <= REGRESSION)
        else:
            row(6, "instructions", name, "%d (no baseline)" % counts[name], "ratio <= %.2f" % REGRESSION, False)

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
        print("(simulator not built: CPU against it, transfers and the pyserial comparison skipped)")
    micro = os.path.join(opt.build, "bench", "moltera7_micro")
    if opt.micro and os.path.exists(micro):
        print(flush=True)
        subprocess.run([micro, "--benchmark_min_time=0.2"], check=False)
    missed = [r for r in rows if r[5] != "yes"]
    print("%d figures, %d targets missed" % (len(rows), len(missed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
