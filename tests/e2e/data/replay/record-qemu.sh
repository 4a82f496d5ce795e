#!/usr/bin/env bash
# Records the runs of this folder that come from a QEMU guest: for each case folder with a
# drive.env, the built program with the folder's package (written as record.sh writes it) runs
# as root in a guest on the kernel's scsi_debug drive made as drive.env says
# (tests/qemu/scsi_debug_guest.sh), with the folder's answers and ZEPHYR_TRACE; the guest's
# trace and transcript replace trace.txt and transcript.txt. Needs tests/qemu/prepare.sh first.
#
#   record-qemu.sh BUILD_DIR [CASE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qemu=$(cd "$here/../../../qemu" && pwd)
source "$qemu/common.sh"
ZQ_NAME=record-qemu
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [CASE...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  for env in "$here"/*/drive.env; do cases+=("$(basename "$(dirname "$env")")"); done
fi
zq_check_qemu
zq_check_kernel
limit=${ZEPHYR_QEMU_TIMEOUT:-300}

work=$(mktemp -d "${TMPDIR:-/tmp}/zephyr-record-qemu.XXXXXX")
trap 'rm -rf "$work"' EXIT
for name in "${cases[@]}"; do
  data=$here/$name
  rm -rf "${work:?}"/*
  mkdir -p "$work/extra"
  (cd "$work" &&
    "$build/zephyr-pack" make-image --revision KM0M --size 65536 -o image.bin >/dev/null &&
    cp "$data/package.json" package.json &&
    "$build/zephyr-pack" write "$build/zephyr" package.json -o extra/zephyr --seed 7 >/dev/null)
  cp "$data/answers" "$data/drive.env" "$work/extra/"
  : >"$work/expect"  # the drive is made by the guest program, not waited for by init
  ZQ_GUEST_MODULES="sr_mod sg scsi_debug" "$qemu/initramfs.sh" "$work/initramfs.gz" \
    "$qemu/scsi_debug_guest.sh" "$work/expect" "" "$work/extra"
  : >"$work/serial.log"
  zq_qemu_command "$limit" 1024 "$work"
  set +e
  "${ZQ_QEMU[@]}" </dev/null
  qemu_status=$?
  set -e
  zq_serial_text "$work" --quiet
  if zq_timed_out "$qemu_status" || ! grep -q '^zq: program status ' "$work/serial.txt"; then
    cat "$work/serial.txt"
    zq_fail "$name: the guest did not run the program to its end"
  fi
  grep -a '^zq: ui ' "$work/serial.txt" | sed 's/^zq: ui //' >"$data/transcript.txt"
  grep '^zq: trace ' "$work/serial.txt" | sed 's/^zq: trace //' >"$data/trace.txt"
  echo "record-qemu: $name: $(grep '^zq: drive ' "$work/serial.txt")"
  echo "record-qemu: $name: $(grep '^zq: program status ' "$work/serial.txt"), $(wc -l <"$data/trace.txt") trace lines"
  grep '^zq: err ' "$work/serial.txt" || true
done
