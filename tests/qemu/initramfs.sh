#!/usr/bin/env bash
# Builds the acceptance guest's initramfs: busybox, tests/qemu/init as /init, the kernel modules
# the drives need with their dependencies (resolved on the unpacked kernel tree), the guest test
# program with the shared libraries it loads, and the run's drive table.
#
#   initramfs.sh OUTPUT GUEST_PROGRAM EXPECT_FILE [ENV_FILE]
#
# OUTPUT is a gzip-compressed newc cpio archive.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

if [ $# -lt 3 ]; then
  echo "usage: $0 OUTPUT GUEST_PROGRAM EXPECT_FILE [ENV_FILE]" >&2
  exit 2
fi
output=$1
guest=$2
expect=$3
envfile=${4:-}

version=$(zq_kernel_version)
if [ -z "$version" ]; then
  echo "initramfs: no unpacked kernel in $ZQ_CACHE (run tests/qemu/prepare.sh)" >&2
  exit 1
fi
tree=$ZQ_CACHE/linux
busybox=$(command -v busybox)

stage=$(mktemp -d "${TMPDIR:-/tmp}/zq-initramfs.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,zq/modules}
cp "$busybox" "$stage/bin/busybox"
cp "$here/init" "$stage/init"
chmod 755 "$stage/init"

# Modules in load order, each once, dependencies before the modules that need them.
declare -A seen=()
for module in "${ZQ_MODULES[@]}"; do
  while read -r verb path _; do
    [ "$verb" = insmod ] || continue
    name=$(basename "$path" .ko)
    [ -n "${seen[$name]:-}" ] && continue
    seen[$name]=1
    cp "$path" "$stage/zq/modules/$name.ko"
    echo "$name" >>"$stage/zq/modules/order"
  done < <(modprobe -d "$tree" -S "$version" --show-depends "$module")
done

# The guest program and every shared library it loads, at the paths the loader looks for them.
# Without its debugging sections the program is less than half the size, and the guest boots
# faster for it; symbols stay for stack traces.
if command -v strip >/dev/null 2>&1; then
  strip --strip-debug -o "$stage/zq/guest" "$guest"
else
  cp "$guest" "$stage/zq/guest"
fi
chmod 755 "$stage/zq/guest"
if ldd "$guest" >/dev/null 2>&1; then
  ldd "$guest" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' |
    while read -r lib; do
      mkdir -p "$stage$(dirname "$lib")"
      cp -L "$lib" "$stage$lib"
    done
fi

cp "$expect" "$stage/zq/expect"
[ -n "$envfile" ] && cp "$envfile" "$stage/zq/env"

(cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 >"$output"
