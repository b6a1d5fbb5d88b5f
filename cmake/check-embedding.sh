#!/bin/bash
# A host that adds MOLTERA7 with add_subdirectory (tests/package/consumer,
# configured on its own): its `cmake --install` puts nothing of MOLTERA7 in
# its prefix unless it sets MOLTERA7_INSTALL; with BUILD_SHARED_LIBS off its
# programs carry the library inside them, load step included, and need no
# libmoltera7.so; and a static library with MOLTERA7_INSTALL is refused.
#   check-embedding.sh WORK_DIR
# Prints a PASS or FAIL line for each check; exits 1 when a check failed.
set -u
work=$(realpath -m "$1")
cd "$(dirname "$0")/.."
here=$PWD
consumer=tests/package/consumer
rm -rf "$work"
mkdir -p "$work"
failures=0
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "PASS embedding: $what"; else echo "FAIL embedding: $what" >&2; failures=$((failures + 1)); fi
}
not() { ! "$@"; }
# configure_and_build NAME CMAKE_ARGS...: the consumer in $work/NAME, log in $work/NAME.log.
configure_and_build() {
    local name=$1
    shift
    cmake -S "$consumer" -B "$work/$name" -G Ninja -DMOLTERA7_SOURCE_DIR="$here" "$@" >"$work/$name.log" 2>&1 &&
        cmake --build "$work/$name" --target consumer_c consumer_cxx >>"$work/$name.log" 2>&1 ||
        { cat "$work/$name.log"; return 1; }
}
installs_nothing() { # installs_nothing BUILD: `cmake --install` of it leaves its prefix empty
    cmake --install "$1" --prefix "$1-prefix" >"$1-install.log" 2>&1 &&
        [ -z "$(find "$1-prefix" -mindepth 1 2>/dev/null)" ] || { cat "$1-install.log"; find "$1-prefix" -type f; return 1; }
}
needs_libmoltera7() { readelf -d "$1" | grep -q 'NEEDED.*libmoltera7\.so'; }

# The host's defaults: the shared library, nothing installed.
if check "configured and built with the host's defaults" configure_and_build shared; then
    check "the library is shared" test -e "$work/shared/moltera7/MOLTERA7/libmoltera7.so.0"
    check "cmake --install puts nothing of MOLTERA7 in the host's prefix" installs_nothing "$work/shared"
    check "MOLTERA7_INSTALL=ON installs the header, the .pc and the CMake package" \
        bash -c 'cmake -S "$1" -B "$2" -DMOLTERA7_INSTALL=ON >/dev/null && cmake --install "$2" --prefix "$2-on" >/dev/null &&
                 test -f "$2-on/include/moltera7.h" &&
                 ls "$2-on"/lib*/pkgconfig/moltera7.pc "$2-on"/lib*/cmake/moltera7/moltera7Config.cmake >/dev/null' \
        _ "$consumer" "$work/shared"
fi

# BUILD_SHARED_LIBS off: the archive, linked into each host program.
if check "configured and built with BUILD_SHARED_LIBS=OFF" configure_and_build static -DBUILD_SHARED_LIBS=OFF; then
    check "the library is an archive, no shared object" \
        bash -c 'test -f "$1/libmoltera7.a" && ! ls "$1"/libmoltera7.so* 2>/dev/null' _ "$work/static/moltera7/MOLTERA7"
    for c in consumer_c consumer_cxx; do
        check "$c needs no libmoltera7.so" not needs_libmoltera7 "$work/static/$c"
        out=$(env -u LD_LIBRARY_PATH "$work/static/$c" 2>&1)
        check "$c runs: $(head -1 <<<"$out")" grep -qx 'close_com: linked' <<<"$out"
        # The load step reads MOLTERA7_TRACE, and says so of a value it refuses.
        check "$c runs the load step" grep -q '^moltera7: no trace: yes: ' <<<"$(MOLTERA7_TRACE=yes "$work/static/$c" 2>&1)"
    done
    check "cmake --install puts nothing of MOLTERA7 in the host's prefix" installs_nothing "$work/static"
fi
check "BUILD_SHARED_LIBS=OFF with MOLTERA7_INSTALL=ON is refused at configure time" \
    bash -c '! cmake -S "$1" -B "$2" -DMOLTERA7_SOURCE_DIR="$3" -DBUILD_SHARED_LIBS=OFF -DMOLTERA7_INSTALL=ON >"$2.log" 2>&1 &&
             grep -q "MOLTERA7_INSTALL installs the shared library" "$2.log"' _ "$consumer" "$work/refused" "$here"
[ "$failures" -eq 0 ]
