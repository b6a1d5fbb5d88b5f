#!/bin/bash
# The example rule under the machine's own udev: `udevadm test` runs the
# system's rules and this one for two FTDI adapters on a sysfs tree of the
# test's own, in a mount namespace of its own: the tree over /sys, the rule
# alone in /etc/udev/rules.d, and empty folders over /dev and /run, where
# udevadm test makes the links and its database as for a real event. The
# machine's devices, rules, /dev and /run stay as they were.
# (Debian 12's udevadm has no `verify`; a rule that does not parse is
# reported by `test` as it reads it.)
#   test-rule.sh RULES_FILE
# Exit 77 (skipped) without udevadm or without the right to make the namespace.
set -u
rule=$(readlink -f "$1")
command -v udevadm >/dev/null || { echo "SKIP: no udevadm (Debian package udev)"; exit 77; }
unshare -m true 2>/dev/null || { echo "SKIP: no mount namespace may be made here"; exit 77; }

# The tree is made and removed outside the namespace, whose mounts go with it.
if [ "${2:-}" != --inside ]; then
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' EXIT
    unshare -m --propagation private "$0" "$rule" --inside "$tree"
    exit
fi
tree=$3
s=$tree/sys
mkdir -p "$s/bus/usb/devices" "$s/bus/usb-serial/devices" "$s/class/tty" "$s/devices"

# usb_adapter SERIAL PORT MINOR: an FT232R with that serial number on USB
# port PORT of bus 1, with its interface, its usb-serial port and the tty
# ttyUSB<MINOR>, as the kernel lays them out. Prints the tty's path in sysfs.
usb_adapter() {
    local serial=$1 port=$2 minor=$3
    local dev=$s/devices/pci0000:00/0000:00:14.0/usb1/1-$port
    local intf=$dev/1-$port:1.0 tty=ttyUSB$minor
    mkdir -p "$intf/$tty/tty/$tty"
    printf '%s\n' 0403 >"$dev/idVendor"
    printf '%s\n' 6001 >"$dev/idProduct"
    printf '%s\n' 0600 >"$dev/bcdDevice"
    printf '%s\n' FTDI >"$dev/manufacturer"
    printf '%s\n' "FT232R USB UART" >"$dev/product"
    printf '%s\n' "$serial" >"$dev/serial"
    printf '%s\n' 1 >"$dev/busnum"
    printf '%s\n' "$port" >"$dev/devnum"
    printf 'MAJOR=189\nMINOR=%s\nDEVNAME=bus/usb/001/00%s\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=403/6001/600\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=00%s\n' \
        "$port" "$port" "$port" >"$dev/uevent"
    ln -s ../../../../../bus/usb "$dev/subsystem"
    printf '%s\n' 00 >"$intf/bInterfaceNumber"
    printf '%s\n' ff >"$intf/bInterfaceClass"
    printf '%s\n' ff >"$intf/bInterfaceSubClass"
    printf '%s\n' ff >"$intf/bInterfaceProtocol"
    printf 'DEVTYPE=usb_interface\nDRIVER=ftdi_sio\nPRODUCT=403/6001/600\nTYPE=0/0/0\nINTERFACE=255/255/255\n' >"$intf/uevent"
    ln -s ../../../../../../bus/usb "$intf/subsystem"
    printf 'DRIVER=ftdi_sio\n' >"$intf/$tty/uevent"
    printf "%s\n" 0 >"$intf/$tty/port_number"
    ln -s ../../../../../../../bus/usb-serial "$intf/$tty/subsystem"
    printf 'MAJOR=188\nMINOR=%s\nDEVNAME=%s\n' "$minor" "$tty" >"$intf/$tty/tty/$tty/uevent"
    printf '188:%s\n' "$minor" >"$intf/$tty/tty/$tty/dev"
    ln -s ../../../../../../../../../class/tty "$intf/$tty/tty/$tty/subsystem"
    ln -s "../../devices/pci0000:00/0000:00:14.0/usb1/1-$port/1-$port:1.0/$tty/tty/$tty" "$s/class/tty/$tty"
    echo "/devices/pci0000:00/0000:00:14.0/usb1/1-$port/1-$port:1.0/$tty/tty/$tty"
}
ours=$(usb_adapter A10K1234 2 0)
other=$(usb_adapter B20Z9999 3 1)

rules=$tree/rules.d
mkdir -p "$rules"
cp "$rule" "$rules/"
mkdir -p "$tree/dev"
touch "$tree/dev/null"
mount --bind /dev/null "$tree/dev/null" || { echo "SKIP: cannot mount in the namespace"; exit 77; }
# Each mount must hold before udevadm runs: it writes to /dev and /run.
mount --bind "$s" /sys && mount --bind "$rules" /etc/udev/rules.d && mount --rbind "$tree/dev" /dev &&
    mount -t tmpfs tmpfs /run || { echo "FAIL: the namespace's mounts"; exit 1; }
[ "$(stat -c %d:%i /dev)" = "$(stat -c %d:%i "$tree/dev")" ] || { echo "FAIL: /dev is not the test's own"; exit 1; }

fail=0
not_in() { ! grep -q -- "$1" "$2"; }
not_in_ci() { ! grep -qiE -- "$1" "$2"; }
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "PASS: $what"; else echo "FAIL: $what"; fail=1; fi
}

# sd-device accepts a tree that is not sysfs only when told so.
event() { SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "/sys$1" >"$2" 2>&1; }
event "$ours" "$tree/ours.log"
event "$other" "$tree/other.log"
name=$(basename "$rule")
dialout=$(getent group dialout | cut -d: -f3)
check "the rule file parses without a complaint" not_in_ci "$name.*(invalid|error|unknown|ignoring)" "$tree/ours.log"
check "the adapter gets /dev/moltera7-counter1" [ "$(readlink /dev/moltera7-counter1)" = ttyUSB0 ]
check "the link is among the device's DEVLINKS" grep -Eq '^DEVLINKS=(.* )?/dev/moltera7-counter1( |$)' "$tree/ours.log"
check "ModemManager is told to leave it" grep -qx 'ID_MM_DEVICE_IGNORE=1' "$tree/ours.log"
set_by_rule() { grep -Eq "$name:[0-9]+ $1\$" "$tree/ours.log"; }
check "group dialout ($dialout)" set_by_rule "GROUP ${dialout:-none}"
check "mode 0660" set_by_rule "MODE 0660"
check "the by-id link of the system's rules still comes" \
    [ "$(readlink /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0)" = ../../ttyUSB0 ]
check "another adapter gets no moltera7 link" not_in '/dev/moltera7-' "$tree/other.log"
check "and stays a candidate for ModemManager" not_in 'ID_MM_DEVICE_IGNORE' "$tree/other.log"
check "its by-id link comes all the same" \
    [ "$(readlink /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_B20Z9999-if00-port0)" = ../../ttyUSB1 ]
[ $fail -eq 0 ] || { echo "--- udevadm test of the adapter:"; cat "$tree/ours.log"; }
exit $fail
