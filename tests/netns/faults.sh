#!/usr/bin/env bash
# tests/netns/faults.sh [BUILD_DIR]: the library over a real network, with
# faults on it. As root (network namespaces); BUILD_DIR (build/linux) holds
# a build with netns_host and moltera7-sim; rows, wire traces, logs and the
# tables go to M7_NETNS_OUT (BUILD_DIR/netns), emptied first.
#
# Three network namespaces of this run's own, named after its pid:
#   S  the server: two moltera7-sim on ptys, paced as a 9600 baud line
#      (terminal.json answering at once, late.json answering late), and
#      ser2net in front of them: rfc2217:// on 198.18.7.1, ports 2217, 2218
#   C  the client: netns_host, the library's host, at 198.18.7.2
#   W  the wire: a bridge br0 that both links hang on, and the faults:
#      nftables rules of the bridge family (a partition, loss); for delay and
#      jitter the client's link moves to a bridge br1 of its own, joined to
#      br0 through a tap, vde_switch, wirefilter and a second tap
# 198.18.0.0/15 is the range set aside for testing network equipment; its
# two addresses exist in S and C only, and no route leads out of them. The
# machine's own namespace gets no link, rule or setting: every device is
# made inside a namespace, and deleting the namespaces at the end (also on
# a failure or a signal) deletes them with their rules. Only processes this
# script started are stopped, each by its process id.
#
# ser2net runs as the project's tests run it (chardelay off), with
# kickolduser on, so that a connection the client gave up on while the
# network was cut does not keep its line from the client's next one
# (M7_NETNS_KICK=0: off). At 100 ± 50 ms the path runs twice: with ser2net's
# own TCP settings, and with nodelay on its accepter.
#
# Prints "PASS netfaults: ..." or "FAIL netfaults: ..." for each check,
# "KNOWN netfaults: ..." for a library fault that is reported and not
# mended yet, then the fault table and the delay table
# (tests/netns/tables.sh), and exits 1 when a check failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

B=${1:-build/linux}
OUT=${M7_NETNS_OUT:-$B/netns}
HOST=$B/tests/netns/netns_host
SIM=$B/sim/moltera7-sim
for f in "$HOST" "$SIM"; do
    [ -x "$f" ] || { echo "FAIL netfaults: $f is not built"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "FAIL netfaults: network namespaces need root"; exit 1; }
for tool in ip nft ser2net vde_switch wirefilter ss setsid timeout; do
    command -v "$tool" >/dev/null || { echo "FAIL netfaults: $tool is missing"; exit 1; }
done
HOST=$(realpath "$HOST")
SIM=$(realpath "$SIM")
# A vde_switch that a run killed outright left behind (it runs as a
# daemon), known by its pid file and its own socket's path.
for f in "$OUT"/vde-*/switch.pid; do
    [ -f "$f" ] || continue
    p=$(cat "$f")
    d=$(realpath "$(dirname "$f")")
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -- "--sock $d/switch " && kill "$p" 2>/dev/null || true
done
rm -rf "$OUT"
mkdir -p "$OUT"
OUT=$(realpath "$OUT")

SERVER_IP=198.18.7.1
CLIENT_IP=198.18.7.2
FAST_PORT=2217   # terminal.json
LATE_PORT=2218   # late.json
TAG=m7nf$$
S=$TAG-s
C=$TAG-c
W=$TAG-w

stage_checks netfaults

# ---- processes and clean-up -----------------------------------------------------

server_pids=()      # the simulators and ser2net of the current run
wirefilter_pids=()  # the delay's sh, sleep and wirefilter
vde_pid=""

running() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
stop_pid() { # PID: TERM, then KILL after 2 s
    local p=$1 _
    if running "$p"; then
        kill "$p" 2>/dev/null || true
        for _ in $(seq 20); do
            running "$p" || break
            sleep 0.1
        done
        running "$p" && kill -9 "$p" 2>/dev/null
    fi
    wait "$p" 2>/dev/null || true
}
server_down() {
    local p
    for p in "${server_pids[@]}"; do stop_pid "$p"; done
    server_pids=()
}
delay_off() {
    local p
    for p in "${wirefilter_pids[@]}"; do stop_pid "$p"; done
    wirefilter_pids=()
    [ -z "$vde_pid" ] || stop_pid "$vde_pid"
    vde_pid=""
    if ip netns list | grep -qw "$W"; then
        ip -n "$W" link del ta 2>/dev/null || true
        ip -n "$W" link del tb 2>/dev/null || true
        ip -n "$W" link del br1 2>/dev/null || true
        ip -n "$W" link set cli master br0 2>/dev/null || true
    fi
}
cleanup() {
    local n
    trap - EXIT INT TERM
    delay_off
    server_down
    for n in "$S" "$C" "$W"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Namespaces that an earlier run of this script left when it was killed
# outright: named after a pid that no longer runs.
for n in $(ip netns list | sed -n 's/^\(m7nf[0-9]*-[scw]\)\b.*/\1/p'); do
    p=${n#m7nf}
    p=${p%-*}
    kill -0 "$p" 2>/dev/null || ip netns del "$n" 2>/dev/null || true
done

# ---- the network ----------------------------------------------------------------

ip netns add "$S"
ip netns add "$C"
ip netns add "$W"
ip -n "$W" link add br0 type bridge
ip -n "$W" link set br0 up
# Each link made inside its namespaces, never in the machine's own.
ip -n "$W" link add srv type veth peer name eth0 netns "$S"
ip -n "$W" link add cli type veth peer name eth0 netns "$C"
for end in srv cli; do
    ip -n "$W" link set "$end" master br0
    ip -n "$W" link set "$end" up
done
ip -n "$S" addr add "$SERVER_IP/24" dev eth0
ip -n "$C" addr add "$CLIENT_IP/24" dev eth0
for n in "$S" "$C"; do
    ip -n "$n" link set lo up
    ip -n "$n" link set eth0 up
done
# Fixed neighbours: no ARP on the wire, so that a fault meets only the
# connection's own packets.
mac() { ip -n "$1" -br link show eth0 | awk '{print $3}'; }
ip -n "$C" neigh replace "$SERVER_IP" lladdr "$(mac "$S")" dev eth0 nud permanent
ip -n "$S" neigh replace "$CLIENT_IP" lladdr "$(mac "$C")" dev eth0 nud permanent

# The fault rules live in the wire's namespace: frames dropped on the bridge
# are lost as on a cable, and neither host's stack sees an error.
ip netns exec "$W" nft -f - <<'EOF'
table bridge m7fault {
    chain forward {
        type filter hook forward priority 0; policy accept;
    }
}
EOF
CUT="ip netns exec $W nft add rule bridge m7fault forward drop"
HEAL="ip netns exec $W nft flush chain bridge m7fault forward"
loss() { # PERCENT: each IPv4 frame lost with that chance, in each direction
    $HEAL
    ip netns exec "$W" nft add rule bridge m7fault forward meta protocol ip numgen random mod 100 '<' "$1" drop
}

pid_in() { # FILE: the pid it holds, once it is written (within 5 s)
    local _
    for _ in $(seq 50); do
        [ -s "$1" ] && { cat "$1"; return 0; }
        sleep 0.1
    done
    return 1
}

# delay_on MS JITTER: each direction of the client's link delayed MS ms,
# give or take JITTER ms (wirefilter's -d applies in each direction), by the
# environment's recipe: the link moved to a bridge of its own with a tap
# that vde_switch serves, wirefilter between the switch and a second tap on
# the network's bridge, under setsid with its input held open (for 900 s,
# past the stage's limit: a wirefilter left by a run killed outright ends).
delay_on() {
    local dir=$OUT/vde-$1-$2 sh l _
    mkdir -p "$dir"
    ip -n "$W" tuntap add dev ta mode tap
    ip -n "$W" tuntap add dev tb mode tap
    ip -n "$W" link add br1 type bridge
    ip -n "$W" link set cli nomaster
    ip -n "$W" link set cli master br1
    ip -n "$W" link set ta master br1
    ip -n "$W" link set tb master br0
    for l in br1 ta tb; do ip -n "$W" link set "$l" up; done
    ip netns exec "$W" vde_switch --daemon --hub --tap ta --sock "$dir/switch" --pidfile "$dir/switch.pid" \
        </dev/null >"$dir/switch.log" 2>&1
    # Each writes its pid file once it has forked.
    vde_pid=$(pid_in "$dir/switch.pid") || { check_failed "vde_switch did not start: $(cat "$dir/switch.log")"; return 1; }
    ip netns exec "$W" setsid -f sh -c "echo \$\$ >'$dir/filter.pid'; sleep 900 | wirefilter -v '$dir/switch:tap://tb' -d $1+$2" \
        </dev/null >"$dir/filter.log" 2>&1
    sh=$(pid_in "$dir/filter.pid") || { check_failed "wirefilter did not start: $(cat "$dir/filter.log")"; return 1; }
    # The shell's two children, sleep and wirefilter, each stopped by its id.
    for _ in $(seq 50); do
        wirefilter_pids=($(cat /proc/"$sh"/task/*/children 2>/dev/null) "$sh")
        [ ${#wirefilter_pids[@]} -ge 3 ] && break
        sleep 0.1
    done
    [ ${#wirefilter_pids[@]} -ge 3 ] || { check_failed "wirefilter did not start: $(cat "$dir/filter.log")"; return 1; }
}

# ---- the server -----------------------------------------------------------------

start_sim() { # NAME SCENARIO: prints the pty
    local name=$1
    : >"$OUT/$name.out"
    ip netns exec "$S" "$SIM" --baud-pacing --scenario "tests/netns/$2" --log "$OUT/$name.log" \
        >"$OUT/$name.out" 2>"$OUT/$name.err" &
    server_pids+=($!)
    sim_pty "$OUT/$name.out" "$OUT/$name.err" "$!"
}
# server_up NAME TCP_OPTIONS: the two simulators, and ser2net in front of
# them; TCP_OPTIONS go to its accepters' tcp, e.g. "(nodelay)".
server_up() {
    local name=$1 tcp=$2 pair listening=0 server=ser2net _
    start_sim "$name.sim-fast" terminal.json >"$OUT/$name.pty-fast" || return 1
    start_sim "$name.sim-late" late.json >"$OUT/$name.pty-late" || return 1
    {
        for pair in "$FAST_PORT $(cat "$OUT/$name.pty-fast")" "$LATE_PORT $(cat "$OUT/$name.pty-late")"; do
            set -- $pair
            echo "connection: &p$1"
            echo "    accepter: telnet(rfc2217),tcp$tcp,$SERVER_IP,$1"
            echo "    connector: serialdev,$2,9600n81,local"
            echo "    options:"
            echo "      chardelay: false"
            echo "      mdns: false"
            [ "${M7_NETNS_KICK:-1}" = 0 ] || echo "      kickolduser: true"
        done
    } >"$OUT/$name.ser2net.yaml"
    [ -x /usr/sbin/ser2net ] && server=/usr/sbin/ser2net
    ip netns exec "$S" "$server" -n -c "$OUT/$name.ser2net.yaml" >"$OUT/$name.ser2net.out" 2>&1 &
    server_pids+=($!)
    for _ in $(seq 100); do
        listening=$(ip netns exec "$S" ss -Hltn "sport = :$FAST_PORT or sport = :$LATE_PORT" | wc -l)
        [ "$listening" -eq 2 ] && return 0
        running "${server_pids[-1]}" || break
        sleep 0.05
    done
    cat "$OUT/$name.ser2net.out"
    return 1
}

# ---- the host -------------------------------------------------------------------

# host NAME PORT LIMIT_S [TCP_OPTIONS] -- ARGS...: netns_host in the
# client's namespace against a server started afresh (what a fault left on
# the last one, a connection it still holds or a late answer, is that run's
# alone); its rows in NAME.tsv, its wire trace in NAME.trace.
host() {
    local name=$1 port=$2 limit=$3 tcp="" url rc=0
    shift 3
    [ "$1" = -- ] || { tcp=$1; shift; }
    shift
    server_up "$name" "$tcp" || { echo "verdict	fail	the server did not start" >"$OUT/$name.tsv"; return 0; }
    url=rfc2217://$SERVER_IP:$port
    ip netns exec "$C" env MOLTERA7_COM1="$url" MOLTERA7_COM2="$url" MOLTERA7_TRACE="$OUT/$name.trace" \
        timeout -k 5 "$limit" "$HOST" "$@" >"$OUT/$name.tsv" 2>"$OUT/$name.err" || rc=$?
    [ "$rc" -ne 124 ] || echo "verdict	fail	stopped after $limit s" >>"$OUT/$name.tsv"
    grep -q '^verdict' "$OUT/$name.tsv" || echo "verdict	fail	exit status $rc: $(head -c 300 "$OUT/$name.err")" >>"$OUT/$name.tsv"
    server_down
}

# Library faults that are reported and not mended yet (docs/reliability.md,
# "Faults on a real network"): for a run, a pattern (an extended regular
# expression) of the verdict's reasons that stand for them. A run whose
# reasons all match is told as KNOWN, not failed. A fault that shows on
# every run goes into ALWAYS too: once it no longer does, the stage says
# so, so that it comes off this list. None is open now: the rest of a reply
# cut short, an answer split by a lost segment, a swipe without its end
# mark, and the first call after a partition are mended (each had a
# pattern here), so any of them is a failure again.
declare -A KNOWN=()
declare -A ALWAYS=()
verdict_of() { sed -n 's/^verdict\t//p' "$OUT/$1.tsv" | head -1 | tr '\t' ' '; }
judge() { # NAME WHAT
    local v known=${KNOWN[$1]:-} reason unknown=""
    v=$(verdict_of "$1")
    if [ "$v" = ok ]; then
        pass "$2"
        [ -z "${ALWAYS[$1]:-}" ] || echo "NOTE netfaults: the known fault of $1 no longer shows: take it off KNOWN in tests/netns/faults.sh"
        return 0
    fi
    while IFS= read -r reason; do
        [ -n "$known" ] && [[ $reason =~ ^($known)$ ]] || unknown+="${unknown:+; }$reason"
    done < <(sed 's/^fail //; s/; /\n/g' <<<"$v")
    if [ -z "$unknown" ]; then
        echo "KNOWN netfaults: $2: ${v#fail } (a library fault, reported: docs/reliability.md)"
    else
        check_failed "$2: $unknown"
    fi
}
rtt() { # NAME: the round trip as the library's connections meet it
    host "rtt-$1" "$FAST_PORT" 60 -- rtt --count 40
    sed -n 's/^rtt\t//p' "$OUT/rtt-$1.tsv" >"$OUT/rtt-$1.txt"
}

began=$SECONDS

# The network as it is: the reference for the delays.
rtt bare
host direct "$FAST_PORT" 60 -- path --passes 1
judge direct "every export's main path on the bare network gives 1 with the right data"

# ---- partitions -----------------------------------------------------------------

# The cut comes while the call waits for an answer that late.json sends
# late (the chunk's 2 s after its command, the swipe 2 s after the command,
# the keys after the first 1 s apart) and lasts until the call has returned.
for c in rd_ic:500 rcard:500 readkey:700; do
    host "partition-${c%:*}" "$LATE_PORT" 60 -- partition --case "${c%:*}" --at "${c#*:}" --cut "$CUT" --heal "$HEAL"
    judge "partition-${c%:*}" "a partition during ${c%:*}: its missing-answer code within its limit, at most 50 ms of CPU, the next two calls after the heal succeed"
done
$HEAL

# ---- loss -----------------------------------------------------------------------

loss 5
host loss-5 "$FAST_PORT" 240 -- path --passes 2 --judge lenient
judge loss-5 "5 % loss: no success with wrong data, every failure that of a missing answer"
loss 30
host loss-30 "$FAST_PORT" 300 -- path --passes 1 --judge lenient
judge loss-30 "30 % loss: no success with wrong data, every failure that of a missing answer"
$HEAL

# ---- delay and jitter -----------------------------------------------------------

if delay_on 20 10; then
    rtt 20
    host delay-20 "$FAST_PORT" 120 -- path --passes 2
    judge delay-20 "20 ± 10 ms each way: every export's main path gives 1 with the right data"
fi
delay_off
if delay_on 100 50; then
    rtt 100
    host delay-100 "$FAST_PORT" 240 -- path --passes 1 --judge lenient
    judge delay-100 "100 ± 50 ms each way: no success with wrong data, every failure that of a missing answer"
    host delay-100-nodelay "$FAST_PORT" 240 "(nodelay)" -- path --passes 1 --judge lenient
    judge delay-100-nodelay "100 ± 50 ms each way, ser2net with nodelay: no success with wrong data, every failure that of a missing answer"
fi
delay_off

echo "==> the faults took $((SECONDS - began)) s"
tests/netns/tables.sh "$OUT" || check_failed "the tables could not be made"
checks_end
