#!/usr/bin/env bash
# tests/netns/tables.sh OUT: the fault table, the failures of the long
# delays with the limit behind each, and the delay table, from the rows
# (NAME.tsv), wire traces (NAME.trace) and round trips (rtt-*.txt) that
# tests/netns/faults.sh left in OUT; written to OUT/faults.md and
# OUT/delays.md and printed.
set -euo pipefail
OUT=$1
cd "$OUT"

# calls FILE...: the rows of calls that ran (a skipped one has no result).
calls() { cat "$@" 2>/dev/null | awk -F'\t' '$1 == "row" && $5 != ""'; }

# traced NAME: each row of NAME.tsv with its call's turns of the line (a
# write followed by a read) and the last data line of its wire trace. Rows
# and the trace's CALL lines come in the same order; a terminal object's
# calls name the export they run, and a close with nothing open may have no
# CALL line.
traced() {
    [ -f "$1.tsv" ] || return 0
    [ -f "$1.trace" ] || : >"$1.trace"
    awk -F'\t' -v trace="$1.trace" '
        FILENAME == trace {
            if ($0 ~ / CALL /) { n++; name[n] = $0; sub(/.* /, "", name[n]); turns[n] = 0; last[n] = ""; prev = ""; next }
            if (!n || !match($0, /(TX|RX) +([0-9A-F*][0-9A-F*] ?)+/)) next
            line = substr($0, RSTART, RLENGTH)
            sub(/ +$/, "", line)
            kind = substr(line, 1, 2)
            if (kind == "RX" && prev == "TX") turns[n]++
            prev = kind
            last[n] = line
            next
        }
        $1 == "row" && $5 != "" {
            want = $4
            if (want == "moltera7_open") want = "Init_com"
            else if (want == "moltera7_rd_ic") want = "rd_ic"
            else if (want == "moltera7_close") want = "close_com"
            k = 0; l = ""
            for (i = j + 1; i <= j + 3 && i <= n; i++) if (name[i] == want) { k = turns[i]; l = last[i]; j = i; break }
            print $0 "\t" k "\t" l
        }' "$1.trace" "$1.tsv"
}

# The fixed limit behind a failed call, from its export, result, time and
# the last bytes its trace shows.
limit_of() {
    awk -F'\t' '
        function why(call, r, ms, last, note) {
            if (call ~ /^(restar_cpu_card|sele_pboc_app|r_pub_data)$/ && r == 0) return "the 1000 ms the card is given to answer"
            if (last ~ /^RX/) {
                if (call ~ /^(Rcard|Wcard)$/ && r == -4) return "the 200 ms of quiet after the last chunk ends the answer (last bytes read: " substr(last, 6) ")"
                if (call == "moltera7_cpu_transmit" && r == 0) return "the answer gap (50 ms on a network port) ends the answer (last bytes read: " substr(last, 6) ")"
                return "the 100 ms between bytes of an answer (last bytes read: " substr(last, 6) ")"
            }
            if (ms >= 9900) return "10000 ms for the answer: none came"
            if (note != "") return note
            return "none came in time"
        }
        { printf "| %s | %s | %s | %.0f | %s |\n", $2 " " $3, $4, $5, $8, why($4, $5, $8, $13, $11) }'
}

summary() { # NAME FAULT: a row of the fault table for a path run
    calls "$1.tsv" | awk -F'\t' -v fault="$2" '
        { n++; if ($5 == 1 && $7 != "wrong") ok++; if ($7 == "wrong") wrong++; else if ($5 != 1) bad[$4 " " $5]++
          if ($8 + 0 > max) { max = $8 + 0; slow = $4 } }
        END {
            other = ""
            for (k in bad) other = other (other == "" ? "" : ", ") k (bad[k] > 1 ? " (" bad[k] "x)" : "")
            printf "| %s | every export%s | %d of %d gave 1 | %d | slowest %.0f ms (%s) | %s |\n", fault,
                   (passes > 1 ? ", " passes " passes" : ""), ok, n, wrong, max, slow, (other == "" ? "no failure" : other)
        }' passes="$(calls "$1.tsv" | awk -F'\t' '$3 > m { m = $3 } END { print m + 0 }')"
}

