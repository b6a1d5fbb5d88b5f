# Shared shell helpers for the project's scripts. Source it; don't run it.

# The library's lock files (MOLTERA7_LOCK_DIR, docs/api.md) of whatever the
# scripts run go into the build folder, never into the machine's /run/lock;
# a ctest run sets its own.
if [ -z "${MOLTERA7_LOCK_DIR:-}" ]; then
    MOLTERA7_LOCK_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/locks
    export MOLTERA7_LOCK_DIR
    mkdir -p "$MOLTERA7_LOCK_DIR"
fi

# need_pkgs PKG...: installs the Debian packages that are missing. The
# package lists are updated once a run, or again after a new dpkg
# architecture (M7_APT_UPDATED= empty forces it). Stages that run side by
# side take turns through a lock of their own, and apt waits for dpkg's lock
# when another program holds it.
need_pkgs() {
    _missing_pkgs "$@" || return 0
    (
        # M7_APT_LOCKED: the caller holds the turn already.
        [ -n "${M7_APT_LOCKED:-}" ] || flock -w 1800 8 ||
            { echo "need_pkgs: no turn at $M7_APT_LOCK within 30 min" >&2; exit 1; }
        # Another stage may have installed them while this one waited.
        _missing_pkgs "$@" || exit 0
        if ! _lists_current; then
            echo "==> apt-get update (missing: ${MISSING_PKGS[*]})"
            # update gives up at once on its lock (DPkg::Lock::Timeout is
            # dpkg's), so it is tried again while another update runs.
            waiting_for_lock as_root apt-get -o DPkg::Lock::Timeout=900 update -q >/dev/null
            [ -n "${M7_APT_STAMP:-}" ] && touch "$M7_APT_STAMP"
        fi
        echo "==> installing ${MISSING_PKGS[*]}"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q \
            --no-install-recommends "${MISSING_PKGS[@]}" >/dev/null
    ) 8>>"$M7_APT_LOCK" || return 1
    M7_APT_UPDATED=1
}
M7_APT_LOCK=${M7_APT_LOCK:-/tmp/moltera7-apt-$(id -u).lock}
# as_root COMMAND...: as root already, or through sudo; under scripts/test
# a sudo that never asks, since a stage has no terminal to ask on.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif [ -n "${M7_STAGE:-}" ]; then
        sudo -n "$@"
    else
        sudo "$@"
    fi
}
_missing_pkgs() { # sets MISSING_PKGS; true when there are some
    MISSING_PKGS=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || MISSING_PKGS+=("$p")
    done
    [ ${#MISSING_PKGS[@]} -gt 0 ]
}
_lists_current() { # updated by this script, or by this run of scripts/test since the last new architecture
    if [ -n "${M7_APT_UPDATED+set}" ]; then
        [ -n "$M7_APT_UPDATED" ]
        return
    fi
    [ -n "${M7_APT_STAMP:-}" ] && [ -e "$M7_APT_STAMP" ] && [ "$M7_APT_STAMP" -nt /var/lib/dpkg/arch ]
}

# need_arch ARCH: adds a dpkg architecture when it is missing (the package
# lists are then updated by the next need_pkgs).
need_arch() {
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    echo "==> dpkg --add-architecture $1"
    (
        flock -w 1800 8 || exit 1
        waiting_for_lock as_root dpkg --add-architecture "$1"
    ) 8>>"$M7_APT_LOCK" || return 1
    M7_APT_UPDATED=""
}

# waiting_for_lock COMMAND...: the command (dpkg, apt-get update), tried
# again every second for up to 15 minutes while it fails on a lock that
# another dpkg or apt holds.
waiting_for_lock() {
    local out rc i
    for i in $(seq 900); do
        rc=0
        out=$("$@" 2>&1) || rc=$?
        if [ "$rc" -eq 0 ] || ! grep -qi 'lock' <<<"$out"; then
            [ -z "$out" ] || printf '%s\n' "$out"
            return "$rc"
        fi
        [ "$i" -eq 1 ] && echo "==> waiting for a lock: $*" >&2
        sleep 1
    done
    printf '%s\n' "$out"
    return 1
}

# stage_checks NAME: pass, check_failed, check, not and checks_end for a
# stage's own lines, in the words of every stage: "PASS NAME: what" and
# "FAIL NAME: what". A failed check is counted and the stage goes on;
# checks_end [NOTE] then ends it, failed when any check failed.
stage_checks() {
    CHECKS_OF=$1
    failures=0
    pass() { echo "PASS $CHECKS_OF: $*"; }
    check_failed() { echo "FAIL $CHECKS_OF: $*"; failures=$((failures + 1)); }
    check() { # check "what" command...
        local what=$1
        shift
        if "$@"; then pass "$what"; else check_failed "$what"; fi
    }
    not() { ! "$@"; }
    checks_end() {
        if [ "$failures" -ne 0 ]; then
            echo "FAIL $CHECKS_OF: $failures check(s)"
            exit 1
        fi
        echo "PASS $CHECKS_OF: all checks${1:+, $1}"
        exit 0
    }
}

# packages_turn -s|-x: a shared (-s) or an exclusive (-x) turn, held until
# this shell ends, at the machine's packages of ours: the package stage
# compares them before and after (shared), the machine test installs a
# stand-in among them (exclusive), in whatever runs of scripts/test share
# the machine. M7_PACKAGES_TURN set: the caller holds the turn already.
packages_turn() {
    [ -z "${M7_PACKAGES_TURN:-}" ] || return 0
    exec 7>>/tmp/moltera7-packages.lock
    flock "$1" -w 1800 7 || { echo "no turn at /tmp/moltera7-packages.lock within 30 min" >&2; return 1; }
}

# in_throwaway_root DIR COMMAND...: runs the command as root in a mount
# namespace of its own, where /usr, /etc, /var and /opt are overlays whose
# changes live on a tmpfs at DIR and vanish with the namespace, whichever
# way the command ends: what it installs there never reaches the machine.
# dpkg's database is the machine's as it was once no dpkg or apt ran (a
# copy, not followed after). The source tree stays the real one, so its
# build folder keeps what the command writes there. Status 75 when no such
# root can be made here.
in_throwaway_root() {
    local dir=$1
    shift
    command -v unshare >/dev/null && [ "$(id -u)" -eq 0 ] || return 75
    mkdir -p "$dir"
    # The copy of dpkg's database is taken while no install runs.
    apt-get -o DPkg::Lock::Timeout=900 check >/dev/null 2>&1 || true
    unshare --mount --propagation private -- bash -c '. scripts/lib.sh && _throwaway_mounts "$0" || exit 75; exec "$@"' \
        "$dir" "$@"
}
_throwaway_mounts() {
    local t=$1 tree=$PWD d
    # Never over the machine's own mounts.
    [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || return 1
    mount -t tmpfs -o mode=700 moltera7-throwaway "$t" || return 1
    mkdir "$t/tree" && mount --bind "$tree" "$t/tree" || return 1
    for d in usr etc var opt; do
        [ -d "/$d" ] || continue
        mkdir -p "$t/$d/upper" "$t/$d/work"
        mount -t overlay -o "lowerdir=/$d,upperdir=$t/$d/upper,workdir=$t/$d/work" moltera7-throwaway "/$d" || return 1
    done
    mkdir "$t/dpkg" && cp -a /var/lib/dpkg/. "$t/dpkg/" && mount --bind "$t/dpkg" /var/lib/dpkg || return 1
    # A tree under one of those folders is bound back over its overlay.
    mount --bind "$t/tree" "$tree"
}

# The packages every build needs.
BASE_PKGS=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
    libpcsclite-dev)

# sim_pty OUT ERR PID: prints the pty that a moltera7-sim started as
# `... >OUT 2>ERR &` (OUT made empty beforehand) names on its first line.
# Fails, with the simulator's errors on stderr, when it ends first or names
# none within 10 s.
sim_pty() {
    local out=$1 err=$2 pid=$3 pty _
    for _ in $(seq 100); do
        pty=$(sed -n 's|^moltera7-sim: \(/dev/.*\)$|\1|p' "$out" | head -1)
        if [ -n "$pty" ]; then
            echo "$pty"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || { cat "$err" >&2; echo "the simulator did not start" >&2; return 1; }
        sleep 0.1
    done
    cat "$err" >&2
    echo "the simulator named no pty within 10 s" >&2
    return 1
}

# The -j of a build: the cores scripts/test gave the stage (M7_JOBS), else
# all of this process's.
build_jobs() { echo "${M7_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# test_jobs N: the -j of a test run whose tests mostly wait (on ptys,
# simulators paced as a serial line, timers) rather than compute: N at once
# for each of the stage's cores, so that the few long ones start at once
# and their waits overlap instead of adding up; 32 at most.
test_jobs() {
    local j=$(($(build_jobs) * $1))
    [ "$j" -le 32 ] || j=32
    echo "$j"
}
