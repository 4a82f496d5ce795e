#!/usr/bin/env bash
# Builds the acceptance guest's initramfs: busybox, tests/qemu/init as /init, the kernel modules
# the drives need with their dependencies (resolved on the unpacked kernel tree), the guest test
# program with the shared libraries it loads, and the run's drive table.
#
#   initramfs.sh OUTPUT GUEST_PROGRAM EXPECT_FILE [ENV_FILE [EXTRA_DIR]]
#
# OUTPUT is a gzip-compressed newc cpio archive. GUEST_PROGRAM may be a program or a script.
# Every file of EXTRA_DIR goes to /zq/extra, programs with their shared libraries.
# ZQ_GUEST_MODULES (blank-separated) replaces the kernel modules of common.sh.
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
extra=${5:-}
if [ -n "${ZQ_GUEST_MODULES:-}" ]; then
  read -r -a ZQ_MODULES <<<"$ZQ_GUEST_MODULES"
fi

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

# Copies a program or a script to TARGET inside the archive, with every shared library a
# program loads at the path the loader looks for it. Without its debugging sections a program is
# less than half the size, and the guest boots faster for it; symbols stay for stack traces.
add_program() {
  local source=$1 target=$2
  mkdir -p "$(dirname "$target")"
  if command -v strip >/dev/null 2>&1 && strip --strip-debug -o "$target" "$source" 2>/dev/null; then
    :
  else
    cp "$source" "$target"
  fi
  chmod 755 "$target"
  if ldd "$source" >/dev/null 2>&1; then
    ldd "$source" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' |
      while read -r lib; do
        mkdir -p "$stage$(dirname "$lib")"
        cp -L "$lib" "$stage$lib"
      done
  fi
}

add_program "$guest" "$stage/zq/guest"
if [ -n "$extra" ]; then
  mkdir -p "$stage/zq/extra"
  for file in "$extra"/*; do
    if [ -x "$file" ]; then
      add_program "$file" "$stage/zq/extra/$(basename "$file")"
    else
      cp "$file" "$stage/zq/extra/"
    fi
  done
fi

cp "$expect" "$stage/zq/expect"
[ -n "$envfile" ] && cp "$envfile" "$stage/zq/env"

(cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 >"$output"
