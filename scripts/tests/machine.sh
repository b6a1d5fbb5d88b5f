#!/usr/bin/env bash
# The test command leaves the machine as it found it: a ser2net that it did
# not start still runs after the network stage, and an installed
# libmoltera7-0 is still installed, at its version, after the package stage.
# Runs those two stages through scripts/test (the package stage on the
# packages its last run built, M7_PACKAGE_REUSE), logs in
# build/test-logs/machine/.
#
# The ser2net stands for a developer's: this test's own configuration on a
# free port of 127.0.0.1, for a device path that does not exist (ser2net
# opens its device only for a client, and none comes), started and stopped
# by this test by its process id.
#
# When no package of ours is installed, the test installs one to stand for
# the developer's: a libmoltera7-0 under a version of its own that holds a
# single note and no library, so that the stages beside this one cannot
# load it by mistake, and that our library showing up in the machine's own
# /usr tells of a leak. It is removed again at the end (that one only). It
# does so as root, under CI or with M7_MACHINE_INSTALL=1; otherwise it
# checks whatever is installed, or that nothing of ours is.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/ser2net.sh
need_ser2net

W=build/test-logs/machine
rm -rf "$W"
mkdir -p "$W"
stage_checks machine

ser2net_pid=""
installed=""
cleanup() {
    if [ -n "$ser2net_pid" ]; then
        kill "$ser2net_pid" 2>/dev/null || true
        wait "$ser2net_pid" 2>/dev/null || true
    fi
    if [ -n "$installed" ]; then
        waiting_for_lock dpkg -P libmoltera7-0 >"$W/dpkg-remove.log" 2>&1 || cat "$W/dpkg-remove.log"
    fi
}
trap cleanup EXIT

listening() { # listening PORT: 127.0.0.1:PORT in the kernel's table of listening sockets
    grep -q "^ *[0-9]*: 0100007F:$(printf '%04X' "$1") 00000000:0000 0A " /proc/net/tcp
}
port=""
for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    listening "$p" || { port=$p; break; }
done
[ -n "$port" ] || { echo "FAIL machine: no free port of 127.0.0.1 found"; exit 1; }
cat >"$W/bystander.yaml" <<EOF
connection: &bystander
    accepter: tcp,127.0.0.1,$port
    connector: serialdev,$PWD/$W/no-such-device,9600n81,local
    options:
      mdns: false
EOF
server=ser2net
[ -x /usr/sbin/ser2net ] && server=/usr/sbin/ser2net
"$server" -n -c "$W/bystander.yaml" </dev/null >"$W/bystander.out" 2>&1 &
ser2net_pid=$!
for _ in $(seq 100); do
    listening "$port" && break
    kill -0 "$ser2net_pid" 2>/dev/null || break
    sleep 0.1
done
if ! listening "$port"; then
    cat "$W/bystander.out"
    echo "FAIL machine: the bystander ser2net did not listen on 127.0.0.1:$port"
    exit 1
fi
pass "a ser2net of its own (pid $ser2net_pid) listens on 127.0.0.1:$port"

STANDIN=0.0.0~machine-test-1
NOTE_DIR=/usr/share/doc/libmoltera7-0
NOTE=$NOTE_DIR/machine-test
LIB=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libmoltera7.so.0
# While the stand-in may be there, no package stage of another run compares.
if [ "$(id -u)" -eq 0 ]; then
    packages_turn -x
    export M7_PACKAGES_TURN=1
fi
# What of ours the machine has, in dpkg's words.
ours() { dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\n' libmoltera7-0 libmoltera7-dev moltera7-tools moltera7-pcsc 2>/dev/null || true; }
if [ -z "$(ours | awk '$3 != "un" && $3 != "pn"')" ] && [ "$(id -u)" -eq 0 ] && { [ -n "${CI:-}" ] || [ -n "${M7_MACHINE_INSTALL:-}" ]; }; then
    rm -rf "$W/standin"
    mkdir -p "$W/standin/DEBIAN" "$W/standin$NOTE_DIR"
    echo "installed by scripts/tests/machine.sh for its check, and removed by it" >"$W/standin$NOTE"
    cat >"$W/standin/DEBIAN/control" <<EOF
Package: libmoltera7-0
Version: $STANDIN
Architecture: $(dpkg --print-architecture)
Maintainer: $(sed -n 's/^Maintainer: //p' debian/control | head -1)
Section: libs
Priority: optional
Description: stand-in for an installed libmoltera7-0
 Installed by scripts/tests/machine.sh while it runs the package stage.
EOF
    dpkg-deb --root-owner-group -b "$W/standin" "$W/standin.deb" >/dev/null
    installed=1
    waiting_for_lock dpkg -i "$W/standin.deb" >"$W/dpkg-install.log" 2>&1 ||
        { cat "$W/dpkg-install.log"; echo "FAIL machine: dpkg -i of the stand-in"; exit 1; }
    pass "installed libmoltera7-0 $STANDIN to stand for the developer's"
fi
before=$(ours)
echo "    before: ${before:-nothing of ours}"

rc=0
M7_PACKAGE_REUSE=1 scripts/test --only --cores "$(build_jobs)" --logs "$W" network package >"$W/run.out" 2>&1 || rc=$?
sed 's/^/    | /' "$W/run.out"
if [ "$rc" -eq 0 ]; then pass "the network and package stages passed"; else check_failed "the network and package stages (status $rc)"; fi

if kill -0 "$ser2net_pid" 2>/dev/null && listening "$port"; then
    pass "after the network stage the ser2net it did not start still runs (pid $ser2net_pid) and listens on 127.0.0.1:$port"
else
    check_failed "after the network stage the bystander ser2net is gone or deaf (pid $ser2net_pid, port $port)"
fi
after=$(ours)
if [ "$after" = "$before" ]; then
    pass "after the package stage the machine's packages of ours are as they were: ${after:-none}"
else
    check_failed "the package stage changed the machine's packages: before [$before], after [$after]"
fi
if [ -n "$installed" ]; then
    if grep -qx "libmoltera7-0 $STANDIN ii " <<<"$after" && [ -f "$NOTE" ]; then
        pass "libmoltera7-0 still installed, at $STANDIN, with its files"
    else
        check_failed "libmoltera7-0 is not installed at $STANDIN with its files any more: [$after]"
    fi
    if [ ! -e "$LIB" ]; then
        pass "no library of ours reached the machine's own $LIB"
    else
        check_failed "the package stage left $LIB on the machine"
    fi
fi

kill "$ser2net_pid" 2>/dev/null || true
wait "$ser2net_pid" 2>/dev/null || true
ser2net_pid=""
if [ -n "$installed" ]; then
    installed=""
    waiting_for_lock dpkg -P libmoltera7-0 >"$W/dpkg-remove.log" 2>&1 || { cat "$W/dpkg-remove.log"; check_failed "dpkg -P libmoltera7-0"; }
    if [ -z "$(ours | awk '$3 != "un" && $3 != "pn"')" ]; then
        pass "the stand-in removed again: nothing of ours installed, as before the test"
    else
        check_failed "the stand-in is still there: [$(ours)]"
    fi
fi

checks_end
