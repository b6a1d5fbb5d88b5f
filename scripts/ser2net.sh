# need_ser2net: Debian's ser2net for the network tests and bench. Source it
# after scripts/lib.sh.
#
# Those start a ser2net of their own in the foreground, with their own
# configuration (free ports of 127.0.0.1, the simulator's pty), and stop it
# by its process id. Any other ser2net on the machine, the packaged service
# or a developer's own, is none of theirs: it is left running, and its ports
# and devices are not theirs either.
#
# When ser2net is missing it is installed with its service neither started
# nor enabled: the package's configuration serves /dev/ttyS0 and /dev/ttyS1,
# real serial lines, on ports any host can reach. A ser2net that was
# installed before keeps its service as it was.
need_ser2net() {
    dpkg-query -W -f='${Status}' ser2net 2>/dev/null | grep -q 'install ok installed' && return 0
    # Within the package lock's turn, so that no other install of this run
    # meets the policy that starts no service.
    (
        flock -w 1800 8 || exit 1
        made_policy=""
        if [ ! -e /usr/sbin/policy-rc.d ]; then
            # 101: the service is not started by its installation.
            printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null &&
                as_root chmod 755 /usr/sbin/policy-rc.d && made_policy=1
        fi
        status=0
        M7_APT_LOCKED=1 need_pkgs ser2net || status=$?
        [ -n "$made_policy" ] && as_root rm -f /usr/sbin/policy-rc.d
        [ "$status" -eq 0 ] || exit "$status"
        if command -v deb-systemd-helper >/dev/null; then as_root deb-systemd-helper disable ser2net.service >/dev/null 2>&1 || true; fi
        as_root update-rc.d ser2net disable >/dev/null 2>&1 || true
        echo "==> ser2net installed, its service neither started nor enabled"
    ) 8>>"$M7_APT_LOCK" || { echo "FAIL network: ser2net could not be installed"; return 1; }
}
