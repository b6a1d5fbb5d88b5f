#!/usr/bin/env bash
# Fetches the Debian kernel the guest boots, once: the linux-image package
# that linux-image-amd64 depends on, downloaded (not installed) and unpacked
# into build/guest/kernel. QEMU boots the unpacked ELF directly (its PVH
# entry), which saves the decompression of the bzImage on every boot.
# Prints the kernel directory.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
out=build/guest/kernel
if [ -s "$out/vmlinux" ] && [ -s "$out/modules/ftdi_sio.ko" ]; then
    echo "$out"
    exit 0
fi
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)
if [ -z "$pkg" ]; then
    waiting_for_lock apt-get -o DPkg::Lock::Timeout=900 update -q >/dev/null
    pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)
fi
[ -n "$pkg" ] || { echo "no linux-image package named by linux-image-amd64" >&2; exit 1; }
rm -rf "$out" && mkdir -p "$out/modules"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download -q "$pkg" >/dev/null 2>&1) || {
    waiting_for_lock apt-get -o DPkg::Lock::Timeout=900 update -q >/dev/null
    (cd "$tmp" && apt-get download -q "$pkg" >/dev/null)
}
# Only the kernel and the modules the guest loads: the package holds every
# module there is (some 400 MB unpacked).
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
members=('./boot/vmlinuz-*')
for m in "${modules[@]}"; do members+=("*/$m.ko"); done
mkdir -p "$tmp/root"
dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp/root" --wildcards "${members[@]}"
bz=$(ls "$tmp"/root/boot/vmlinuz-*)
# The bzImage holds the ELF as one xz stream behind its setup code.
python3 - "$bz" "$out/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"\xfd7zXZ\x00")
if at < 0:
    sys.exit("no xz stream in " + sys.argv[1])
d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
elf = d.decompress(data[at:])
if elf[:4] != b"\x7fELF":
    sys.exit("the xz stream is no ELF")
open(sys.argv[2], "wb").write(elf)
PY
# The USB-serial stack, in load order: the kernel has none of it built in.
for m in "${modules[@]}"; do
    f=$(find "$tmp/root/lib/modules" -name "$m.ko" | head -1)
    [ -n "$f" ] || { echo "module $m not in $pkg" >&2; exit 1; }
    cp "$f" "$out/modules/"
done
echo "$pkg" >"$out/package"
echo "$out"
