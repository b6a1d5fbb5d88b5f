# stage: needs=linux cores=4 limit=30m takes=100s
# arm64 Linux: the cross build (cmake/aarch64-linux-gnu.cmake), its unit and
# pty suites under qemu-aarch64, a C host built for arm64 against the native
# simulator's pty (its output compared byte for byte with the native host's),
# the install rules of the cross build with a host built against the
# installed tree, and, when the tree has a debian/ folder, the arm64 Debian
# packages. Prints one PASS or FAIL line per check.
set -euo pipefail
. scripts/lib.sh
trap 'echo "FAIL arm64: stopped at line $LINENO of scripts/test.d/35-arm64.sh"' ERR

failed=()
pass() { echo "PASS arm64: $*"; }
fail() { echo "FAIL arm64: $*"; failed+=("$1"); }
finish() {
    if [ ${#failed[@]} -eq 0 ]; then
        echo "PASS arm64: all checks"
        exit 0
    fi
    echo "FAIL arm64: ${failed[*]}"
    exit 1
}

# The cross compiler and its C library, qemu-user, and GoogleTest's sources
# (compiled for arm64 by the build): up to the packages, nothing needs the
# arm64 architecture in dpkg.
need_pkgs "${BASE_PKGS[@]}" g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user googletest
# As cmake/aarch64-linux-gnu.cmake runs them: the sysroot's libraries first.
SYSROOT_LIB=/usr/aarch64-linux-gnu/lib
QEMU=(qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=$SYSROOT_LIB)

A=build/arm64
N=build/linux
WORK=$A/checks
rm -rf "$WORK"
mkdir -p "$WORK"

# What this stage starts goes again, however it ends.
sim_pid=""
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
}
trap stop_sim EXIT

echo "==> cross build ($A)"
began=$SECONDS
# Installed under /usr, as a package would be (the install check below).
# The preset's build type without debug information: the same code, in a
# quarter less time.
if cmake --preset linux-arm64 -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
        >"$WORK/configure.log" 2>&1 &&
    cmake --build "$A" -j "$(build_jobs)" >"$WORK/build.log" 2>&1; then
    pass "cross build of the library, the CLI, the simulator and the test suites ($((SECONDS - began)) s)"
else
    cat "$WORK/configure.log"
    tail -50 "$WORK/build.log"
    fail "cross-build"
    finish
fi
machine=$(aarch64-linux-gnu-readelf -h "$A/MOLTERA7/libmoltera7.so" | sed -n 's/^ *Machine: *//p')
if [ "$machine" = AArch64 ]; then
    pass "libmoltera7.so is an AArch64 ELF file"
else
    fail "elf-machine ($machine)"
fi

echo "==> unit and pty suites under qemu-aarch64"
# Most tests wait on the pty or the simulator rather than on the processor,
# even emulated: four at once for each core.
began=$SECONDS
if ctest --test-dir "$A" --output-on-failure -j "$(test_jobs 4)" >"$WORK/ctest.log" 2>&1; then
    pass "suite under qemu-aarch64: $(grep -Eo '[0-9]+% tests passed.*' "$WORK/ctest.log") ($((SECONDS - began)) s)"
else
    grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - )|tests passed' "$WORK/ctest.log" || tail -50 "$WORK/ctest.log"
    fail "suite-under-qemu"
fi

# The native simulator and the same host built natively, from the native
# build (stage 10 leaves it built; made here when this stage runs alone).
echo "==> arm64 host against the native simulator"
if { [ -f "$N/CMakeCache.txt" ] || cmake -S . -B "$N" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; } &&
    cmake --build "$N" -j "$(build_jobs)" --target moltera7-sim host_sim >"$WORK/native-build.log" 2>&1; then
    : >"$WORK/sim.out"
    # It serves the packaged CLI too, after the arm64 packages are built: a
    # minute on two cores. Past that idle time it leaves by itself, should
    # the stage be killed before it stops it.
    "$N/sim/moltera7-sim" --scenario sim/scenarios/demo.json --exit-after-idle 900000 >"$WORK/sim.out" 2>"$WORK/sim.err" &
    sim_pid=$!
    if pty=$(sim_pty "$WORK/sim.out" "$WORK/sim.err" "$sim_pid"); then
        rc=0
        MOLTERA7_COM1=$pty "${QEMU[@]}" "$A/tests/host/host_sim" >"$WORK/host-arm64.txt" 2>&1 || rc=$?
        MOLTERA7_COM1=$pty "$N/tests/host/host_sim" >"$WORK/host-native.txt" 2>&1 || true
        # host_sim exits 0 only when every call answered 1.
        if [ "$rc" -eq 0 ] && grep -qx 'Init_com = 1' "$WORK/host-arm64.txt" && grep -qx 'rd_ic = 1' "$WORK/host-arm64.txt"; then
            pass "arm64 C host on the native simulator's pty $pty: every call answered 1"
        else
            cat "$WORK/host-arm64.txt"
            fail "arm64-host-against-native-simulator"
        fi
        if cmp -s "$WORK/host-arm64.txt" "$WORK/host-native.txt"; then
            pass "arm64 and native host print the same results and buffers"
        else
            diff "$WORK/host-native.txt" "$WORK/host-arm64.txt" || true
            fail "arm64-host-differs-from-native"
        fi
    else
        fail "native-simulator"
    fi
