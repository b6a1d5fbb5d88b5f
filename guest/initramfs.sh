#!/usr/bin/env bash
# Builds the guest's initramfs: busybox, /init, the static test programs and
# the USB-serial modules of the downloaded kernel.
#   guest/initramfs.sh OUT.cpio KERNEL_DIR PROGRAM...
set -euo pipefail
out=$1 kernel=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules}
cp /bin/busybox "$root/bin/busybox"
cp "$here/init" "$root/init"
chmod 755 "$root/init"
for p in "$@"; do strip -o "$root/bin/$(basename "$p")" "$p"; done
cp "$kernel"/modules/*.ko "$root/lib/modules/"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
