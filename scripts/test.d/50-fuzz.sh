# stage: cores=4 limit=15m takes=45s
# A short pass of every fuzz target (clang, libFuzzer, ASan and UBSan), so
# that a change which lets the terminal's bytes crash, hang, overrun or
# break an invariant shows at once. Longer runs: scripts/fuzz SECONDS.
set -euo pipefail
. scripts/lib.sh
need_pkgs clang libclang-rt-14-dev
./scripts/fuzz "${M7_FUZZ_SECONDS:-12}"
