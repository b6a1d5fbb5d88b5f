# stage: cores=1 limit=5m takes=15s
# The test command itself, on stage folders of its own: what it says when a
# stage fails, time limits, the order that needs, cores and alone allow,
# logs kept apart, declarations refused (scripts/tests/driver.sh).
set -euo pipefail
scripts/tests/driver.sh