else
    tail -30 "$WORK/native-build.log"
    fail "native-build"
fi

echo "==> install rules of the cross build"
root=$PWD/$WORK/root
ma=aarch64-linux-gnu
if DESTDIR=$root cmake --install "$A" >"$WORK/install.log" 2>&1; then
    missing=()
    for f in bin/moltera7 bin/moltera7-sim include/moltera7.h include/moltera7_version.h \
             "lib/$ma/libmoltera7.so.0" "lib/$ma/pkgconfig/moltera7.pc" "lib/$ma/cmake/moltera7/moltera7Config.cmake" \
             share/moltera7/scenarios/demo.json; do
        [ -e "$root/usr/$f" ] || missing+=("/usr/$f")
    done
    soname=$(aarch64-linux-gnu-readelf -d "$root/usr/lib/$ma/libmoltera7.so.0" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ ${#missing[@]} -eq 0 ] && [ "$soname" = libmoltera7.so.0 ]; then
        pass "cmake --install: library (SONAME $soname) in /usr/lib/$ma, header, CMake and pkg-config files, tools"
    else
        fail "install-tree (missing: ${missing[*]:-none}; SONAME '$soname')"
    fi
else
    cat "$WORK/install.log"
    fail "install"
fi

# Hosts built for arm64 against the installed tree only, run on the
# native simulator's pty.
if [ -n "$sim_pid" ] && [ -f "$root/usr/lib/$ma/libmoltera7.so.0" ]; then
    consumers=()
    if cmake -S tests/package/consumer -B "$WORK/consumer" -G Ninja --toolchain "$PWD/cmake/aarch64-linux-gnu.cmake" \
            -DCMAKE_PREFIX_PATH="$root/usr" >"$WORK/consumer.log" 2>&1 &&
        grep -q "moltera7 .* from $root/usr/lib/$ma/cmake/moltera7" "$WORK/consumer.log" &&
        cmake --build "$WORK/consumer" >>"$WORK/consumer.log" 2>&1; then
        consumers+=("$WORK/consumer/consumer_c" "$WORK/consumer/consumer_cxx")
    else
        cat "$WORK/consumer.log"
        fail "consumer-find-package"
    fi
    read -r -a pc <<<"$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/$ma/pkgconfig pkg-config --cflags --libs moltera7)"
    if aarch64-linux-gnu-gcc -std=c99 -Wall -Wextra -Wpedantic -Werror tests/package/consumer/consumer.c "${pc[@]}" \
            -o "$WORK/consumer_pc" 2>"$WORK/consumer-pc.log"; then
        consumers+=("$WORK/consumer_pc")
    else
        cat "$WORK/consumer-pc.log"
        fail "consumer-pkg-config"
    fi
    ok=0
    for c in "${consumers[@]}"; do
        if out=$(MOLTERA7_COM1=$pty "${QEMU[@]}" -E LD_LIBRARY_PATH="$root/usr/lib/$ma:$SYSROOT_LIB" "$c" 1,9600,n,8,1 2>&1) &&
            grep -qx 'Init_com("1,9600,n,8,1") = 1' <<<"$out"; then
            ok=$((ok + 1))
        else
            echo "$c: $out"
            fail "consumer-run ($(basename "$c"))"
        fi
    done
    if [ "$ok" -eq 3 ]; then
        pass "hosts built against the installed arm64 tree (find_package, pkg-config): Init_com = 1"
    fi
fi

# The arm64 Debian packages, cross built with dpkg-buildpackage from a copy
# of the tree (it writes its packages beside the source folder).
if [ -d debian ]; then
    echo "==> arm64 Debian packages"
    # dpkg-shlibdeps takes the packages' Depends from the arm64 C and C++
    # run-times as an arm64 system has them (multiarch, /usr/lib/$ma): the
    # cross compiler's own copies would name the -cross packages instead.
    need_arch arm64  # the package lists are updated to include it
    need_pkgs dpkg-dev debhelper libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 libpcsclite-dev:arm64
    D=$PWD/build/arm64-deb
    rm -rf "$D"
    mkdir -p "$D/src"
    tar --exclude=./build --exclude=./.git -cf - . | tar -C "$D/src" -xf -
    began=$SECONDS
    if (cd "$D/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(build_jobs)" DEB_BUILD_PROFILES=nocheck \
            dpkg-buildpackage -a arm64 -b -us -uc) >"$D/build.log" 2>&1; then
        pass "dpkg-buildpackage -a arm64 ($((SECONDS - began)) s): $(cd "$D" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"
        # Each package on its own, then all of them in one root.
        root=$D/root
        for deb in "$D"/*.deb; do
            name=$(basename "$deb")
            arch=$(dpkg-deb -f "$deb" Architecture)
            [ "$arch" = arm64 ] || fail "package-architecture ($name: $arch)"
            depends=$(dpkg-deb -f "$deb" Depends)
            if grep -q -- '-cross' <<<"$depends"; then
                fail "package-depends ($name depends on the cross toolchain: $depends)"
            fi
            rm -rf "$D/x" && dpkg-deb -x "$deb" "$D/x"
            [[ $name == *-dbgsym_* ]] || dpkg-deb -x "$deb" "$root"
            # Every ELF file in an arm64 package is an AArch64 one.
            while IFS= read -r -d '' f; do
                if m=$(aarch64-linux-gnu-readelf -h "$f" 2>/dev/null | sed -n 's/^ *Machine: *//p') && [ -n "$m" ]; then
                    [ "$m" = AArch64 ] || fail "package-elf ($name: ${f#"$D"/x} is $m)"
                fi
            done < <(find "$D/x" -type f -print0)
            for so in "$D"/x/usr/lib/$ma/libmoltera7.so.*.*; do
                [ -f "$so" ] || continue
                soname=$(aarch64-linux-gnu-readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
                if [ "$soname" = libmoltera7.so.0 ]; then
                    pass "$name ($arch, Depends: $depends): /usr/lib/$ma/$(basename "$so"), SONAME $soname"
                else
                    fail "package-soname ($name: '$soname')"
                fi
            done
            echo "    $name ($arch): $(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | tr '\n' ' ')"
        done
        missing=()
        for f in bin/moltera7 bin/moltera7-sim include/moltera7.h include/moltera7_version.h \
                 "lib/$ma/libmoltera7.so" "lib/$ma/libmoltera7.so.0" "lib/$ma/pkgconfig/moltera7.pc" \
                 "lib/$ma/cmake/moltera7/moltera7Config.cmake" share/moltera7/scenarios/demo.json; do
            [ -e "$root/usr/$f" ] || missing+=("/usr/$f")
        done
        if [ ${#missing[@]} -eq 0 ]; then
            pass "the arm64 packages hold the library, its development files and the tools"
        else
            fail "package-files (missing: ${missing[*]})"
        fi
        # The packaged arm64 CLI on the native simulator's pty.
        if [ -n "$sim_pid" ] && [ -x "$root/usr/bin/moltera7" ]; then
            if out=$("${QEMU[@]}" -E LD_LIBRARY_PATH="$root/usr/lib/$ma:$SYSROOT_LIB" "$root/usr/bin/moltera7" --port "$pty" \
                    rd-ic 7 0 4 2>&1) && grep -q '4D 37 00 01' <<<"$out"; then
                pass "the packaged arm64 moltera7 reads the card on the native simulator's pty"
            else
                echo "$out"
                fail "packaged-cli"
            fi
        fi
    else
        tail -40 "$D/build.log"
        fail "dpkg-buildpackage-arm64"
    fi
else
    echo "    (no debian/ folder: no arm64 Debian packages to build)"
fi
stop_sim
finish
