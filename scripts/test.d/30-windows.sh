# Windows DLL: the cross build, the export table, the unit suite under Wine
# (the Win32 provider's own tests among it), and the test host's scripts run
# under Wine and on Linux, compared byte for byte: one against the simulator
# on a line left in its default mode, one on a line whose output is held off.
# Prints one PASS or FAIL line per check.
set -euo pipefail
. scripts/lib.sh
trap 'echo "FAIL windows: stopped at line $LINENO of scripts/test.d/30-windows.sh"' ERR

failed=()
pass() { echo "PASS windows: $*"; }
fail() { echo "FAIL windows: $*"; failed+=("$1"); }
finish() {
    if [ ${#failed[@]} -eq 0 ]; then
        echo "PASS windows: all checks"
        exit 0
    fi
    echo "FAIL windows: ${failed[*]}"
    exit 1
}

# The cross compiler, GoogleTest's sources, and Wine for 32-bit programs
# (wine32 from the i386 architecture: 64-bit Wine alone cannot start them).
need_pkgs g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo dpkg --add-architecture i386
    M7_APT_UPDATED=""  # the package lists must now include i386
fi
need_pkgs wine wine32:i386

W=build/win32
H=build/windows-host
echo "==> cross build ($W)"
if cmake --preset windows-i686 >/dev/null && cmake --build --preset windows-i686 -j "$(jobs)"; then
    pass "cross build of MOLTERA7.dll and the Windows unit suite"
else
    fail "cross-build"
    finish
fi

tests/windows/check-exports "$W/MOLTERA7/MOLTERA7.dll" || failed+=("export-check")

# A fresh prefix each run: scripts/wine-run fences COM1 to COM9 when it makes
# one. One persistent wine server for the whole stage, stopped on the way out;
# a server left on a deleted prefix would outlive everything, so the old
# prefix's server goes first.
export WINEPREFIX=$PWD/$W/wine
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
fi
rm -rf "$WINEPREFIX"
scripts/wine-run wineboot -i </dev/null >/dev/null 2>&1 || true
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1
# Wine's own services start with the first program and keep its output
# open: they must not inherit a pipe that someone waits on.
scripts/wine-run wineboot </dev/null >/dev/null 2>&1 || true
scripts/wine-run cmd /c echo moltera7-wine-ok </dev/null >"$W/wine-check.txt" 2>&1 || true
if tr -d '\r' <"$W/wine-check.txt" | grep -qx moltera7-wine-ok; then
    pass "Wine runs 32-bit programs"
else
    fail "wine32"
    finish
fi

echo "==> unit suite under Wine"
if ctest --test-dir "$W" --output-on-failure -j "$(jobs)"; then
    pass "unit suite, export lookup and import library under Wine"
else
    fail "unit-suite-under-wine"
fi

echo "==> native library and simulator ($H)"
if cmake -S . -B "$H" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOLTERA7_TESTS=OFF >/dev/null &&
    cmake --build "$H" -j "$(jobs)" --target moltera7 moltera7-sim; then
    if tests/windows/e2e "$W" "$H"; then
        pass "end-to-end: the Wine run of the test host matches the Linux run byte for byte"
    else
        fail "end-to-end"
    fi
else
    fail "native-build-for-end-to-end"
fi
finish
