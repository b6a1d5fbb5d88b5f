# stage: needs=linux cores=2 limit=15m alone takes=30s
# The library on real Linux serial drivers, in a QEMU guest (TCG): the 8250
# UART and the FTDI USB-serial adapter, against moltera7-sim on the host.
# Downloads the Debian kernel once into build/guest/kernel (kept for reruns).
set -euo pipefail
. scripts/lib.sh
need_pkgs "${BASE_PKGS[@]}" qemu-system-x86 busybox-static cpio binutils python3
began=$SECONDS
build=build/guest/host
mkdir -p build/guest
# The kernel downloads while the programs build.
bash guest/kernel.sh >build/guest/kernel.out 2>&1 &
fetch=$!
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLTERA7_TESTS=OFF -DMOLTERA7_BENCH=OFF \
    -DMOLTERA7_GUEST=ON >/dev/null
cmake --build "$build" --target m7guest -j "$(build_jobs)" >/dev/null
# The simulator of the native build when there is one (the Linux stage made
# it just before), else one of this build's own.
sim_build=$build
if [ -f build/linux/build.ninja ]; then
    sim_build=build/linux
fi
cmake --build "$sim_build" --target moltera7-sim -j "$(build_jobs)" >/dev/null
if ! wait $fetch; then
    cat build/guest/kernel.out
    echo "FAIL guest: the kernel was not fetched"
    exit 1
fi
kernel=$(tail -1 build/guest/kernel.out)
bash guest/initramfs.sh build/guest/initrd.cpio "$kernel" "$build/guest/m7guest"
echo "PASS guest: built and fetched in $((SECONDS - began)) s"
# Two guests side by side, one core each. The UART: a main path per
# subsystem, the line settings against QEMU's trace of the UART model and the
# termios read back, and a line without carrier or CTS. The USB adapter: a
# main path, unplugged inside four calls, plugged back.
run() {
    python3 guest/run.py --build "$sim_build" --kernel "$kernel" --initrd build/guest/initrd.cpio --log "build/guest/$1.log" \
        "${@:2}" >"build/guest/$1.out" 2>&1
}
run uart --run main,lines,held &
uart=$!
run usb --run usb --usb &
usb=$!
failed=0
wait $uart || failed=1
cat build/guest/uart.out
wait $usb || failed=1
cat build/guest/usb.out
if [ $failed -ne 0 ]; then
    echo "FAIL guest: see the consoles in build/guest/uart.log, build/guest/usb.log"
    exit 1
fi
echo "PASS guest: all checks in $((SECONDS - began)) s"
