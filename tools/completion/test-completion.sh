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
check "the version's short flag" "$(complete_words _moltera7 "$cli" -V)" "-V "

# --port on a machine of the test's own: plain files stand for the device
# nodes, which nothing opens.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/dev/serial/by-id" "$root/sys/class/tty/ttyS0" "$root/sys/class/tty/ttyS1"
touch "$root"/dev/{ttyUSB0,ttyACM0,ttyS0,ttyS1,tty0,tty63,console} "$root/pty-of-my-own"
echo 4 >"$root/sys/class/tty/ttyS0/type"
echo 0 >"$root/sys/class/tty/ttyS1/type"  # reserved, no UART behind it
ln -s ../../ttyUSB0 "$root/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"
ln -s ../../ttyUSB7 "$root/dev/serial/by-id/usb-gone-if00-port0"  # its adapter was pulled
ln -s ttyUSB0 "$root/dev/moltera7-counter1"
for n in 1 2 3 4 5 6 7 8 9; do unset "MOLTERA7_COM$n"; done
export MOLTERA7_PORTS_ROOT=$root MOLTERA7_COM2=socket://127.0.0.1:4001 MOLTERA7_COM3=rfc2217://127.0.0.1:2001
d=$root/dev
check "--port: stable links, serial devices that are there, mappings" "$(complete_words _moltera7 "$cli" --port "")" \
    "$d/moltera7-counter1 $d/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0 $d/ttyACM0 $d/ttyS0 $d/ttyUSB0 rfc2217://127.0.0.1:2001 socket://127.0.0.1:4001 "
check "--port: no virtual consoles among the devices" "$(complete_words _moltera7 "$cli" --port "$d/tty")" \
    "$d/ttyACM0 $d/ttyS0 $d/ttyUSB0 "
check "--port: a network mapping" "$(complete_words _moltera7 "$cli" --port so)" "socket://127.0.0.1:4001 "
check "--port: a path of one's own is a file name" "$(complete_words _moltera7 "$cli" --port "$root/pty")" \
    "$root/pty-of-my-own "
exit $fail
