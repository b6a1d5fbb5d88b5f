# stage: needs=linux cores=2 limit=15m waits takes=100s
# The bindings for Python, C#, Java and Pascal: each built with Debian's own
# toolchain, its tests run through the real libmoltera7 against moltera7-sim
# on a pty, and its example run with the security code on standard input.
# Uses the library and simulator of build/linux (M7_BINDINGS_BUILD names
# another build), building them when they are missing. Prints each
# binding's time. Its tests mostly wait on the simulator's line: it runs
# beside the stages that compute.
set -euo pipefail
. scripts/lib.sh
need_pkgs python3-pytest python3-setuptools python3-wheel python3-pip \
    mono-mcs mono-runtime default-jdk-headless libjna-java fp-compiler fp-units-rtl

B=${M7_BINDINGS_BUILD:-build/linux}
O=$PWD/$B/bindings
SRC=$PWD/bindings
fail() { echo "45-bindings: $*" >&2; exit 1; }

[ -f "$B/CMakeCache.txt" ] || cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$B" -j "$(build_jobs)" --target moltera7 moltera7-sim >/dev/null
LIB_DIR=$PWD/$B/MOLTERA7
SIM=$PWD/$B/sim/moltera7-sim
SCENARIO=$PWD/sim/scenarios/demo.json
export MOLTERA7_EXPECTED_VERSION
MOLTERA7_EXPECTED_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$B/CMakeCache.txt")
rm -rf "$O"
mkdir -p "$O"

# One simulator with the demo scenario at a time; com1 and com2 map to it,
# com3 to a path that does not exist (the tests' port that cannot open).
sim_pid=""
sims=0
start_sim() {
    # A file of its own for each start: an earlier one's pty would be stale.
    sims=$((sims + 1))
    local out=$O/sim.$sims.out err=$O/sim.$sims.err
    : >"$out"  # there before the simulator opens it, for the reads below
    "$SIM" --scenario "$SCENARIO" --exit-after-idle 60000 >"$out" 2>"$err" &
    sim_pid=$!
    local pty
    pty=$(sim_pty "$out" "$err" "$sim_pid") || fail "no simulator to test against"
    export MOLTERA7_COM1=$pty MOLTERA7_COM2=$pty MOLTERA7_COM3=/nonexistent/moltera7-com3
}
stop_sim() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    sim_pid=""
}
trap stop_sim EXIT

# The example against a fresh simulator, its pty on the command line (the
# device a terminal object opens) and the demo card's code on standard
# input; it must end with status 0.
run_example() {
    start_sim
    echo 1234 | "$@" "$MOLTERA7_COM1" >"$O/example.out" 2>&1 || { cat "$O/example.out"; fail "example failed: $*"; }
    stop_sim
    sed 's/^/    /' "$O/example.out"
}

timed() {
    local name=$1
    shift
    local began
    began=$(date +%s.%N)
    "$@"
    echo "==> $name binding: $(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
}

python_binding() {
    echo "==> Python: pip install (offline, Debian's setuptools), pytest, example"
    local site=$O/python/site
    # Debian's interpreter, which sees Debian's python3-* packages.
    /usr/bin/python3 -m pip install -q --no-index --no-build-isolation --no-deps --disable-pip-version-check \
        --root-user-action=ignore --target "$site" "$SRC/python" >"$O/pip.log" 2>&1 ||
        { cat "$O/pip.log"; fail "pip install bindings/python failed"; }
    rm -rf "$SRC/python/build" "$SRC/python/moltera7.egg-info"  # what the build left in the tree
    # The installed copy, not the source: the tests run from the tree's root.
    PYTHONPATH=$site PYTHONDONTWRITEBYTECODE=1 MOLTERA7_LIBRARY=$LIB_DIR/libmoltera7.so.0 MOLTERA7_SIM=$SIM \
        /usr/bin/python3 -m pytest -p no:cacheprovider "$SRC/python/tests"
    # The example finds the library beside the installed package; run from
    # a copy, since Python looks beside a script first.
    cp "$LIB_DIR/libmoltera7.so.0" "$site/moltera7/"
    cp "$SRC/python/example.py" "$O/python/"
    PYTHONPATH=$site PYTHONDONTWRITEBYTECODE=1 run_example /usr/bin/python3 "$O/python/example.py"
}

dotnet_binding() {
    echo "==> C#: mcs, the test program and the example under mono"
    local d=$O/dotnet
    mkdir -p "$d"
    mcs -nologo -warnaserror -target:library -out:"$d/Moltera7.dll" "$SRC/dotnet/Moltera7.cs"
    cp "$SRC/dotnet/Moltera7.dll.config" "$d/"
    mcs -nologo -warnaserror -r:"$d/Moltera7.dll" -out:"$d/Tests.exe" "$SRC/dotnet/tests/Tests.cs"
    mcs -nologo -warnaserror -r:"$d/Moltera7.dll" -out:"$d/Example.exe" "$SRC/dotnet/Example.cs"
    start_sim
    LD_LIBRARY_PATH=$LIB_DIR mono "$d/Tests.exe"
    stop_sim
    LD_LIBRARY_PATH=$LIB_DIR run_example mono "$d/Example.exe"
}

java_binding() {
    echo "==> Java: javac against Debian's JNA, the test program and the example"
    local d=$O/java jna=/usr/share/java/jna.jar
    mkdir -p "$d/classes" "$d/programs"
    javac -Xlint:all,-options -Werror --release 8 -cp "$jna" -d "$d/classes" "$SRC"/java/src/moltera7/*.java
    jar cf "$d/moltera7.jar" -C "$d/classes" .
    javac -Xlint:all,-options,-try -Werror --release 8 -cp "$jna:$d/moltera7.jar" -d "$d/programs" \
        "$SRC/java/tests/TerminalTest.java" "$SRC/java/Example.java"
    local java=(java -Djna.library.path="$LIB_DIR" -cp "$jna:$d/moltera7.jar:$d/programs")
    start_sim
    "${java[@]}" TerminalTest
    stop_sim
    run_example "${java[@]}" Example
}

pascal_binding() {
    echo "==> Pascal: fpc, the test program and the example"
    local d=$O/pascal
    mkdir -p "$d"
    for program in tests/test_moltera7 example; do
        fpc -O2 -Sew -FU"$d" -Fu"$SRC/pascal" -Fl"$LIB_DIR" -o"$d/$(basename $program)" "$SRC/pascal/$program.pas" \
            >"$d/fpc.log" 2>&1 || { cat "$d/fpc.log"; fail "fpc $program.pas failed"; }
    done
    start_sim
    LD_LIBRARY_PATH=$LIB_DIR "$d/test_moltera7"
    stop_sim
    LD_LIBRARY_PATH=$LIB_DIR run_example "$d/example"
}

timed Python python_binding
timed C# dotnet_binding
timed Java java_binding
timed Pascal pascal_binding
echo "==> bindings stage passed"
