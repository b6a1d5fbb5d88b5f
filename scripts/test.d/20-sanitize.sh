# stage: needs=linux cores=6 limit=30m takes=80s
# The whole suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), then the pty integration tests of
# the plain build (build/linux, from stage 10) under valgrind memcheck: the
# library loaded into a host against the simulator on a pty, and the POSIX
# provider on pty pairs. Any sanitizer report or memcheck error fails.
set -euo pipefail
. scripts/lib.sh
need_pkgs valgrind

echo "==> unit and integration suites under ASan and UBSan (build/asan)"
# The asan preset: MOLTERA7_SANITIZE=ON, and GCC's maybe-uninitialized
# analysis (which misfires on the instrumented std::regex and std::function)
# a warning rather than an error.
cmake --preset asan >/dev/null
cmake --build build/asan -j "$(build_jobs)"
# Leaks count; a sanitizer report stops the program that made it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Instrumented, the suite still mostly waits on ptys and simulators.
ctest --test-dir build/asan --output-on-failure -j "$(test_jobs 4)"
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "==> pty integration tests under valgrind memcheck (build/linux)"
[ -d build/linux ] || { echo "20-sanitize: build/linux is missing (stage 10 builds it)" >&2; exit 1; }
cmake --build build/linux -j "$(build_jobs)" >/dev/null
memcheck() {
    local log
    log=$(mktemp)
    if valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect -q "$@" >"$log" 2>&1; then
        echo "    clean: ${*##*/}"
        rm -f "$log"
    else
        cat "$log"
        rm -f "$log"
        echo "20-sanitize: memcheck failed: $*" >&2
        return 1
    fi
}
# The library as a host loads it, against the simulator on a pty.
if [ -x build/linux/tools/tests/test_host ]; then
    memcheck build/linux/tools/tests/test_host
fi
memcheck build/linux/tests/host/host_dlopen build/linux/MOLTERA7/libmoltera7.so
# The provider on pty pairs. The cases that measure how long a read took
# hold only at full speed; they run in stage 10.
memcheck build/linux/tests/test_posix_serial --gtest_filter=-Pty/ReadTimeouts.*
echo "==> sanitizer stage passed"
