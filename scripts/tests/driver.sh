#!/usr/bin/env bash
# Tests of scripts/test itself, on stage folders of their own (--stages):
# what it says when a stage fails, its time limits, the order its
# declarations allow (needs, cores, alone, waits, takes), logs that stay
# apart, and the declarations it refuses. The stages record what they see
# in files; no check here measures how long anything took.
set -euo pipefail
cd "$(dirname "$0")/../.."

T=$(mktemp -d /tmp/moltera7-driver-test.XXXXXX)
# D names the events file of the stages that note them.
export T D=none
# A stage that ignores the TERM of its time limit is killed this soon after.
export M7_TEST_GRACE=2
trap 'rm -rf "$T"' EXIT
. scripts/lib.sh
stage_checks driver
has() { grep -qF -- "$2" "$1"; }
# gone PID: the process ended (a zombie that its new parent has not reaped
# yet has ended too).
gone() { local s; s=$(ps -o stat= -p "$1" 2>/dev/null) || return 0; [[ $s == Z* ]]; }
has_line() { grep -qxF -- "$2" "$1"; }

# stage DIR FILE HEADER BODY: a stage file.
stage() {
    mkdir -p "$1"
    printf '%s\n%s\n' "$3" "$4" >"$1/$2"
}
# drive DIR ARGS...: scripts/test on that folder; its output in DIR/out,
# its exit status in DIR/rc. Bounded, should the driver hang.
drive() {
    local dir=$1 rc=0
    shift
    timeout 120 scripts/test --stages "$dir" --logs "$dir/logs" "$@" >"$dir/out" 2>&1 </dev/null || rc=$?
    echo "$rc" >"$dir/rc"
}
rc_of() { cat "$1/rc"; }
last_line() { tail -1 "$1/out"; }
# The stages of these tests note when each starts and ends.
EVENTS='echo "start $M7_STAGE" >>"$T/$D.events"; trap '\''echo "end $M7_STAGE" >>"$T/$D.events"'\'' EXIT'
# apart EVENTS A B: A and B never ran at the same time.
apart() {
    awk -v a="$2" -v b="$3" '
        $1 == "start" { running[$2] = 1; if (running[a] && running[b]) bad = 1 }
        $1 == "end" { delete running[$2] }
        END { exit bad }' "$1"
}
# before EVENTS A B: A ended before B started.
before() {
    awk -v a="$2" -v b="$3" '
        $0 == "end " a { ended = 1 }
        $0 == "start " b { ok = ended; exit }
        END { exit !ok }' "$1"
}
# started_first EVENTS A B: A started before B did.
started_first() {
    awk -v a="$2" -v b="$3" '
        $0 == "start " a { ok = 1; exit }
        $0 == "start " b { exit }
        END { exit !ok }' "$1"
}
# alone_in EVENTS A: no other stage ran while A did.
alone_in() {
    awk -v a="$2" '
        $1 == "start" { running[$2] = 1; n = 0; for (s in running) n++; if (running[a] && n > 1) bad = 1 }
        $1 == "end" { delete running[$2] }
        END { exit bad }' "$1"
}

echo "==> a stage that fails"
F=$T/failing
stage "$F" 10-build.sh '# stage: cores=1' 'echo built'
stage "$F" 20-broken.sh '# stage: needs=build cores=1' \
    'for i in $(seq 100); do echo "line $i"; done; echo "the last words of broken"; exit 3'
stage "$F" 30-after.sh '# stage: needs=broken cores=1' 'touch "$T/after-ran"'
stage "$F" 40-later.sh '# stage: needs=after,build cores=1' 'touch "$T/later-ran"'
stage "$F" 50-beside.sh '# stage: needs=build cores=1' 'echo fine'
drive "$F"
check "a failed stage makes the exit status nonzero" [ "$(rc_of "$F")" -ne 0 ]
check "its line names it, with its exit status" grep -Eq '^FAIL broken +[0-9]+ s +\(exit status 3\)$' "$F/out"
check "the tail of its log follows" has "$F/out" "    the last words of broken"
check "the tail is a tail (line 100 shown, line 50 not)" \
    eval 'has "$F/out" "    line 100" && ! has_line "$F/out" "    line 50"'
check "its whole log is kept where the output says" eval 'has "$F/logs/broken.log" "line 1" && has "$F/out" "$F/logs/broken.log"'
check "the stages that did not run are named, with the reason" \
    eval 'has "$F/out" "after (needs broken, which failed)" && has "$F/out" "later (needs after, which did not run)"'
check "they did not run" eval '[ ! -e "$T/after-ran" ] && [ ! -e "$T/later-ran" ]'
check "a stage that does not need the failed one still ran and passed" grep -Eq '^PASS beside +[0-9]+ s$' "$F/out"
check "the last line is the summary" [ "$(last_line "$F")" = "2 passed, 1 failed, 2 skipped" ]
check "no stage output reaches the driver's own" not has "$F/out" "built"

