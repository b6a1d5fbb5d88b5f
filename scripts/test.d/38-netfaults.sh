# stage: needs=linux cores=1 limit=10m waits takes=4m
# Faults on a real network: the shared library in a network namespace of
# its own, ser2net and moltera7-sim in another, a wire between them where
# nftables cuts the network and loses frames and vde_switch with wirefilter
# delay them (tests/netns/faults.sh). Every namespace, device and rule is
# made inside namespaces the stage made and goes with them at the end; the
# machine's own namespace is never touched. Prints the fault table and the
# delay table (docs/reliability.md, docs/performance.md). M7_NETNS_BUILD
# names another build folder than build/linux. Its runs one after another
# mostly wait out partitions, losses and delays (a few seconds of CPU in
# four minutes): it runs beside the stages that compute.
set -euo pipefail
. scripts/lib.sh

. scripts/ser2net.sh
need_ser2net
need_pkgs nftables vde-switch vde-wirefilter iproute2

# The linux stage built everything; configured here only when this stage
# runs without it.
B=${M7_NETNS_BUILD:-build/linux}
[ -f "$B/build.ninja" ] || cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$B" -j "$(build_jobs)" --target netns_host moltera7-sim >/dev/null

if [ "$(id -u)" -eq 0 ]; then
    exec tests/netns/faults.sh "$B"
elif sudo -n true 2>/dev/null; then
    exec sudo -n --preserve-env=MOLTERA7_LOCK_DIR,M7_NETNS_OUT,M7_NETNS_KICK tests/netns/faults.sh "$B"
fi
echo "FAIL netfaults: network namespaces need root (or sudo without a password)"
exit 1
