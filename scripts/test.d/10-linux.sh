# stage: cores=all limit=20m takes=45s
# Native Linux build and the unit and integration suites. Every stage but a
# few needs it, and the netfaults stage's four minutes of waiting start only
# after it: it takes every core, since nothing beside it is as urgent.
set -euo pipefail
. scripts/lib.sh
need_pkgs mandoc groff-base udev  # the manual pages are linted by a test; udevadm tests the example rule
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j "$(build_jobs)"
# Most of the suite waits on ptys and simulators: four tests a core.
ctest --test-dir build/linux --output-on-failure -j "$(test_jobs 4)"
