# Shared shell helpers for the project's scripts. Source it; don't run it.

# need_pkgs PKG...: installs the Debian packages that are missing, running
# apt-get update once per script run and only when something is missing.
need_pkgs() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if [ -z "${M7_APT_UPDATED:-}" ]; then
        echo "==> apt-get update (missing: ${missing[*]})"
        $sudo apt-get -o DPkg::Lock::Timeout=900 update -q >/dev/null
        M7_APT_UPDATED=1
    fi
    echo "==> installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# The packages every build needs.
BASE_PKGS=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev)

# sim_pty OUT ERR PID: prints the pty that a moltera7-sim started as
# `... >OUT 2>ERR &` (OUT made empty beforehand) names on its first line.
# Fails, with the simulator's errors on stderr, when it ends first or names
# none within 10 s.
sim_pty() {
    local out=$1 err=$2 pid=$3 pty _
    for _ in $(seq 100); do
        pty=$(sed -n 's|^moltera7-sim: \(/dev/.*\)$|\1|p' "$out" | head -1)
        if [ -n "$pty" ]; then
            echo "$pty"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || { cat "$err" >&2; echo "the simulator did not start" >&2; return 1; }
        sleep 0.1
    done
    cat "$err" >&2
    echo "the simulator named no pty within 10 s" >&2
    return 1
}

build_jobs() { nproc 2>/dev/null || echo 2; }
