#!/bin/sh
# The manual pages lint without a warning, and say every verb, option and
# function that --help and docs/api.md name.
#   check-pages.sh PAGE_DIR MOLTERA7 MOLTERA7_SIM API.md
set -u
dir=$1 cli=$2 sim=$3 api=$4
fail=0
report() {  # report WHAT PROBLEMS
    if [ -n "$2" ]; then echo "FAIL: $1"; echo "$2"; fail=1; else echo "PASS: $1"; fi
}
for tool in mandoc groff; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

for page in moltera7.1 moltera7-sim.1 moltera7.3; do
    report "mandoc -T lint $page" "$(mandoc -T lint -W warning "$dir/$page" 2>&1)"
    report "groff -ww -z $page" "$(groff -ww -z -man "$dir/$page" 2>&1)"
done

# Rendered on one long line per paragraph, unhyphenated, without overstrikes.
text() { groff -man -Tascii -P-cbou -rLL=1000n -rHY=0 "$dir/$1" 2>/dev/null; }

# A --help list's first words: the verbs, or the options' names.
listed() {  # listed PROGRAM HEADING
    "$1" --help | sed -n "/^$2:/,/^[^ ]/p" | sed -n 's/^  \([^ ]*\).*/\1/p' | tr ',' '\n'
}

missing=""
page=$(text moltera7.1)
for verb in $(listed "$cli" Subcommands); do
    printf '%s\n' "$page" | grep -qx "   $verb" || missing="$missing verb:$verb"
    for option in $("$cli" "$verb" --help | sed -n '/^Options:/,/^$/p' | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n'); do
        printf '%s\n' "$page" | grep -qF -- "$option" || missing="$missing $verb:$option"
    done
done
for option in $(listed "$cli" Options); do
    printf '%s\n' "$page" | grep -qF -- "$option" || missing="$missing $option"
done
report "moltera7.1 has every verb and option of moltera7 --help" "$missing"

missing=""
page=$(text moltera7-sim.1)
for option in $(listed "$sim" Options); do
    printf '%s\n' "$page" | grep -qF -- "$option" || missing="$missing $option"
done
report "moltera7-sim.1 has every option of moltera7-sim --help" "$missing"

missing=""
page=$(text moltera7.3)
functions=$(sed -n '/^## The functions/,/^## /p' "$api" | sed -n 's/^| [^|]* | `\([A-Za-z_0-9]*\)(.*/\1/p')
[ -n "$functions" ] || missing="no function found in the table of $api"
for f in $functions moltera7_version moltera7_result_text; do
    printf '%s\n' "$page" | grep -q "^       $f(" || printf '%s\n' "$page" | grep -qw "$f" || missing="$missing $f"
done
for code in $(sed -n '/^## Result codes/,/^## /p' "$api" | sed -n 's/^| \(-*[0-9][0-9]*\) |.*/\1/p'); do
    printf '%s\n' "$page" | grep -qE -- "^       $code( |$)" || missing="$missing result:$code"
done
report "moltera7.3 has every function and result of $(basename "$api")" "$missing"

exit $fail
