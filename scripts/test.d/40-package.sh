# stage: cores=4 limit=20m takes=100s
# Debian packages: builds them with debhelper (dpkg-buildpackage -b) from a
# copy of the source tree, checks what each holds, lints them, installs
# them, builds a C and a C++ host against them (find_package, pkg-config)
# and against the source tree (add_subdirectory), runs those hosts and the
# installed `moltera7 demo` against the installed simulator, and purges.
#
# As root the stage runs in a throwaway root (in_throwaway_root in
# scripts/lib.sh): the packages are installed there with dpkg -i and purged
# again, and the machine's own packages, a libmoltera7-0 among them, stay as
# they were; the stage checks that they did. Where no throwaway root can be
# made (not root, no overlay mounts), or with M7_PACKAGE_SCRATCH=1, they are
# unpacked into a scratch root under the build folder instead and the hosts
# find them there; the install checks are then left out.
set -euo pipefail
. scripts/lib.sh
. pcsc/tests/pcscd/private_pcscd.sh
# pcscd: moltera7-pcsc depends on it, and its installed driver is tried in
# a private one (pcsc/tests/pcscd/private_pcscd.sh) with pcsc_scan.
need_pkgs "${BASE_PKGS[@]}" debhelper dpkg-dev lintian binutils file pcscd pcsc-tools
# The bindings' packages: their build (debian/control's Build-Depends-Indep)
# and what their README lines use once installed.
need_pkgs dh-python python3-all python3-setuptools python3-venv default-jdk-headless libjna-java \
    mono-mcs mono-runtime fp-compiler fp-units-rtl