partition_row() { # CASE
    [ -f "partition-$1.tsv" ] || return 0
    awk -F'\t' '
        $1 == "cut" { cut = $3 }
        $1 == "row" && $2 == "partition" && $3 == 1 { call = $4; r = $5; w = $6; ms = $8; cpu = $9 }
        $1 == "row" && $2 == "healed" { after = after (after == "" ? "" : "; then ") $5 ($7 == "wrong" ? " with wrong data" : "") " in " sprintf("%.0f", $8) " ms" }
        END { printf "| partition from %.0f ms until the call returned | %s | %s (wanted %s) | %.0f ms | %s ms | %s |\n", cut, call, r, w, ms, cpu, after }
    ' "partition-$1.tsv"
}

{
    echo "| fault | calls | result | wrong data | time | CPU, or the failures |"
    echo "|---|---|---|---|---|---|"
    [ -f direct.tsv ] && summary direct "none (the bare network, round trip $(awk '{print $2}' rtt-bare.txt 2>/dev/null) ms)"
    [ -f loss-5.tsv ] && summary loss-5 "5 % of the frames lost, each way"
    [ -f loss-30.tsv ] && summary loss-30 "30 % of the frames lost, each way"
    [ -f delay-20.tsv ] && summary delay-20 "20 ± 10 ms each way (round trip $(awk '{print $2}' rtt-20.txt 2>/dev/null) ms)"
    [ -f delay-100.tsv ] && summary delay-100 "100 ± 50 ms each way (round trip $(awk '{print $2}' rtt-100.txt 2>/dev/null) ms)"
    [ -f delay-100-nodelay.tsv ] && summary delay-100-nodelay "100 ± 50 ms each way, ser2net with nodelay"
    echo
    echo "| partition | call | result | time | CPU | the next two calls after the heal |"
    echo "|---|---|---|---|---|---|"
    for c in rd_ic rcard readkey; do partition_row "$c" | sed 's/^| partition from \([0-9]*\) ms until the call returned/| from \1 ms until the call returned/'; done
    for name in loss-5 loss-30 delay-100 delay-100-nodelay; do
        [ -f "$name.tsv" ] || continue
        failed=$(traced "$name" | awk -F'\t' '$5 != 1' | limit_of)
        [ -n "$failed" ] || continue
        echo
        echo "Failures of $name:"
        echo
        echo "| pass | call | result | ms | the limit that ended it |"
        echo "|---|---|---|---|---|"
        echo "$failed"
    done
} >faults.md

{
    echo "| export | turns of the line | bare network ms | 20 ± 10 ms | round trips at 20 ± 10 | 100 ± 50 ms | 100 ± 50 ms, nodelay |"
    echo "|---|---|---|---|---|---|---|"
    rtt20=$(awk '{print $2}' rtt-20.txt 2>/dev/null || echo 0)
    for f in direct delay-20 delay-100 delay-100-nodelay; do traced "$f" | awk -v f="$f" -F'\t' '$3 == 1 { print f "\t" $0 }'; done |
        awk -F'\t' -v rtt="$rtt20" '
            { call = $5; if (!(call in seen)) { seen[call] = 1; order[++n] = call }
              v[call, $1] = sprintf("%.0f", $9) ($6 == 1 ? "" : " (" $6 ")"); ms[call, $1] = $9
              if ($1 == "direct") turns[call] = $13 }
            END {
                for (i = 1; i <= n; i++) {
                    c = order[i]
                    trips = (rtt > 0 && ((c, "delay-20") in ms)) ? sprintf("%.1f", (ms[c, "delay-20"] - ms[c, "direct"]) / rtt) : ""
                    printf "| %s | %s | %s | %s | %s | %s | %s |\n", c, turns[c], v[c, "direct"], v[c, "delay-20"], trips,
                           v[c, "delay-100"], v[c, "delay-100-nodelay"]
                }
            }'
    for r in bare 20 100; do
        [ -f "rtt-$r.txt" ] && awk -v r="$r" '{ printf "| round trip (%s): a refused connection, median of %d | | %s | min %s | max %s | | |\n", (r == "bare" ? "bare network" : r == "20" ? "20 ± 10 ms" : "100 ± 50 ms"), $1, $2, $3, $4 }' "rtt-$r.txt"
    done
} >delays.md

echo "==> the fault table ($OUT/faults.md)"
cat faults.md
echo
echo "==> each export's time against the delay, first pass ($OUT/delays.md)"
cat delays.md
