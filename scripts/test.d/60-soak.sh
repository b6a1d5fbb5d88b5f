# stage: needs=linux cores=2 limit=10m waits takes=70s
# A one-minute soak: two hosts, each against a simulator of its own, calling
# every export with every result and byte checked, their descriptors and
# resident memory sampled (scripts/soak), and beside them one process with
# 8 terminal objects on 8 threads, each on a simulator of its own. Builds on
# build/linux from stage 10. Longer runs: scripts/soak N MINUTES [T].
# Its minute is fixed and its checks count descriptors and memory, not
# time: it runs beside the other stages, and of its cores it uses about a
# quarter (mostly the kernel's pty work).
set -euo pipefail
. scripts/lib.sh
./scripts/soak "${M7_SOAK_HOSTS:-2}" "${M7_SOAK_MINUTES:-1}" "${M7_SOAK_TERMINALS:-8}"