PACKAGES=(libmoltera7-0 libmoltera7-dev moltera7-tools moltera7-pcsc)
# The bindings' packages, for every architecture.
INDEP=(python3-moltera7 libmoltera7-java libmoltera7-cil)
if [ -z "${M7_PACKAGE_INSIDE:-}" ] && [ -z "${M7_PACKAGE_SCRATCH:-}" ]; then
    # The machine's record of these packages (and of the one they replace).
    ours() { dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" "${INDEP[@]}" moltera7 2>/dev/null || true; }
    # Another run's machine test installs a stand-in of ours for a while:
    # not while this stage compares.
    [ "$(id -u)" -ne 0 ] || packages_turn -s
    before=$(ours)
    rc=0
    in_throwaway_root "$PWD/build/deb/throwaway" env M7_PACKAGE_INSIDE=1 bash "$0" || rc=$?
    after=$(ours)
    if [ "$before" != "$after" ]; then
        echo "FAIL package: the machine's own packages changed: before [$before], after [$after]"
        rc=1
    elif [ "$rc" -eq 0 ]; then
        echo "PASS package: the machine's own packages as they were: ${after:-none of ours}"
    fi
    [ "$rc" -eq 75 ] || exit "$rc"
    if [ -n "${CI:-}" ]; then
        echo "FAIL package: no throwaway root here, so no install checks (CI runs them as root)"
        exit 1
    fi
    echo "==> no throwaway root here (not root, or no overlay mounts): a scratch root, without the install checks"
    M7_PACKAGE_SCRATCH=1
fi

B=build/deb
CONSUMER=tests/package/consumer
WORK=$B/consumer
SETTINGS="1,9600,n,8,1"

# A failed check is reported and counted; the stage goes on to the next one
# where it can, and fails at the end.
stage_checks package
# A failure later checks cannot run without.
fail() { echo "FAIL package: $*" >&2; exit 1; }

# The version lives in project(VERSION) alone; the Debian changelog names
# the same upstream version.
version=$(sed -n 's/^project(moltera7 VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project(moltera7 VERSION ...) in CMakeLists.txt"
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
dversion=$(dpkg-parsechangelog -S Version)
check "debian/changelog $dversion is of upstream version $version" [ "${dversion%-*}" = "$version" ]
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# From a copy: the tree stays clean, and the packages, which dpkg-buildpackage
# writes beside the source folder, land in $B rather than beside the clone.
# M7_PACKAGE_REUSE=1 checks the packages of the last run again, unbuilt.
src=$B/src/moltera7-$version
rm -rf "$B/root" "$WORK"
if [ -n "${M7_PACKAGE_REUSE:-}" ] && [ -f "$B/src/moltera7_${dversion}_$arch.changes" ]; then
    echo "==> the packages of the last run (M7_PACKAGE_REUSE)"
else
    echo "==> dpkg-buildpackage -b -us -uc"
    rm -rf "$B/src"
    mkdir -p "$src"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src"
    else
        tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C "$src"
    fi
    began=$SECONDS
    (cd "$src" && DEB_BUILD_OPTIONS="parallel=$(build_jobs) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc) \
        >"$B/build.log" 2>&1 || { tail -60 "$B/build.log"; fail "dpkg-buildpackage failed ($B/build.log)"; }
    pass "dpkg-buildpackage in $((SECONDS - began)) s"
    if [[ " ${DEB_BUILD_OPTIONS:-} " != *" nocheck "* ]]; then
        check "the build ran the unit suites, and they passed" \
            [ "$(grep -c '^\[  PASSED  \]' "$B/build.log")" -gt 0 -a "$(grep -c '^\[  FAILED  \]' "$B/build.log")" -eq 0 ]
    fi
fi

changes=$B/src/moltera7_${dversion}_$arch.changes
[ -f "$changes" ] || fail "no $changes"
declare -A deb
for p in "${PACKAGES[@]}"; do
    deb[$p]=$B/src/${p}_${dversion}_$arch.deb
    [ -f "${deb[$p]}" ] || fail "no ${deb[$p]}"
done
for p in "${INDEP[@]}"; do
    deb[$p]=$B/src/${p}_${dversion}_all.deb
    [ -f "${deb[$p]}" ] || fail "no ${deb[$p]}"
    check "$p: Package, Version $dversion, Architecture all" \
        [ "$(dpkg-deb -f "${deb[$p]}" Package) $(dpkg-deb -f "${deb[$p]}" Version) $(dpkg-deb -f "${deb[$p]}" Architecture)" = \
          "$p $dversion all" ]
    check "$p depends on libmoltera7-0 (>= $version)" grep -q "libmoltera7-0 (>= $version)" <<<"$(dpkg-deb -f "${deb[$p]}" Depends)"
done
check "libmoltera7-java depends on libjna-java" grep -q "libjna-java" <<<"$(dpkg-deb -f "${deb[libmoltera7-java]}" Depends)"
check "python3-moltera7 depends on python3" grep -q "python3" <<<"$(dpkg-deb -f "${deb[python3-moltera7]}" Depends)"

# Control fields.
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
# The driver's folder is not a multiarch one: Multi-Arch no, the default.
declare -A multiarch=([libmoltera7-0]=same [libmoltera7-dev]=same [moltera7-tools]=foreign [moltera7-pcsc]=no)
for p in "${PACKAGES[@]}"; do
    check "$p: Package, Version $dversion, Architecture $arch, Multi-Arch ${multiarch[$p]}" \
        [ "$(field "$p" Package) $(field "$p" Version) $(field "$p" Architecture) $(field "$p" Multi-Arch)" = \
          "$p $dversion $arch ${multiarch[$p]}" ]
    check "$p: the maintainer has an e-mail address" grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field "$p" Maintainer)"
done
check "libmoltera7-dev depends on exactly libmoltera7-0 (= $dversion)" \
    grep -q "libmoltera7-0 (= $dversion)" <<<"$(field libmoltera7-dev Depends)"
check "moltera7-tools depends on libmoltera7-0 (through the symbols file)" \
    grep -q "libmoltera7-0 (>= " <<<"$(field moltera7-tools Depends)"
check "moltera7-pcsc depends on pcscd and libmoltera7-0, and provides pcsc-ifd-handler" \
    grep -q "^pcscd, .*libmoltera7-0 (>= .*|pcsc-ifd-handler$" <<<"$(field moltera7-pcsc Depends)|$(field moltera7-pcsc Provides)"

# Contents: each file in the package it belongs to, and nowhere else.
declare -A listing
for p in "${PACKAGES[@]}"; do
    listing[$p]=$(dpkg-deb -c "${deb[$p]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|')
done
has() { grep -qx "$2" <<<"${listing[$1]}"; }
expect() { # expect PACKAGE PATH...: each PATH in PACKAGE and in no other
    local p=$1 f q missing=() elsewhere=()
    shift
    for f in "$@"; do
        has "$p" "$f" || missing+=("$f")
        for q in "${PACKAGES[@]}"; do
            if [ "$q" != "$p" ] && has "$q" "$f"; then elsewhere+=("$f in $q"); fi
        done
    done
    if [ ${#missing[@]} -eq 0 ] && [ ${#elsewhere[@]} -eq 0 ]; then
        pass "$p holds $*"
    else
        check_failed "$p: missing ${missing[*]:-nothing}; elsewhere ${elsewhere[*]:-nothing}"
    fi
}
L=/usr/lib/$ma
expect libmoltera7-0 "$L/libmoltera7.so.$major" "$L/libmoltera7.so.$version"
expect libmoltera7-dev /usr/include/moltera7.h /usr/include/moltera7_version.h "$L/libmoltera7.so" \
    "$L/pkgconfig/moltera7.pc" "$L/cmake/moltera7/moltera7Config.cmake" \
    "$L/cmake/moltera7/moltera7ConfigVersion.cmake" "$L/cmake/moltera7/moltera7Targets.cmake" \
    /usr/share/man/man3/moltera7.3.gz
expect moltera7-tools /usr/bin/moltera7 /usr/bin/moltera7-sim /usr/share/moltera7/scenarios/demo.json \
    /usr/share/moltera7/cmake/moltera7ToolsTargets.cmake \
    /usr/share/man/man1/moltera7.1.gz /usr/share/man/man1/moltera7-sim.1.gz \
    /usr/share/bash-completion/completions/moltera7 /usr/share/doc/moltera7-tools/examples/70-moltera7.rules
DRIVER=/usr/lib/pcsc/drivers/serial/libifdmoltera7.so
expect moltera7-pcsc "$DRIVER" /etc/reader.conf.d/moltera7
check "libmoltera7-0 holds the library and its documents only" \
    [ -z "$(grep -v -e "^$L/libmoltera7\.so\.$major" -e '^/usr/share/doc/libmoltera7-0/' <<<"${listing[libmoltera7-0]}")" ]
check "moltera7-pcsc holds the driver, its reader.conf and its documents only" \
    [ -z "$(grep -v -e "^$DRIVER$" -e '^/etc/reader.conf.d/moltera7$' -e '^/usr/share/doc/moltera7-pcsc/' <<<"${listing[moltera7-pcsc]}")" ]

# Unpacked once, for the checks of file contents.
X=$B/unpacked
rm -rf "$X"
mkdir -p "$X"
for p in "${PACKAGES[@]}" "${INDEP[@]}"; do
    dpkg-deb -x "${deb[$p]}" "$X/$p"
    dpkg-deb -e "${deb[$p]}" "$X/$p/DEBIAN"
done
# The licence text of LICENSE, as words: the DEP-5 file must grant the same.
licence_words() { sed -n '/^ *Permission is hereby granted/,$p' "$1" | awk '$0 != " ." {for (i = 1; i <= NF; i++) print $i}'; }
copyright_ok() { # copyright_ok FILE: DEP-5, Expat, the project's holder, the text of LICENSE
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$1" &&
        grep -qx 'Copyright: [0-9-]* MOLTERA7 developers' "$1" && grep -qx 'License: Expat' "$1" &&
        [ "$(licence_words "$1")" = "$(licence_words LICENSE)" ]
}
for p in "${PACKAGES[@]}" "${INDEP[@]}"; do
    d=$X/$p/usr/share/doc/$p
    check "$p: DEP-5 copyright, Expat (MIT) as in LICENSE, MOLTERA7 developers" copyright_ok "$d/copyright"
    check "$p: changelog.Debian.gz and the upstream changelog.gz" test -f "$d/changelog.Debian.gz" -a -f "$d/changelog.gz"
done
so=$X/libmoltera7-0$L/libmoltera7.so.$version
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
check "SONAME $soname is libmoltera7.so.$major" [ "$soname" = "libmoltera7.so.$major" ]
check "the runtime package libmoltera7-0 is named after the SONAME" [ "libmoltera7-${soname#libmoltera7.so.}" = libmoltera7-0 ]
wanted=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' MOLTERA7/moltera7.map | sort)
exported=$(nm -D --defined-only "$so" | awk '$2 == "T" {sub(/@.*/, "", $3); print $3}' | sort)
check "the library exports exactly what moltera7.map lists ($(wc -l <<<"$wanted"))" [ "$wanted" = "$exported" ]
check "the symbols file lists every export" \
    [ "$wanted" = "$(awk '/^ / {sub(/@.*/, "", $1); if ($1 != "MOLTERA7") print $1}' "$X/libmoltera7-0/DEBIAN/symbols" | sort)" ]
# The bindings' packages: the module, the jar and its link, the assembly
# and its dllmap.
contents() { dpkg-deb -c "${deb[$1]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | grep -v '^usr/share/doc/'; }
check "python3-moltera7 holds the module moltera7 in dist-packages" \
    [ "$(contents python3-moltera7 | grep -c '^usr/lib/python3/dist-packages/moltera7/\(__init__\|_library\)\.py$')" -eq 2 ]
check "python3-moltera7 is of version $version for Python too" \
    grep -q "^usr/lib/python3/dist-packages/moltera7-$version[.-]" <(contents python3-moltera7)
check "libmoltera7-java holds /usr/share/java/moltera7-$version.jar and its link moltera7.jar alone" \
    [ "$(contents libmoltera7-java | tr '\n' ' ')" = "usr/share/java/moltera7-$version.jar usr/share/java/moltera7.jar " ]
check "libmoltera7-cil holds Moltera7.dll and its Moltera7.dll.config in /usr/lib/cli/moltera7 alone" \
    [ "$(contents libmoltera7-cil | tr '\n' ' ')" = "usr/lib/cli/moltera7/Moltera7.dll usr/lib/cli/moltera7/Moltera7.dll.config " ]
check "moltera7-pcsc: /etc/reader.conf.d/moltera7 a conffile" grep -qx /etc/reader.conf.d/moltera7 "$X/moltera7-pcsc/DEBIAN/conffiles"
check "moltera7-pcsc: the reader.conf is commented out whole" \
    [ -z "$(grep -v -e '^#' -e '^$' "$X/moltera7-pcsc/etc/reader.conf.d/moltera7")" ]
check "moltera7-pcsc: the driver exports the IFDH functions alone" \
    [ "$(nm -D --defined-only "$X/moltera7-pcsc$DRIVER" | awk '{print $3}' | grep -cv '^IFDH')" -eq 0 ]
check "ldconfig by trigger" grep -qx "activate-noawait ldconfig" "$X/libmoltera7-0/DEBIAN/triggers"
check "no maintainer script calls ldconfig" not grep -qs ldconfig "$X"/*/DEBIAN/{preinst,postinst,prerm,postrm}

# Every ELF file: hardened (bind-now, relro, PIE, stack protector, fortify),
# stripped, and free of the build's folder.
elves=$(find "$X" -path '*/DEBIAN' -prune -o -type f -print | while read -r f; do
    file -b "$f" | grep -q '^ELF' && echo "$f"; done)
here=$PWD
for f in $elves; do
    name=${f#"$X"/}
    dyn=$(readelf -d "$f")
    check "$name: BIND_NOW" grep -q 'BIND_NOW\|FLAGS_1.*NOW' <<<"$dyn"
    check "$name: RELRO" grep -q GNU_RELRO <<<"$(readelf -lW "$f")"
    check "$name: position-independent" grep -q 'DYN (' <<<"$(readelf -h "$f")"
    imports=$(nm -D --undefined-only "$f")
    check "$name: stack protector" grep -q '__stack_chk_fail' <<<"$imports"
    check "$name: fortified calls" grep -Eq '__[a-z0-9_]+_chk' <<<"$imports"
    check "$name: stripped" grep -q ', stripped' <<<"$(file -b "$f")"
    check "$name: carries no build folder ($here)" not grep -qF "$here" <(strings -a "$f")
done

# The .changes names every .deb of the build (the dbgsym ones too), and
# lintian checks them together, as the archive would.
echo "==> lintian --pedantic on the .changes and each of its $(sed -n '/^Files:/,/^[^ ]/p' "$changes" | grep -c '\.deb$') packages"
rc=0
lintian --pedantic --display-info --display-experimental --fail-on none --color never --tag-display-limit 0 \
    "$changes" >"$B/lintian.log" 2>"$B/lintian.err" || rc=$?
grep -v '^running with root privileges' "$B/lintian.err" >&2 || true
check "lintian ran (exit $rc)" [ "$rc" -eq 0 ]
sed 's/^/    /' "$B/lintian.log"
tags() { grep -c "^$1:" "$B/lintian.log" || true; }
check "lintian: no error" [ "$(tags E)" -eq 0 ]
check "lintian: no warning" [ "$(tags W)" -eq 0 ]
echo "    lintian: $(tags E) errors, $(tags W) warnings, $(tags I) info, $(tags P) pedantic, $(tags X) experimental"

# What this stage started goes again, however it ends; what it installed
# goes with the throwaway root.
sim_pid=""
purge=""
cleanup() {
    pcscd_stop 5 >/dev/null 2>&1 || true
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

root=""
installed_any() { # any of the packages (or the single one they replace) present in any state but purged
    local p status
    for p in "${PACKAGES[@]}" "${INDEP[@]}" moltera7; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) || continue
        [ -n "$status" ] && [ "$status" != not-installed ] && return 0
    done
    return 1
}
if [ -z "${M7_PACKAGE_SCRATCH:-}" ]; then
    # dpkg's lock here is the throwaway root's: the machine's was waited
    # for when its database was copied.
    echo "==> dpkg -i in the throwaway root (purged again at the end)"
    purge=1
    dpkg -i "${deb[@]}" >"$B/dpkg.log" 2>&1 || { cat "$B/dpkg.log"; fail "dpkg -i failed"; }
    pass "dpkg -i ${PACKAGES[*]}"
    check "ldconfig ran by trigger: libmoltera7.so.$major in the cache" grep -q "libmoltera7.so.$major " <(ldconfig -p)
else
    root=$PWD/$B/root
    echo "==> dpkg -x into $root"
    for p in "${PACKAGES[@]}"; do dpkg -x "${deb[$p]}" "$root"; done
    export CMAKE_PREFIX_PATH=$root/usr
    export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/$ma/pkgconfig
    export LD_LIBRARY_PATH=$root/usr/lib/$ma${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi
lib=$root/usr/lib/$ma/libmoltera7.so.$major

# The CMake package's version check: while the major version is 0 only the
# same minor version is accepted.
echo "==> find_package(moltera7 <version>)"
mkdir -p "$WORK"
requests=("$major.$minor:accepted" "$major.$minor.0:accepted" "$major.$((minor + 1)):refused" "$((major + 1)).0:refused")
[ "$minor" -gt 0 ] && requests+=("$major.$((minor - 1)):refused")
list=""
for r in "${requests[@]}"; do list+="${list:+;}${r%%:*}"; done
cmake -S tests/package/version -B "$WORK/version" -DREQUESTS="$list" >"$WORK/version.log" 2>&1 ||
    { cat "$WORK/version.log"; fail "find_package with a version"; }
for r in "${requests[@]}"; do
    want=${r#*:}
    req=${r%%:*}
    got=$(sed -n "s/^-- request $req: \([a-z]*\).*/\1/p" "$WORK/version.log")
    check "find_package(moltera7 $req) against $version: $want" [ "$got" = "$want" ]
done

# The development files alone, without the tools: find_package must not
# need the tools' imported targets.
devroot=$PWD/$B/root-dev
rm -rf "$devroot"
dpkg -x "${deb[libmoltera7-0]}" "$devroot"
dpkg -x "${deb[libmoltera7-dev]}" "$devroot"
CMAKE_PREFIX_PATH=$devroot/usr cmake -S tests/package/version -B "$WORK/version-dev" -DREQUESTS="$major.$minor" \
    >"$WORK/version-dev.log" 2>&1 || true
check "find_package(moltera7) with libmoltera7-dev and without moltera7-tools" \
    grep -q "^-- request $major.$minor: accepted" "$WORK/version-dev.log"

# The host programs: from the installed files only, then from the source tree.
mkdir -p "$WORK"
echo "==> consumer with find_package"
cmake -S "$CONSUMER" -B "$WORK/cmake" -G Ninja -DEXPECTED_VERSION="$version" >"$WORK/cmake.log" 2>&1 ||
    { cat "$WORK/cmake.log"; fail "find_package(moltera7) failed"; }
check "find_package found the installed package" \
    grep -q "moltera7 $version from $root/usr/lib/$ma/cmake/moltera7" "$WORK/cmake.log"
cmake --build "$WORK/cmake" >"$WORK/cmake-build.log" 2>&1 || { cat "$WORK/cmake-build.log"; fail "find_package consumer build"; }
pass "find_package: consumer_c and consumer_cxx built"

echo "==> consumer with pkg-config"
check "pkg-config --modversion moltera7 is $version" [ "$(pkg-config --modversion moltera7)" = "$version" ]
read -r -a pc <<<"$(pkg-config --cflags --libs moltera7)"
mkdir -p "$WORK/pkg-config"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$CONSUMER/consumer.c" "${pc[@]}" -o "$WORK/pkg-config/consumer_c" &&
    c++ -std=c++11 -Wall -Wextra -Wpedantic -Werror "$CONSUMER/consumer.cpp" "${pc[@]}" -o "$WORK/pkg-config/consumer_cxx" ||
    fail "pkg-config consumer build"
pass "pkg-config: consumer_c and consumer_cxx built"

echo "==> consumer with add_subdirectory of the source tree"
S=$WORK/subdirectory
cmake -S "$CONSUMER" -B "$S" -G Ninja -DMOLTERA7_SOURCE_DIR="$here" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    >"$WORK/subdirectory.log" 2>&1 || { cat "$WORK/subdirectory.log"; fail "add_subdirectory configure"; }
cmake --build "$S" --target consumer_c consumer_cxx >"$WORK/subdirectory-build.log" 2>&1 ||
    { cat "$WORK/subdirectory-build.log"; fail "add_subdirectory consumer build (moltera7::moltera7)"; }
pass "add_subdirectory: consumer_c and consumer_cxx built against moltera7::moltera7"
targets=$(ninja -C "$S" -t targets all | sed 's/:.*//')
check "add_subdirectory: no tests, benchmarks or fuzzers in the host's build" \
    not grep -Eq '(^|/)(test_[a-z_]*|moltera7_bench|moltera7_micro|fuzz_[a-z_]*)$' <<<"$targets"
check "add_subdirectory: the host's build type is left alone" \
    grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$S/CMakeCache.txt"
commands=$(grep '"command"' "$S/compile_commands.json")
check "add_subdirectory: MOLTERA7 compiled without -Werror" \
    [ -z "$(grep 'Unit1_dll/serial_link\.cpp' <<<"$commands" | grep -E -- '-Werror( |")')" ]
check "add_subdirectory: the host's own -Werror still applies" \
    [ -n "$(grep 'consumer\.c"' <<<"$commands" | grep -E -- '-Werror( |")')" ]
# Nothing installed into the host's prefix unless asked, and a static link.
bash cmake/check-embedding.sh "$WORK/embedding" || check_failed "embedding (the lines above)"
D=$WORK/default
cmake -S . -B "$D" -G Ninja -DMOLTERA7_TESTS=OFF -DMOLTERA7_BENCH=OFF >"$WORK/default.log" 2>&1 ||
    { cat "$WORK/default.log"; fail "configure without a build type"; }
check "top level without a build type: RelWithDebInfo" grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$D/CMakeCache.txt"

# Each host loads the library it was built against, and announces the version.
installed_hosts=("$WORK"/cmake/consumer_c "$WORK"/cmake/consumer_cxx "$WORK"/pkg-config/consumer_c "$WORK"/pkg-config/consumer_cxx)
tree_hosts=("$S"/consumer_c "$S"/consumer_cxx)
# The hosts built in the tree find their library by RUNPATH, which a scratch
# root's LD_LIBRARY_PATH would override.
tree_env=(env -u LD_LIBRARY_PATH)
loads() { # loads HOST LIBRARY
    local loaded
    loaded=$("${run[@]}" ldd "$1" | awk -v so="libmoltera7.so.$major" '$1 == so {print $3}')
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$2")" ]
}
run=(env)
for c in "${installed_hosts[@]}"; do
    check "${c#"$WORK"/} loads $lib" loads "$c" "$lib"
done
run=("${tree_env[@]}")
for c in "${tree_hosts[@]}"; do
    check "${c#"$WORK"/} loads the library it built" loads "$c" "$S/moltera7/MOLTERA7/libmoltera7.so.$major"
done
for c in "${installed_hosts[@]}" "${tree_hosts[@]}"; do
    run=(env)
    [[ $c == "$S"/* ]] && run=("${tree_env[@]}")
    out=$("${run[@]}" "$c" 2>&1) || true
    check "${c#"$WORK"/} runs and announces moltera7 $version" [ "$(head -1 <<<"$out")" = "moltera7 $version" ]
done

echo "==> hosts against the installed simulator"
scenarios=$root/usr/share/moltera7/scenarios
# It names its pty on its first line; it leaves by itself should this stage
# be killed before its cleanup runs. The output file is made first, so
# sim_pty never reads one the background job has not opened yet.
: >"$WORK/sim.out"
"$root/usr/bin/moltera7-sim" --scenario "$scenarios/demo.json" --exit-after-idle 60000 >"$WORK/sim.out" 2>"$WORK/sim.err" &
sim_pid=$!
pty=$(sim_pty "$WORK/sim.out" "$WORK/sim.err" "$sim_pid") || fail "no simulator to test against"
for c in "${installed_hosts[@]}" "${tree_hosts[@]}"; do
    run=(env)
    [[ $c == "$S"/* ]] && run=("${tree_env[@]}")
    out=$(MOLTERA7_COM1=$pty "${run[@]}" "$c" "$SETTINGS" 2>&1) || true
    check "${c#"$WORK"/}: Init_com(\"$SETTINGS\") = 1 on the simulator" grep -qx "Init_com(\"$SETTINGS\") = 1" <<<"$out"
done
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

# The installed tool, simulator and demo scenario together: every export once.
echo "==> installed moltera7 demo"
if "$root/usr/bin/moltera7" demo >"$WORK/demo.out" 2>&1; then
    pass "moltera7 demo: $(tail -1 "$WORK/demo.out" | sed 's/^ *//')"
else
    sed 's/^/    /' "$WORK/demo.out"
    check_failed "moltera7 demo"
fi
check "moltera7 demo used the installed simulator and scenario" \
    grep -q "scenario $root/usr/.*share/moltera7/scenarios/demo.json" "$WORK/demo.out"

# Each binding's README lines as typed (Debian's own PATH, no pyenv), from
# a copy of bindings/ in a folder of their own, against the installed
# packages: a fresh simulator for each line that names "$pty", the demo
# card's code on standard input.
if [ -n "$purge" ]; then
    echo "==> the bindings' README lines against the installed packages"
    R=$WORK/readme
    rm -rf "$R"
    mkdir -p "$R"
    cp -r bindings "$R/"
    for lang in python java csharp pascal; do
        lines=$(sed -n "/^<!-- package stage runs: $lang -->\$/,/^\`\`\`\$/p" README.md | sed '1,2d;$d')
        [ -n "$lines" ] || { check_failed "README: no lines for $lang"; continue; }
        while IFS= read -r line; do
            pty=""
            if [[ $line == *'$pty'* ]]; then
                : >"$WORK/sim.out"
                moltera7-sim --scenario /usr/share/moltera7/scenarios/demo.json --exit-after-idle 60000 \
                    >"$WORK/sim.out" 2>"$WORK/sim.err" &
                sim_pid=$!
                pty=$(sim_pty "$WORK/sim.out" "$WORK/sim.err" "$sim_pid") || fail "no simulator for the README lines"
            fi
            if out=$(cd "$R" && env -i HOME="$R" PATH=/usr/local/bin:/usr/bin:/bin pty="$pty" \
                    bash -ec "$line" <<<1234 2>&1); then
                pass "README ($lang): $line"
            else
                sed 's/^/    /' <<<"$out"
                check_failed "README ($lang): $line"
            fi
            if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
            sim_pid=""
        done <<<"$lines"
    done
fi

# The installed driver in a private pcscd, with the installed reader.conf's
# first reader taken out of its comments and pointed at the installed
# simulator's six slots (iso7816.json). The private pcscd's own drivers
# folder holds the installed driver alone, at its installed path.
if [ -n "$purge" ]; then
    echo "==> the installed driver in a private pcscd"
    P=$PWD/$B/pcscd
    rm -rf "$P"
    mkdir -p "$P/pcscd/drivers/serial" "$P/locks"
    cp "$DRIVER" "$P/pcscd/drivers/serial/"
    : >"$WORK/sim.out"
    /usr/bin/moltera7-sim --scenario /usr/share/moltera7/scenarios/iso7816.json --link "$P/terminal" \
        --exit-after-idle 60000 >"$WORK/sim.out" 2>"$WORK/sim.err" &
    sim_pid=$!
    sim_pty "$WORK/sim.out" "$WORK/sim.err" "$sim_pid" >/dev/null || fail "no simulator for the driver"
    sed -n '/^#FRIENDLYNAME/,/^#LIBPATH/{s/^#//;s|^DEVICENAME .*|DEVICENAME "'"$P"'/terminal:9600,n,8,1"|;p}' \
        /etc/reader.conf.d/moltera7 | sed '/^LIBPATH/q' >"$P/reader.conf"
    if MOLTERA7_LOCK_DIR=$P/locks pcscd_start "$P/pcscd" "$P/reader.conf"; then
        scan=""
        for _ in $(seq 100); do
            scan=$(timeout 5 pcsc_scan -c -n 2>/dev/null || true)
            [ "$(grep -c 'Card inserted' <<<"$scan")" -eq 5 ] && break
            sleep 0.1
        done
        check "the installed driver in pcscd: MOLTERA7 00 00 to 00 05, five cards" \
            [ "$(grep -Ec '^ Reader [0-9]+: MOLTERA7 00 0[0-5]$' <<<"$scan") $(grep -c 'Card inserted' <<<"$scan")" = "6 5" ]
        pcscd_stop 15 || check_failed "pcscd did not stop"
    else
        check_failed "pcscd with the installed driver"
    fi
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
fi

if [ -n "$purge" ]; then
    echo "==> dpkg -P"
    purge=""
    dpkg -P "${PACKAGES[@]}" "${INDEP[@]}" >"$B/dpkg.log" 2>&1 || { cat "$B/dpkg.log"; fail "dpkg -P failed"; }
    check "dpkg -P: no package left" not installed_any
    check "dpkg -P: no file left" test ! -e /usr/include/moltera7.h -a ! -e "$lib" -a ! -e /usr/bin/moltera7 \
        -a ! -e "$DRIVER" -a ! -e /etc/reader.conf.d/moltera7
    check "dpkg -P: the loader cache forgot libmoltera7.so.$major" not grep -q "libmoltera7.so.$major " <(ldconfig -p)
fi

checks_end "moltera7 $version ($dversion)"
