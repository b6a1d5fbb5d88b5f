# stage: needs=linux cores=2 limit=10m alone
# A one-minute soak: two hosts, each against a simulator of its own, calling
# every export with every result and byte checked, their descriptors and
# resident memory sampled (scripts/soak). Builds on build/linux from stage
# 10. Longer runs: scripts/soak N MINUTES.
set -euo pipefail
. scripts/lib.sh
./scripts/soak "${M7_SOAK_HOSTS:-2}" "${M7_SOAK_MINUTES:-1}"
