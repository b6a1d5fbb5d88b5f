# stage: needs=linux cores=1 limit=10m waits takes=20s
# Network ports (rfc2217:// and socket://) against a real serial device
# server: Debian's ser2net, started by each test in the foreground with a
# configuration of its own (127.0.0.1 only, free ports) in front of
# moltera7-sim's pty, and stopped by its process id. The scripted-server
# tests of the same provider run in the linux stage (tests/test_posix_network).
#
# Any other ser2net on the machine, a service among them, is left alone
# (scripts/ser2net.sh).
set -euo pipefail
. scripts/lib.sh

. scripts/ser2net.sh
need_ser2net

# The linux stage built everything; configured here only when this stage
# runs without it, since stages beside this one build in build/linux too.
[ -f build/linux/build.ninja ] || cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j "$(build_jobs)" --target test_ser2net moltera7-sim >/dev/null

# Every test brings its own simulator and server on ports of its own, and
# mostly waits, some of it for seconds: fourteen shards side by side, two
# tests or so each.
shards=14
logs=build/linux/tests/network/logs
mkdir -p "$logs"
pids=()
for i in $(seq 0 $((shards - 1))); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i build/linux/tests/network/test_ser2net >"$logs/shard-$i.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed=1
    grep -E '^\[ +(OK|FAILED) +\] [^ ]+ \(' "$logs/shard-$i.log" | sed -E 's/^\[ +OK +\]/PASS network:/; s/^\[ +FAILED +\]/FAIL network:/' || true
done
if [ "$failed" -ne 0 ]; then
    for i in $(seq 0 $((shards - 1))); do
        grep -q '\[  FAILED  \]' "$logs/shard-$i.log" && cat "$logs/shard-$i.log"
    done
    echo "FAIL network: $(cat "$logs"/shard-*.log | grep -cE '^\[ +FAILED +\] [^ ]+ \(' || true) test(s)"
    exit 1
fi
echo "PASS network: all $(cat "$logs"/shard-*.log | grep -cE '^\[ +OK +\] [^ ]+ \(' || true) tests"
