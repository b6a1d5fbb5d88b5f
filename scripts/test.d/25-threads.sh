# stage: cores=3 limit=20m takes=40s
# The two-thread host test (tests/threads) under ThreadSanitizer: the
# library, the simulator and the test built with -fsanitize=thread (the tsan
# preset, build/tsan), then run against the simulator on ptys. The preset
# runs the tests with TSAN_OPTIONS=halt_on_error=1, so any report ends the
# program that made it with status 66 and fails the stage. The plain build
# runs the same suite in stage 10.
set -euo pipefail
. scripts/lib.sh
need_pkgs libtsan2

echo "==> two-thread host test under ThreadSanitizer (build/tsan)"
cmake --preset tsan >/dev/null
# The preset builds the two-thread test and the terminal-object suites (one
# of them 8 terminals with 2 threads each), all of the label it runs.
cmake --build --preset tsan -j "$(build_jobs)"
# Their threads mostly wait on the simulators' lines.
ctest --preset tsan -j "$(test_jobs 3)"
echo "==> thread stage passed"
