# stage: needs=linux cores=2 limit=10m takes=30s
# The PC/SC reader driver with real clients: a private pcscd (a mount
# namespace, socket and configuration of its own: pcsc/tests/pcscd/
# private_pcscd.sh) loads libifdmoltera7.so from build/linux, against
# moltera7-sim's ISO 7816-4 cards (sim/scenarios/iso7816.json) on a pty;
# pcsc_scan, opensc-tool, pyscard under /usr/bin/python3 and a C
# SCardTransmit loop use it. Cases: six slots with one empty, ATRs and FCIs
# holding bytes 90 whole, 6A 82, 61 xx and 6C xx to the application, two
# clients on two slots at once, the line taken while pcscd runs, a card
# pulled and put back, a terminal silent at start and then switched on, an
# unplugged one beside a working one, pcscd stopped (every channel closed,
# the line let go). A pcscd of the machine, if any, is left alone. Prints
# one PASS or FAIL line per check.
set -euo pipefail
. scripts/lib.sh
. pcsc/tests/pcscd/private_pcscd.sh
need_pkgs "${BASE_PKGS[@]}" pcscd pcsc-tools opensc python3-pyscard libpcsclite-dev

# The driver, simulator, CLI and client loop of the linux stage's build
# (which builds the driver wherever libpcsclite-dev is, as here): a build of
# their own was the same compiler on the same sources with the same flags.
# Configured as there when this stage runs without it; a build that lacks
# the driver fails here.
B=build/linux
W=$PWD/build/pcsc/stage
[ -f "$B/build.ninja" ] || cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$B" -j "$(build_jobs)" --target ifdmoltera7 moltera7-sim moltera7_cli pcsc_transmit_loop >/dev/null
DRIVER=$PWD/$B/pcsc/libifdmoltera7.so
SIM=$PWD/$B/sim/moltera7-sim
CLI=$PWD/$B/tools/moltera7
LOOP=$PWD/$B/pcsc/tests/pcsc_transmit_loop
SCENARIO=$PWD/sim/scenarios/iso7816.json
CLIENTS=pcsc/tests/pcscd/clients.py
NAME=MOLTERA7
rm -rf "$W"
mkdir -p "$W"
# The library's lock files, pcscd's among them, stay in the stage's folder.
export MOLTERA7_LOCK_DIR=$W/locks
mkdir -p "$MOLTERA7_LOCK_DIR"

stage_checks pcsc
fail() { echo "FAIL pcsc: $*"; exit 1; }

# What this stage starts goes again, however it ends: pcscd by its pid,
# then the simulator.
sim_pid=""
stop_sim() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    sim_pid=""
}
trap 'pcscd_stop 5 >/dev/null 2>&1 || true; stop_sim' EXIT

# start_sim SCENARIO LINK: the simulator on a pty that LINK names, its log
# beside it.
start_sim() {
    : >"$2.out"
    "$SIM" --scenario "$1" --link "$2" --log "$2.log" --exit-after-idle 600000 >"$2.out" 2>"$2.err" &
    sim_pid=$!
    sim_pty "$2.out" "$2.err" "$sim_pid" >/dev/null || fail "no simulator to test against"
}
# conf FILE NAME DEVICE [NAME DEVICE]...: a reader.conf for the driver
# under test, the DEVICENAMEs quoted (pcscd takes a comma only inside quotes).
conf() {
    local file=$1
    shift
    : >"$file"
    while [ $# -ge 2 ]; do
        printf 'FRIENDLYNAME "%s"\nDEVICENAME   "%s:9600,n,8,1"\nLIBPATH      %s\n\n' "$1" "$2" "$DRIVER" >>"$file"
        shift 2
    done
}
# The slots of reader NAME as pcsc_scan lists them once: "SS inserted ATR",
# "SS removed" or "SS unavailable", a line each (pcscd names them
# "NAME RR SS", RR the reader's number).
slots() {
    timeout 5 pcsc_scan -c -n 2>/dev/null | awk -v name="$1" '
        /^ Reader [0-9]+: / { sub(/^ Reader [0-9]+: /, ""); reader = $0; ours = reader ~ ("^" name " [0-9][0-9] [0-9][0-9]$"); next }
        ours && /Card state:/ {
            slot = substr(reader, length(reader) - 1)
            state = /inserted/ ? "inserted" : /removed/ ? "removed" : "unavailable"
            if (state != "inserted") print slot, state; else pending = slot
        }
        ours && /ATR:/ && pending != "" { sub(/^ *ATR: /, ""); print pending, "inserted", $0; pending = "" }'
}
# until_slots NAME SECONDS PATTERN: waits for slots NAME to match PATTERN.
until_slots() {
    local i
    for i in $(seq $(($2 * 20))); do
        slots "$1" | grep -Eq "$3" && return 0
        sleep 0.05
    done
    return 1
}
atr_of() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["cpu"]["slots"][sys.argv[2]]["atr"])' "$SCENARIO" "$1"; }