echo "==> time limits"
L=$T/limits
# One stage ends on the TERM with status 0, one ignores it: both fail, and
# what either started in its process group is gone.
stage "$L" 10-slow.sh '# stage: cores=1 limit=2s' \
    'sleep 300 & echo $! >"$T/slow.child"; echo "slow began"; wait'
stage "$L" 20-shrugs.sh '# stage: cores=1 limit=1s' \
    'trap "exit 0" TERM; sleep 300 & echo $! >"$T/shrugs.child"; wait; exit 0'
stage "$L" 30-stubborn.sh '# stage: cores=1 limit=1s' \
    'trap "" TERM; sleep 300 & echo $! >"$T/stubborn.child"; while :; do sleep 1; done'
stage "$L" 40-next.sh '# stage: needs=slow cores=1' 'true'
drive "$L"
for s in slow shrugs stubborn; do
    check "$s: over its limit it fails, and says so" grep -Eq "^FAIL $s +[0-9]+ s +\(over its time limit of [0-9]+ s: stopped\)$" "$L/out"
    check "$s: what it started is stopped too" gone "$(cat "$T/$s.child")"
done
check "a stage that needs one over its limit did not run" has "$L/out" "next (needs slow, which failed)"
check "limits: the summary" [ "$(last_line "$L")" = "0 passed, 3 failed, 1 skipped" ]

echo "==> the driver stopped"
S=$T/stopped
stage "$S" 10-long.sh '# stage: cores=1' 'sleep 300 & echo $! >"$T/long.child"; wait'
scripts/test --stages "$S" --logs "$S/logs" >"$S/out" 2>&1 </dev/null &
driver=$!
for _ in $(seq 100); do [ -s "$T/long.child" ] && break; sleep 0.1; done
kill -TERM "$driver"
rc=0
wait "$driver" || rc=$?
check "a TERM to the driver ends it (status 130) and says so" eval '[ "$rc" -eq 130 ] && has "$S/out" "interrupted: stopping 1 running stage(s)"'
check "... and stops what its stages started" gone "$(cat "$T/long.child")"

