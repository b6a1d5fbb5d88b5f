# Debian package: builds the .deb, checks what it holds, installs it and
# builds a small C and C++ host against the installed files only, once with
# find_package and once with pkg-config, then runs it (against the simulator
# when the package holds one).
#
# As root, and when no moltera7 package is installed already, the package is
# installed with dpkg -i and purged again at the end (dpkg -P, so not even
# its dpkg records stay). Otherwise, or with M7_PACKAGE_SCRATCH=1, it is
# unpacked into a scratch root under the build folder and the host finds it
# there; the system stays untouched. With the simulator and the CLI in the
# package, the installed `moltera7 demo` runs too.
set -euo pipefail
. scripts/lib.sh
need_pkgs dpkg-dev file

B=build/deb
SRC=tests/package/consumer
WORK=$B/consumer
SETTINGS="1,9600,n,8,1"

fail() { echo "40-package: $*" >&2; exit 1; }

echo "==> building the Debian package"
# The flavour of the main build (-O2 -g); CPack strips the files it packs.
mkdir -p "$B"
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DMOLTERA7_TESTS=OFF \
    >"$B/configure.log" 2>&1 || { cat "$B/configure.log"; fail "configure failed"; }
cmake --build "$B" --target package_contents -j "$(jobs)" >"$B/build.log" 2>&1 ||
    { tail -50 "$B/build.log"; fail "build failed"; }
rm -rf "$B/packages" "$B/root" "$WORK"
(cd "$B" && cpack -G DEB) >"$B/cpack.log" 2>&1 || { cat "$B/cpack.log"; fail "cpack failed"; }
debs=("$B"/packages/moltera7_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one moltera7_*.deb in $B/packages"
deb=${debs[0]}
echo "    $deb"

# The version lives in project(VERSION) alone; everything shipped must agree.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$B/CMakeCache.txt")
major=${version%%.*}
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = moltera7 ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version-1" ] || fail "package version $(field Version), project $version"
[ "$(field Maintainer)" = "MOLTERA7 developers" ] || fail "maintainer $(field Maintainer)"
field Depends | grep -q 'libc6' || fail "Depends lacks libc6: $(field Depends)"

listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
expect_file() { grep -qx "./usr/$1" <<<"$listing" || fail "package lacks /usr/$1"; }
for f in include/moltera7.h include/moltera7_version.h \
         "lib/$ma/libmoltera7.so" "lib/$ma/libmoltera7.so.$major" "lib/$ma/libmoltera7.so.$version" \
         "lib/$ma/pkgconfig/moltera7.pc" "lib/$ma/cmake/moltera7/moltera7Config.cmake" \
         "lib/$ma/cmake/moltera7/moltera7ConfigVersion.cmake" "lib/$ma/cmake/moltera7/moltera7Targets.cmake"; do
    expect_file "$f"
done
have_sim=""
have_cli=""
grep -qx './usr/bin/moltera7' <<<"$listing" && have_cli=1
if grep -qx './usr/bin/moltera7-sim' <<<"$listing"; then
    have_sim=1
    grep -q '^\./usr/share/moltera7/scenarios/.*\.json$' <<<"$listing" || fail "simulator without scenarios"
fi

# What this stage started or installed goes again, however it ends.
sim_pid=""
purge=""
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    if [ -n "$purge" ]; then dpkg -P moltera7 >/dev/null; fi
}
trap cleanup EXIT

# Install, or unpack into a scratch root.
root=""
installed() { dpkg-query -W -f='${Status}' moltera7 2>/dev/null | grep -q 'install ok installed'; }
if [ "$(id -u)" -eq 0 ] && [ -z "${M7_PACKAGE_SCRATCH:-}" ] && ! installed; then
    echo "==> dpkg -i (purged again at the end)"
    purge=1
    dpkg -i "$deb" >/dev/null