echo "==> pcscd with the driver, against the simulator's six slots (iso7816.json) and an unplugged terminal"
LINK=$W/terminal
start_sim "$SCENARIO" "$LINK"
conf "$W/reader.conf" "$NAME" "$LINK" UNPLUGGED "$W/no-such-adapter"
began=$(date +%s%N)
pcscd_start "$W/pcscd" "$W/reader.conf" --apdu || fail "pcscd did not start"
pass "pcscd $PCSCD_PID ready, its socket $PCSCLITE_CSOCK_NAME; DEVICENAME of a missing adapter beside the terminal"
want="00 inserted $(atr_of 1)
01 inserted $(atr_of 2)
02 inserted $(atr_of 3)
03 inserted $(atr_of 4)
04 inserted $(atr_of 5)
05 removed"
if until_slots "$NAME" 10 "^05 removed" && until_slots "$NAME" 10 "04 inserted"; then
    pass "pcsc_scan: six slots, five cards, in $((($(date +%s%N) - began) / 1000000)) ms from pcscd's start"
fi
check "pcsc_scan: the cards' ATRs whole (bytes 90 and 90 00 inside), slot 6 empty" [ "$(slots "$NAME")" = "$want" ]
until_slots UNPLUGGED 10 "^00 unavailable" || true
check "pcsc_scan: the unplugged terminal's six slots unavailable, pcscd and the other reader going on" \
    [ "$(slots UNPLUGGED | grep -c unavailable)" -eq 6 ]

out=$(opensc-tool --list-readers 2>&1) || true
check "opensc-tool --list-readers: $NAME 00 00 to 00 05, a card in five" \
    [ "$(grep -Ec "(Yes|No) +$NAME 00 0[0-5]$" <<<"$out") $(grep -Ec "Yes +$NAME 00 0[0-5]$" <<<"$out")" = "6 5" ]
colons() { tr 'A-F ' 'a-f:' <<<"$1"; }
check "opensc-tool --atr: slot 3's ATR $(atr_of 3) whole" \
    [ "$(opensc-tool -r 2 --atr 2>&1)" = "$(colons "$(atr_of 3)")" ]
# -v shows an ATR of 33 bytes as a hex dump (its plain line is empty).
dump=$(opensc-tool -r 1 --atr -v 2>&1 | sed -n '/Card ATR:/,$p' | sed -n 's/^\(\([0-9A-F][0-9A-F] \)*[0-9A-F][0-9A-F]\) .*/\1/p' | tr '\n' ' ' | sed 's/ *$//')
check "opensc-tool --atr -v: slot 2's ATR of 33 bytes whole" [ "$dump" = "$(atr_of 2)" ]
out=$(opensc-tool -r 1 -c default --send-apdu '00 A4 00 00 02 3F 01 00' 2>&1) || true
check "opensc-tool -c default --send-apdu: slot 2's FCI holding 90 01 whole, after its 61 0F" \
    grep -q '6F 0D 84 05 F0 4D 37 54 30 A5 04 9F 65 90 01' <<<"$out"
out=$(opensc-tool -r 0 -c default --send-apdu '00 A4 00 00 02 3F 7E' 2>&1) || true
check "opensc-tool -c default --send-apdu: 6A 82 for an absent file" grep -q 'SW1=0x6A, SW2=0x82' <<<"$out"

echo "==> pyscard (/usr/bin/python3)"
/usr/bin/python3 "$CLIENTS" "$SCENARIO" "$NAME" >"$W/pyscard.out" 2>&1 || true
sed 's/^\(PASS\|FAIL\) pyscard:/\1 pcsc: pyscard:/' "$W/pyscard.out"
failures=$((failures + $(grep -c '^FAIL' "$W/pyscard.out" || true)))
grep -q '^PASS' "$W/pyscard.out" || { cat "$W/pyscard.out"; check_failed "pyscard ran no check"; }

