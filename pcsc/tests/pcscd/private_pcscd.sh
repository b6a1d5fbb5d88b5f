# A private pcscd for tests and benchmarks: source it, don't run it.
#
#   pcscd_start DIR CONF [PCSCD_OPTION...]
#       starts `pcscd --foreground --info --config CONF` in a mount namespace of its
#       own, where a tmpfs covers /run (DIR/run is its /run/pcscd, so its
#       socket is DIR/run/pcscd.comm) and DIR/drivers covers
#       /usr/lib/pcsc/drivers: no USB driver loads, and CONF's LIBPATH names
#       the driver under test wherever it lies. --info: "daemon ready" is
#       an info line. The machine's /run/pcscd, its
#       pcscd service and its drivers are never touched. Waits for "daemon
#       ready" (10 s at most); sets PCSCD_PID and PCSCD_LOG (DIR/pcscd.log),
#       and exports PCSCLITE_CSOCK_NAME for the clients.
#   pcscd_stop [SECONDS]
#       SIGINT to PCSCD_PID (pcscd closes its readers on SIGINT, not on
#       SIGTERM), then waits up to SECONDS (default 15) for it to end, and
#       kills it past that. Returns 0 when it ended by itself, whatever its
#       status (pcscd 1.9.9 ends with 1 after a SIGINT), which it leaves in
#       PCSCD_STATUS.
#
# As root the namespace is a plain mount namespace; as another user, one
# inside a user namespace of its own.

pcscd_start() {
    local dir=$1 conf=$2
    shift 2
    mkdir -p "$dir/run" "$dir/drivers"
    PCSCD_LOG=$dir/pcscd.log
    : >"$PCSCD_LOG"
    local as=()
    [ "$(id -u)" -eq 0 ] || as=(--user --map-root-user)
    # exec keeps one process from unshare to pcscd: its pid is PCSCD_PID. Its
    # log is written a line at a time, as the tests read it.
    unshare "${as[@]}" --mount --propagation private -- sh -c '
        set -e
        mount -t tmpfs -o mode=755 moltera7-pcscd /run
        mkdir /run/pcscd
        mount --bind "$1/run" /run/pcscd
        mount --bind "$1/drivers" /usr/lib/pcsc/drivers
        shift
        exec stdbuf -oL pcscd --foreground "$@"' sh "$dir" --info --config "$conf" "$@" >"$PCSCD_LOG" 2>&1 </dev/null &
    PCSCD_PID=$!
    export PCSCLITE_CSOCK_NAME=$dir/run/pcscd.comm
    local i
    for i in $(seq 200); do
        grep -q 'daemon ready' "$PCSCD_LOG" && return 0
        kill -0 "$PCSCD_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "pcscd did not come up (its log: $PCSCD_LOG):" >&2
    tail -20 "$PCSCD_LOG" >&2
    pcscd_stop 2 || true
    return 1
}

pcscd_stop() {
    local limit=${1:-15} rc=0 i
    [ -n "${PCSCD_PID:-}" ] || return 0
    kill -INT "$PCSCD_PID" 2>/dev/null || true
    for i in $(seq $((limit * 20))); do
        kill -0 "$PCSCD_PID" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$PCSCD_PID" 2>/dev/null; then
        echo "pcscd $PCSCD_PID still runs $limit s after SIGINT: killed" >&2
        kill -KILL "$PCSCD_PID" 2>/dev/null || true
        rc=1
    fi
    PCSCD_STATUS=0
    wait "$PCSCD_PID" 2>/dev/null || PCSCD_STATUS=$?
    PCSCD_PID=""
    return "$rc"
}
