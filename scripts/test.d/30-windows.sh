# stage: needs=linux cores=4 limit=30m takes=3m
# Windows DLL, 32-bit (i686) and 64-bit (x86_64): the cross builds, the
# export tables, the release zips, the unit suites under Wine (the Win32
# provider's own tests among them), and the test host's scripts run under
# Wine with each DLL and on Linux, compared byte for byte: one against the
# simulator on a line left in its default mode, one on a line whose output
# is held off, and one on two terminal objects (COM1 and COM2, each on a
# simulator of its own) from two threads; then the same scripts over the
# network on both sides (rfc2217:// and socket:// through ser2net instances
# of the run's own on 127.0.0.1, stopped by their process ids), with a held
# line and connections lost between and during calls. Prints one PASS or
# FAIL line per check.
set -euo pipefail
. scripts/lib.sh
trap 'echo "FAIL windows: stopped at line $LINENO of scripts/test.d/30-windows.sh"' ERR

failed=()
pass() { echo "PASS windows: $* ($((SECONDS - t0)) s)"; }
fail() { echo "FAIL windows: $*"; failed+=("$1"); }
finish() {
    if [ ${#failed[@]} -eq 0 ]; then
        echo "PASS windows: all checks ($SECONDS s)"
        exit 0
    fi
    echo "FAIL windows: ${failed[*]}"
    exit 1
}

# The cross compilers (win32 thread model), GoogleTest's sources, and Wine
# for 64-bit and 32-bit programs (wine32 from the i386 architecture).
need_pkgs g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 \
    googletest
need_arch i386  # the package lists are updated to include it
need_pkgs wine wine64 wine32:i386
# The network run's server; a ser2net of the machine's own is left alone.
. scripts/ser2net.sh
need_ser2net

H=build/linux

# One fresh prefix for both machines (a 64-bit one runs 32-bit programs
# too): scripts/wine-run fences COM1 to COM9 when it makes one. It is made
# while the first build runs. One persistent wine server for the whole
# stage, stopped on the way out; a server left on a deleted prefix would
# outlive everything, so the old prefix's server goes first.
export WINEPREFIX=$PWD/build/wine
unset WINEARCH
bg_pid=""
trap '[ -n "$bg_pid" ] && kill -- -"$bg_pid" 2>/dev/null; wineserver -k >/dev/null 2>&1 || true' EXIT
if [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
fi
rm -rf "$WINEPREFIX"
mkdir -p build
scripts/wine-run wineboot -i </dev/null >build/wine-boot.log 2>&1 &
boot_pid=$!

# build ARCH DIR PRESET: the DLL, its release zip and the unit suite.
# What the zip step says beyond its progress (a warning) is shown.
build() {
    cmake --preset "$3" >/dev/null && cmake --build --preset "$3" -j "$(build_jobs)" || return 1
    local out
    out="$(cmake --build --preset "$3" --target release_zip 2>&1)" || { echo "$out"; return 1; }
    grep -v -e '^-- release zip:' -e '^\[' -e '^$' <<<"$out" || true
}
# checks ARCH DIR: the export table, the release zip and the unit suite
# under Wine.
checks() {
    local arch="$1" dir="$2"
    tests/windows/check-exports "$dir/MOLTERA7/MOLTERA7.dll" "$arch" || failed+=("export-check-$arch")
    tests/windows/check-zip "$dir" "$arch" || failed+=("release-zip-$arch")
    t0=$SECONDS
    if ctest --test-dir "$dir" --output-on-failure -j "$(build_jobs)" >"$dir/ctest.log" 2>&1; then
        pass "unit suite, export lookup and import library under Wine ($arch): $(grep -o '[0-9]*% tests passed.*' "$dir/ctest.log" || true)"
    else
        cat "$dir/ctest.log"
        fail "unit-suite-under-wine-$arch"
    fi
}
# e2e DIR [--reuse-linux]: the test host with that DLL under Wine against
# the Linux run, on COM ports, then over the network.
e2e() {
    t0=$SECONDS
    echo "==> end-to-end ($1): Wine against Linux"
    if tests/windows/e2e ${2:-} "$1" "$H"; then
        pass "end-to-end ($1): the Wine run of the test host matches the Linux run byte for byte, two terminal objects from two threads among it"
    else
        fail "end-to-end-$1"
    fi
    t0=$SECONDS
    echo "==> end-to-end over the network ($1): Wine against Linux"
    if tests/windows/e2e --network ${2:-} "$1" "$H"; then
        pass "end-to-end over the network ($1): the Wine run of the test host through ser2net matches the Linux run's results and bytes at the terminal, a held line and lost connections among it"
    else
        fail "end-to-end-network-$1"
    fi
}

# The 32-bit build, and the native library and simulator the end-to-end run
# takes from the Linux stage's build/linux (configured as there; only these
# two are built when that stage has not run).
t0=$SECONDS
echo "==> cross build (i686, build/win32)"
if build i686 build/win32 windows-i686; then
    pass "cross build (i686, build/win32) of MOLTERA7.dll, its release zip and the Windows unit suite"
else
    fail "cross-build-i686"
fi
t0=$SECONDS
native=1
if cmake -S . -B "$H" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$H" -j "$(build_jobs)" --target moltera7 moltera7-sim >/dev/null; then
    pass "native library and simulator for the end-to-end run ($H)"
else
    fail "native-build-for-end-to-end"
    native=0
fi
wait "$boot_pid" || true

t0=$SECONDS
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1
# Wine's own services start with the first program and keep its output
# open: they must not inherit a pipe that someone waits on.
scripts/wine-run wineboot </dev/null >/dev/null 2>&1 || true
for bits in 64 32; do
    cmd='C:\windows\system32\cmd.exe'
    [ "$bits" = 32 ] && cmd='C:\windows\syswow64\cmd.exe'
    scripts/wine-run "$cmd" /c echo moltera7-wine-ok </dev/null >"build/wine-check-$bits.txt" 2>&1 || true
    if tr -d '\r' <"build/wine-check-$bits.txt" | grep -qx moltera7-wine-ok; then
        pass "Wine runs $bits-bit programs"
    else
        fail "wine$bits"
    fi
done
[ ${#failed[@]} -eq 0 ] || finish

# The 64-bit build goes on behind the 32-bit checks, which mostly wait on
# the simulator's line; at a lower priority, so that it does not hold up a
# timed call under test. A process group of its own, stopped whole if the
# stage ends first.
t64=$SECONDS
echo "==> cross build (x86_64, build/win64), behind the 32-bit checks"
export -f build build_jobs
setsid nice -n 10 bash -c 'build x86_64 build/win64 windows-x86_64' </dev/null >build/win64-build.log 2>&1 &
bg_pid=$!
checks i686 build/win32
[ "$native" -eq 1 ] && e2e build/win32
if wait "$bg_pid"; then
    bg_pid=""
    t0=$t64
    grep -v -e '^\[' build/win64-build.log || true
    pass "cross build (x86_64, build/win64) of MOLTERA7.dll, its release zip and the Windows unit suite"
    checks x86_64 build/win64
    [ "$native" -eq 1 ] && e2e build/win64 --reuse-linux
else
    bg_pid=""
    tail -n 40 build/win64-build.log
    fail "cross-build-x86_64"
fi
finish
