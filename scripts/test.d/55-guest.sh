# The library on real Linux serial drivers, in a QEMU guest (TCG): the 8250
# UART and the FTDI USB-serial adapter, against moltera7-sim on the host.
# Downloads the Debian kernel once into build/guest/kernel (kept for reruns).
set -euo pipefail
. scripts/lib.sh
need_pkgs "${BASE_PKGS[@]}" qemu-system-x86 busybox-static cpio binutils python3
began=$SECONDS
build=build/guest/host
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOLTERA7_TESTS=OFF -DMOLTERA7_BENCH=OFF \
    -DMOLTERA7_GUEST=ON >/dev/null
cmake --build "$build" --target m7guest moltera7-sim -j "$(jobs)" >/dev/null
kernel=$(bash guest/kernel.sh)
bash guest/initramfs.sh build/guest/initrd.cpio "$kernel" "$build/guest/m7guest"
echo "guest: built and fetched in $((SECONDS - began)) s"
failed=0
# The UART: a main path per subsystem, the line settings against QEMU's trace
# of the UART model and the termios read back, and a line without carrier or CTS.
python3 guest/run.py --build "$build" --kernel "$kernel" --initrd build/guest/initrd.cpio \
    --run main,lines,held --log build/guest/uart.log || failed=1
# The USB adapter: a main path, unplugged inside four calls, plugged back.
python3 guest/run.py --build "$build" --kernel "$kernel" --initrd build/guest/initrd.cpio \
    --run usb --usb --log build/guest/usb.log || failed=1
if [ $failed -ne 0 ]; then
    echo "FAIL guest stage (consoles in build/guest/uart.log, build/guest/usb.log)"
    exit 1
fi
echo "PASS guest stage in $((SECONDS - began)) s"
