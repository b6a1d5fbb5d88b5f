# stage: cores=10 limit=20m takes=50s
# Native Linux build and the unit and integration suites.
set -euo pipefail
. scripts/lib.sh
need_pkgs mandoc groff-base udev  # the manual pages are linted by a test; udevadm tests the example rule
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j "$(build_jobs)"
# Most of the suite waits on ptys and simulators: four tests a core.
ctest --test-dir build/linux --output-on-failure -j "$(test_jobs 4)"
