# stage: needs=network,package cores=2 limit=15m takes=80s
# The machine as it was found: a ser2net this run did not start still runs
# after the network stage, and an installed libmoltera7-0 is still there,
# at its version, after the package stage (scripts/tests/machine.sh).
set -euo pipefail
scripts/tests/machine.sh