echo "==> side by side, each in its own log"
P=$T/beside
# Each waits, bounded, until the other has started: they pass only when
# they run at the same time.
for pair in left:right right:left; do
    me=${pair%%:*}
    other=${pair##*:}
    stage "$P" "$([ "$me" = left ] && echo 10 || echo 20)-$me.sh" '# stage: cores=1' \
        "touch \"\$T/$me.up\"; for i in \$(seq 200); do [ -e \"\$T/$other.up\" ] && break; sleep 0.1; done
[ -e \"\$T/$other.up\" ] || { echo \"$other never started\"; exit 1; }
for i in \$(seq 2000); do echo \"$me \$i\"; done"
done
drive "$P" --cores 2
check "two stages of one core each run together on two cores" [ "$(rc_of "$P")" -eq 0 ]
for me in left right; do
    check "$me.log holds its own 2000 lines and nothing else" \
        eval '[ "$(grep -c "^$me [0-9]*$" "$P/logs/$me.log")" -eq 2000 ] && [ "$(wc -l <"$P/logs/$me.log")" -eq 2000 ]'
done
check "one PASS line each, and the summary" \
    eval 'grep -Eq "^PASS left +[0-9]+ s$" "$P/out" && grep -Eq "^PASS right +[0-9]+ s$" "$P/out" && [ "$(last_line "$P")" = "2 passed, 0 failed" ]'

echo "==> needs, cores and alone"
O=$T/order
D=order
# Every stage takes a moment, so that a wrong order would show as overlap.
body="$EVENTS; echo \"\$M7_STAGE \$M7_JOBS\" >>\"\$T/order.jobs\"; sleep 0.5"
stage "$O" 10-wide.sh '# stage: cores=2' "$body"
stage "$O" 20-broad.sh '# stage: cores=all' "$body"
stage "$O" 30-one.sh '# stage: cores=1' "$body"
stage "$O" 40-two.sh '# stage: cores=1' "$body"
stage "$O" 50-quiet.sh '# stage: cores=1 alone' "$body"
stage "$O" 60-three.sh '# stage: needs=one cores=1' "$body"
stage "$O" 70-late.sh '# stage: needs=three,quiet cores=1' "$body"
stage "$O" 80-legacy.sh '# An older stage, without a declaration.' "$body"
stage "$O" 90-last.sh '# stage: cores=1' "$body"
drive "$O" --cores 2
check "the run passes" [ "$(rc_of "$O")" -eq 0 ]
E=$T/order.events
check "two stages of 2 cores never share 2 cores" apart "$E" wide broad
check "a stage that others wait for starts before one numbered earlier that none needs" started_first "$E" one wide
check "a stage that needs another starts after it ended" before "$E" one three
check "one that needs two starts after both" eval 'before "$E" three late && before "$E" quiet late'
check "an alone stage has none beside it" alone_in "$E" quiet
check "a stage without a declaration runs alone" alone_in "$E" legacy
check "... after every stage numbered before it" eval 'for s in wide broad one two quiet three late; do before "$E" $s legacy || exit 1; done'
check "a stage's builds get its cores (M7_JOBS), all of them at most" \
    eval 'has_line "$T/order.jobs" "wide 2" && has_line "$T/order.jobs" "broad 2" && has_line "$T/order.jobs" "one 1"'
check "--list shows the undeclared stage as running alone" grep -q '^legacy .*alone (undeclared' <(scripts/test --stages "$O" --list)

echo "==> stages that wait, and the longest way first"
W=$T/waits
# busy holds the whole pool; each of the other two waits, bounded, until
# busy has started, and busy until both have: the run passes only when the
# waiting ones run beside it.
up='touch "$T/$M7_STAGE.up"; echo "$M7_STAGE $M7_JOBS" >>"$T/waits.jobs"'
until_up() { printf 'for i in $(seq 200); do [ -e "$T/%s.up" ] && break; sleep 0.1; done; [ -e "$T/%s.up" ]' "$1" "$1"; }
stage "$W" 10-busy.sh '# stage: cores=all' "$up; $(until_up slow) && $(until_up slower)"
stage "$W" 20-slow.sh '# stage: cores=2 waits' "$up; $(until_up busy)"
stage "$W" 30-slower.sh '# stage: cores=1 waits' "$up; $(until_up busy)"
drive "$W" --cores 2
check "stages that wait run beside one that holds every core" [ "$(rc_of "$W")" -eq 0 ]
check "... and their builds still get their cores (M7_JOBS)" \
    eval 'has_line "$T/waits.jobs" "slow 2" && has_line "$T/waits.jobs" "slower 1" && has_line "$T/waits.jobs" "busy 2"'
check "--list says which wait" grep -q '^slow .*waits' <(scripts/test --stages "$W" --list)
# On one core they run one at a time, in the order they start in.
S=$T/ways
D=ways
while IFS='|' read -r file header; do
    stage "$S" "$file" "$header" "$EVENTS"
done <<'STAGES'
10-short.sh|# stage: cores=1 takes=10s
20-long.sh|# stage: cores=1 takes=5m
30-head.sh|# stage: cores=1 takes=10s
40-tail.sh|# stage: needs=head cores=1 takes=5m
50-plain.sh|# stage: cores=1
STAGES
drive "$S" --cores 1
E=$T/ways.events
check "the run passes" [ "$(rc_of "$S")" -eq 0 ]
while IFS='|' read -r what a b; do
    check "$what" started_first "$E" "$a" "$b"
done <<'CASES'
a short stage that a long one needs starts before a long one that none needs|head|long
a long stage starts before a short one numbered earlier|long|short
a stage without takes= counts a minute: before a shorter one numbered earlier|plain|short
CASES
D=none

echo "==> a part of the stages, by name"
N=$T/named
: >"$T/named.events"
stage "$N" 10-base.sh '# stage: cores=1' "$EVENTS"
stage "$N" 20-mid.sh '# stage: needs=base cores=1' "$EVENTS"
stage "$N" 30-top.sh '# stage: needs=mid cores=1' "$EVENTS"
stage "$N" 40-aside.sh '# stage: cores=1' "$EVENTS"
D=named
drive "$N" top
check "a named stage runs with what it needs, and nothing else" \
    [ "$(sort "$T/named.events" | tr '\n' ' ')" = "end base end mid end top start base start mid start top " ]
: >"$T/named.events"
drive "$N" --only top
check "--only runs it alone" [ "$(sort "$T/named.events" | tr '\n' ' ')" = "end top start top " ]
drive "$N" nosuch
check "an unknown name is refused (status 2)" eval '[ "$(rc_of "$N")" -eq 2 ] && has "$N/out" "no stage named '"'"'nosuch'"'"'"'

echo "==> declarations it refuses"
while IFS='|' read -r what file header says; do
    B=$T/bad-$file
    stage "$B" 10-fine.sh '# stage: cores=1' 'true'
    stage "$B" "$file" "$header" 'touch "$T/bad-ran"'
    drive "$B"
    check "$what: refused before any stage runs, naming the file" \
        eval '[ "$(rc_of "$B")" -eq 2 ] && has "$B/out" "$B/$file" && has "$B/out" "$says" && [ ! -e "$T/bad-ran" ] && [ ! -e "$B/logs/fine.log" ]'
done <<'CASES'
a need that is no stage|20-a.sh|# stage: needs=nosuch|needs 'nosuch'
cores that are no number|20-b.sh|# stage: cores=many|cores takes a number
a limit that is no time|20-c.sh|# stage: limit=soon|limit takes
a word that is no declaration|20-d.sh|# stage: fast|'fast' is no declaration
a second stage of the same name|20-fine.sh|# stage: cores=1|a second stage named 'fine'
a takes that is no time|20-e.sh|# stage: takes=long|takes takes
alone beside the others|20-f.sh|# stage: alone waits|alone and waits
CASES

checks_end