else
    root=$PWD/$B/root
    echo "==> dpkg -x into $root"
    dpkg -x "$deb" "$root"
    export CMAKE_PREFIX_PATH=$root/usr
    export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/$ma/pkgconfig
    export LD_LIBRARY_PATH=$root/usr/lib/$ma${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    export PATH=$root/usr/bin:$PATH
fi
lib=$root/usr/lib/$ma/libmoltera7.so.$major

# The installed library: its SONAME, and exactly the entry points the
# version script lists.
readelf -d "$lib" | grep -q "SONAME.*\[libmoltera7.so.$major\]" || fail "SONAME of $lib is not libmoltera7.so.$major"
wanted=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' MOLTERA7/moltera7.map | sort)
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" {sub(/@.*/, "", $3); print $3}' | sort)
[ "$wanted" = "$exported" ] || fail "exports differ from moltera7.map: $(comm -3 <(echo "$wanted") <(echo "$exported") | tr -s '\t\n' '  ')"

# The host programs, built from the installed files only.
mkdir -p "$WORK"
echo "==> consumer with find_package"
cmake -S "$SRC" -B "$WORK/cmake" -G Ninja -DEXPECTED_VERSION="$version" >"$WORK/cmake.log" ||
    { cat "$WORK/cmake.log"; fail "find_package(moltera7) failed"; }
grep -q "moltera7 $version from $root/usr/lib/$ma/cmake/moltera7" "$WORK/cmake.log" ||
    fail "find_package did not find the installed package: $(grep 'moltera7 ' "$WORK/cmake.log")"
cmake --build "$WORK/cmake" >/dev/null

echo "==> consumer with pkg-config"
[ "$(pkg-config --modversion moltera7)" = "$version" ] || fail "pkg-config version $(pkg-config --modversion moltera7)"
read -r -a pc <<<"$(pkg-config --cflags --libs moltera7)"
mkdir -p "$WORK/pkg-config"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$SRC/consumer.c" "${pc[@]}" -o "$WORK/pkg-config/consumer_c"
c++ -std=c++11 -Wall -Wextra -Wpedantic -Werror "$SRC/consumer.cpp" "${pc[@]}" -o "$WORK/pkg-config/consumer_cxx"

consumers=("$WORK"/cmake/consumer_c "$WORK"/cmake/consumer_cxx "$WORK"/pkg-config/consumer_c "$WORK"/pkg-config/consumer_cxx)
for c in "${consumers[@]}"; do
    loaded=$(ldd "$c" | awk -v so="libmoltera7.so.$major" '$1 == so {print $3}')
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$lib")" ] || fail "$c loads '$loaded', not $lib"
    out=$("$c") || fail "$c failed: $out"
    [ "$(head -1 <<<"$out")" = "moltera7 $version" ] || fail "$c announces $(head -1 <<<"$out")"
done

if [ -n "$have_sim" ]; then
    echo "==> consumers against the installed simulator"
    scenarios=$root/usr/share/moltera7/scenarios
    scenario=$scenarios/demo.json
    [ -f "$scenario" ] || scenario=$(ls "$scenarios"/*.json | head -1)
    # It names its pty on its first line; it leaves by itself should this
    # stage be killed before its cleanup runs.
    # Made first, so the loop below never reads a file the background job
    # has not opened yet (a failed sed would end the stage under pipefail).
    : >"$WORK/sim.out"
    "$root/usr/bin/moltera7-sim" --scenario "$scenario" --exit-after-idle 60000 >"$WORK/sim.out" 2>"$WORK/sim.err" &
    sim_pid=$!
    pty=$(sim_pty "$WORK/sim.out" "$WORK/sim.err" "$sim_pid") || fail "no simulator to test against"
    for c in "${consumers[@]}"; do
        out=$(MOLTERA7_COM1=$pty "$c" "$SETTINGS") || { cat "$WORK/sim.err"; fail "$c: $out"; }
        grep -qx "Init_com(\"$SETTINGS\") = 1" <<<"$out" || fail "$c: $out"
    done
    echo "    Init_com answered 1 on $pty for all four"
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""

    # The installed tool, simulator and demo scenario together: every export once.
    if [ -n "$have_cli" ] && [ -f "$scenarios/demo.json" ]; then
        echo "==> installed moltera7 demo"
        "$root/usr/bin/moltera7" demo >"$WORK/demo.out" 2>&1 || { cat "$WORK/demo.out"; fail "moltera7 demo failed"; }
        grep -q "scenario $root/usr/.*share/moltera7/scenarios/demo.json" "$WORK/demo.out" ||
            fail "moltera7 demo did not use the installed scenario: $(head -1 "$WORK/demo.out")"
        echo "    $(tail -1 "$WORK/demo.out" | sed 's/^ *//')"
    fi
else
    echo "    (no simulator in the package: linked and called close_com only)"
fi
echo "==> package stage passed: moltera7 $version"
