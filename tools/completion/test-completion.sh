#!/bin/bash
# The completions offer what the programs' --help lists.
#   test-completion.sh DIR MOLTERA7 MOLTERA7_SIM
set -u
dir=$1 cli=$2 sim=$3
. "$dir/moltera7.bash"
. "$dir/moltera7-sim.bash"
fail=0

# complete FUNCTION WORD...: what FUNCTION offers for the last word.
complete_words() {
    local f=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$f"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

check() {  # check WHAT GOT WANTED
    if [[ $2 == "$3" ]]; then echo "PASS: $1"; else echo "FAIL: $1: got '$2', wanted '$3'"; fail=1; fi
}

check "verbs" "$(complete_words _moltera7 "$cli" rd)" "rd-ic rd-pwd "
check "verbs after a global option and its value" "$(complete_words _moltera7 "$cli" --settings 2,9600 p)" "pboc-select ports power pub-data "
check "global options" "$(complete_words _moltera7 "$cli" --ver)" "--verbose --version "
check "a verb's options" "$(complete_words _moltera7 "$cli" rd-pwd --l)" "--length "
check "a verb's values" "$(complete_words _moltera7 "$cli" power o)" "off on "
check "the selector after the port" "$(complete_words _moltera7 "$cli" exp-port 2 "")" "A B C K "
check "simulator options" "$(complete_words _moltera7_sim "$sim" --sc)" "--scenario "
exit $fail
