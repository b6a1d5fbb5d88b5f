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
        $sudo apt-get update -q >/dev/null
        M7_APT_UPDATED=1
    fi
    echo "==> installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# The packages every build needs.
BASE_PKGS=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev)

jobs() { nproc 2>/dev/null || echo 2; }
