#!/usr/bin/env bash
# The bench's per-export latency table through the guest's 8250 UART, beside
# the same table on a pty on the host, in one run (not a CI check: timing is
# never judged by the tests).
#   guest/bench.sh [REPS [SLOW_REPS [TRIGGERS]]]    defaults 50 3 1:8
# TRIGGERS are the UART's receive FIFO trigger levels, one guest run each.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
need_pkgs "${BASE_PKGS[@]}" qemu-system-x86 busybox-static cpio binutils python3
reps=${1:-50} slow=${2:-3} trig=${3:-1:8}
build=build/guest/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLTERA7_TESTS=OFF -DMOLTERA7_GUEST=ON >/dev/null
cmake --build "$build" --target m7guest m7guest_bench moltera7-sim -j "$(build_jobs)" >/dev/null
kernel=$(bash guest/kernel.sh)
bash guest/initramfs.sh build/guest/bench.cpio "$kernel" "$build/guest/m7guest" "$build/guest/m7guest_bench"
out=build/guest/bench.out
: >"$out"
# The pty: the same bench program against the simulator on the host.
"$build/sim/moltera7-sim" --scenario bench/scenarios/exports.json >build/guest/bench-sim.out 2>/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
pty=$(sim_pty build/guest/bench-sim.out /dev/null $sim)
echo "@@M7 trig pty" >>"$out"
"$build/guest/m7guest_bench" exports --port "$pty" --reps "$reps" --slow-reps "$slow" >>"$out"
kill $sim
python3 guest/run.py --build "$build" --kernel "$kernel" --initrd build/guest/bench.cpio --run bench \
    --bench="--reps:$reps:--slow-reps:$slow" --trig "$trig" --timeout 1200 --log build/guest/bench.log >>"$out"
python3 - "$out" <<'PY'
import re, sys
tables, column = {}, None
for line in open(sys.argv[1]):
    m = re.match(r"(?:@@M7 )?trig (\S+)", line)
    if m:
        column = "pty" if m.group(1) == "pty" else "8250, trigger %s" % m.group(1)
        tables[column] = {}
        continue
    parts = line.rstrip("\n").split("\t")
    if column and len(parts) == 3 and parts[0] in ("export", "roundtrip"):
        f = dict(kv.split("=", 1) for kv in parts[2].split() if "=" in kv)
        name = "bare round trip" if parts[0] == "roundtrip" else parts[1]
        tables[column][name] = f
columns = list(tables)
names = list(tables[columns[0]]) if columns else []
print("| export | round trips | " + " | ".join("%s median ms (p99)" % c for c in columns) + " |")
print("|---|---|" + "---|" * len(columns))
for n in names:
    trips = tables[columns[0]][n].get("round_trips", "")
    cells = []
    for c in columns:
        f = tables[c].get(n)
        cells.append("%.3f (%.3f)" % (float(f["median"]), float(f["p99"])) if f else "-")
    print("| %s | %s | %s |" % (n, trips and "%g" % float(trips), " | ".join(cells)))
PY
