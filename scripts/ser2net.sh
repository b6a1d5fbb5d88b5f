# need_ser2net: installs Debian's ser2net for the network tests and bench,
# and makes sure its packaged service is not running. Source it after
# scripts/lib.sh.
#
# The package's own configuration serves /dev/ttyS0 and /dev/ttyS1, real
# serial ports, so its service must never run here: it is kept from starting
# while the package is installed, and stopped and disabled should it run
# anyway. Fails when a ser2net is still running afterwards.
need_ser2net() {
    if ! dpkg-query -W -f='${Status}' ser2net 2>/dev/null | grep -q 'install ok installed'; then
        local made_policy="" status=0
        if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
            # 101: no service is started by the packages installed meanwhile.
            printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
            chmod 755 /usr/sbin/policy-rc.d
            made_policy=1
        fi
        need_pkgs ser2net || status=$?
        [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
        [ "$status" -eq 0 ] || { echo "FAIL: ser2net could not be installed"; return 1; }
    fi
    local systemd=""
    command -v systemctl >/dev/null && [ -d /run/systemd/system ] && systemd=1
    if pgrep -x -r D,R,S,T ser2net >/dev/null; then
        echo "==> the packaged ser2net service runs: stopping it"
        if [ -n "$systemd" ]; then systemctl stop ser2net || true; else /etc/init.d/ser2net stop || true; fi
    fi
    if [ -n "$systemd" ]; then systemctl disable ser2net >/dev/null 2>&1 || true; fi
    update-rc.d ser2net disable >/dev/null 2>&1 || true
    if pgrep -x -r D,R,S,T ser2net >/dev/null; then
        echo "FAIL: a ser2net not started by this script is still running"
        return 1
    fi
    echo "PASS: no packaged ser2net service runs"
}
