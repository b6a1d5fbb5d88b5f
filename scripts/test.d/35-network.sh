# Network ports (rfc2217:// and socket://) against a real serial device
# server: Debian's ser2net, started by each test in the foreground with a
# configuration of its own (127.0.0.1 only, free ports) in front of
# moltera7-sim's pty, and stopped by its process id. The scripted-server
# tests of the same provider run in stage 10 (tests/test_posix_network).
#
# The package's own configuration serves /dev/ttyS0 and /dev/ttyS1, real
# serial ports: its service must never run. It is kept from starting while
# the package is installed, and stopped and disabled should it run anyway.
set -euo pipefail
. scripts/lib.sh

if ! dpkg-query -W -f='${Status}' ser2net 2>/dev/null | grep -q 'install ok installed'; then
    made_policy=""
    if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
        # 101: no service is started by the packages installed meanwhile.
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made_policy=1
    fi
    status=0
    need_pkgs ser2net || status=$?
    [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
    [ "$status" -eq 0 ] || { echo "FAIL: ser2net could not be installed"; exit 1; }
fi

# Any ser2net running now was started by the package, not by a test.
if pgrep -x ser2net >/dev/null; then
    echo "==> the packaged ser2net service runs: stopping it"
    if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
        systemctl stop ser2net || true
    else
        /etc/init.d/ser2net stop || true
    fi
fi
if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    systemctl disable ser2net >/dev/null 2>&1 || true
fi
update-rc.d ser2net disable >/dev/null 2>&1 || true
if pgrep -x ser2net >/dev/null; then
    echo "FAIL: a ser2net not started by these tests is still running"
    exit 1
fi
echo "PASS: no packaged ser2net service runs"

cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j "$(jobs)" --target test_ser2net moltera7-sim

# Every test brings its own simulator and server on ports of its own, and
# mostly waits: four shards side by side.
shards=4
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
    grep -E '^\[ +(OK|FAILED) +\] [^ ]+ \(' "$logs/shard-$i.log" | sed -E 's/^\[ +OK +\]/PASS:/; s/^\[ +FAILED +\]/FAIL:/' || true
done
if [ "$failed" -ne 0 ]; then
    for i in $(seq 0 $((shards - 1))); do
        grep -q '\[  FAILED  \]' "$logs/shard-$i.log" && cat "$logs/shard-$i.log"
    done
    echo "FAIL: network stage"
    exit 1
fi
passed=$(cat "$logs"/shard-*.log | grep -cE '^\[ +OK +\] [^ ]+ \(' || true)
echo "$passed passed, 0 failed"
echo "==> network stage passed"