echo "==> C hosts: SCardTransmit loops, two on two slots at once"
FCI3="6F 03 84 01 33 90 00"
DATA3="90 01 90 02 90 03 90 04 90 05 90 06 90 07 90 08 90 09 90 0A 90 0B 90 0C 90 0D 90 0E 90 0F 90 00"
FCI1="6F 0E 84 07 F0 4D 37 44 45 4D 4F A5 03 88 01 01 90 00"
"$LOOP" "$NAME 00 02" 50 "00 A4 00 00 02 3F 01" "$FCI3" "00 B0 95 00 1E" "$DATA3" >"$W/loop3.out" 2>&1 &
l3=$!
"$LOOP" "$NAME 00 00" 50 "00 A4 00 00 02 3F 01" "$FCI1" >"$W/loop1.out" 2>&1 &
l1=$!
rc3=0 rc1=0
wait "$l3" || rc3=$?
wait "$l1" || rc1=$?
check "C loop on slot 3 (T=1): SELECT and READ BINARY of 30 bytes holding 90 0x, 100 exchanges right: $(cat "$W/loop3.out")" \
    [ "$rc3" -eq 0 ]
check "C loop on slot 1 at the same time: $(cat "$W/loop1.out")" [ "$rc1" -eq 0 ]

echo "==> the line while pcscd runs, and pcscd stopped"
out=$("$CLI" --port "$LINK" init 2>&1) && rc=0 || rc=$?
check "the line is pcscd's: moltera7 init gets -1, locked by pcscd" \
    grep -q "locked by another program (pid $PCSCD_PID, pcscd)" <<<"$out"
pcscd_stop 15 && stopped=1 || stopped=""
check "SIGINT stops pcscd within 15 s" [ -n "$stopped" ]
check "every channel closed, the line let go (the driver's last word)" \
    grep -q "$LINK at 9600,n,8,1: every channel closed, the line let go" "$PCSCD_LOG"
check "no lock file left behind" [ -z "$(ls -A "$MOLTERA7_LOCK_DIR")" ]
out=$("$CLI" --port "$LINK" init 2>&1) && rc=0 || rc=$?
check "the line is free again: moltera7 init gets 1" [ "$rc" -eq 0 ]
stop_sim

echo "==> a card pulled mid-session and put back"
# iso7816.json with a card in every slot, so that the only reset after the
# six at the start is the poll's, of the slot whose card went: slot 1's
# card leaves after the second command to a card and is back at that reset.
/usr/bin/python3 - "$SCENARIO" "$W/pulled.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["description"] = "iso7816.json with a card in slot 6 too; slot 1's card pulled after the second command and put back at the seventh reset"
s["cpu"]["slots"]["6"] = {"protocol": "T=1", "atr": "3B 68 00 00 4D 4F 4C 54 45 52 41 36"}
s["faults"] = [{"on": "apdu", "nth": 2, "kind": "pull_cpu", "slot": 1},
               {"on": "reset_cpu", "nth": 7, "kind": "push_cpu", "slot": 1, "when": "before"}]
json.dump(s, open(sys.argv[2], "w"), indent=1)
PY
start_sim "$W/pulled.json" "$LINK"
conf "$W/reader.conf" "$NAME" "$LINK"
pcscd_start "$W/pcscd" "$W/reader.conf" --apdu || fail "pcscd did not start"
until_slots "$NAME" 10 "^05 inserted" || true
/usr/bin/python3 "$CLIENTS" --pulled "$SCENARIO" "$NAME" >"$W/pulled.out" 2>&1 || true
sed 's/^\(PASS\|FAIL\) pyscard:/\1 pcsc: pyscard:/' "$W/pulled.out"
failures=$((failures + $(grep -c '^FAIL' "$W/pulled.out" || true)))
grep -q '^PASS' "$W/pulled.out" || { cat "$W/pulled.out"; check_failed "the pulled card's checks ran none"; }
pcscd_stop 15 || check_failed "pcscd did not stop"
stop_sim

echo "==> a terminal silent at start, then switched on"
start_sim "$SCENARIO" "$LINK"
kill -STOP "$sim_pid"
pcscd_start "$W/pcscd" "$W/reader.conf" || fail "pcscd did not start"
pass "pcscd ready with the terminal silent: the channels opened without an answer"
# The first handshake waits out the library's 10 s before it counts as none.
check "pcsc_scan: the silent terminal's slots unavailable" until_slots "$NAME" 15 "^00 unavailable"
kill -CONT "$sim_pid"
switched_on=$(date +%s%N)
if until_slots "$NAME" 10 "^00 inserted"; then
    pass "switched on: slot 1's card in pcsc_scan $((($(date +%s%N) - switched_on) / 1000000)) ms later"
else
    check_failed "switched on: slot 1's card never came"
fi
pcscd_stop 15 || check_failed "pcscd did not stop"
stop_sim

if [ "$failures" -ne 0 ]; then
    echo "FAIL pcsc: $failures check(s); pcscd's log: $PCSCD_LOG"
    exit 1
fi
echo "PASS pcsc: all checks"
