#!/usr/bin/env bash
# Records the runs of this folder again: for each case folder, the built program with the
# folder's package (a 65536-byte image of revision KM0M, written with --seed 7 as the end-to-end
# tests write it) runs with the terminal front-end, the folder's answers and ZEPHYR_TRACE, and
# its trace and transcript replace trace.txt and transcript.txt. A folder with a machine.json
# runs on that simulated machine; a folder with a drive.env runs as root in a QEMU guest, on
# the kernel's scsi_debug drive made as drive.env says (tests/qemu/scsi_debug_guest.sh; run
# tests/qemu/prepare.sh first).
#
#   record.sh BUILD_DIR [CASE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qemu=$(cd "$here/../../../qemu" && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [CASE...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  for file in "$here"/*/machine.json "$here"/*/drive.env; do
    [ -e "$file" ] && cases+=("$(basename "$(dirname "$file")")")
  done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zephyr-record.XXXXXX")
trap 'rm -rf "$work"' EXIT

# on_machine NAME: the run on the folder's simulated machine.
on_machine() {
  local data=$here/$1
  # A home folder of its own: the trace shows none of the recording user's.
  mkdir -p "$work/home"
  local status=0
  (cd "$work" && env -u DISPLAY -u ZEPHYR_MACHINE_STATE HOME="$work/home" ZEPHYR_UI=text \
    ZEPHYR_MACHINE="$data/machine.json" ZEPHYR_TRACE="$work/trace.txt" \
    ./extra/zephyr <"$data/answers" >"$work/transcript.txt" 2>"$work/stderr.txt") || status=$?
  # A failure report is a run like any other (status 1); only a run without a trace is not.
  echo "record: $1: program status $status"
  if [ ! -s "$work/trace.txt" ]; then
    cat "$work/stderr.txt" >&2
    exit 1
  fi
}

# in_guest NAME: the run in a QEMU guest on the drive of the folder's drive.env.
in_guest() {
  local data=$here/$1
  source "$qemu/common.sh"
  ZQ_NAME=record
  zq_check_qemu
  zq_check_kernel
  cp "$data/answers" "$data/drive.env" "$work/extra/"
  : >"$work/expect"  # the drive is made by the guest program, not waited for by init
  ZQ_GUEST_MODULES="sr_mod sg scsi_debug" "$qemu/initramfs.sh" "$work/initramfs.gz" \
    "$qemu/scsi_debug_guest.sh" "$work/expect" "" "$work/extra"
  : >"$work/serial.log"
  zq_qemu_command "${ZEPHYR_QEMU_TIMEOUT:-300}" 1024 "$work"
  local status=0
  "${ZQ_QEMU[@]}" </dev/null || status=$?
  zq_serial_text "$work" --quiet
  if zq_timed_out "$status" || ! grep -q '^zq: program status ' "$work/serial.txt"; then
    cat "$work/serial.txt"
    zq_fail "$1: the guest did not run the program to its end"
  fi
  grep -a '^zq: ui ' "$work/serial.txt" | sed 's/^zq: ui //' >"$work/transcript.txt"
  grep '^zq: trace ' "$work/serial.txt" | sed 's/^zq: trace //' >"$work/trace.txt"
  grep '^zq: \(drive\|program status\|err\) ' "$work/serial.txt" | sed "s/^zq: /record: $1: /"
}

for name in "${cases[@]}"; do
  data=$here/$name
  rm -rf "${work:?}"/*
  mkdir -p "$work/extra"
  (cd "$work" &&
    "$build/zephyr-pack" make-image --revision KM0M --size 65536 -o image.bin >/dev/null &&
    cp "$data/package.json" package.json &&
    "$build/zephyr-pack" write "$build/zephyr" package.json -o extra/zephyr --seed 7 >/dev/null)
  if [ -f "$data/drive.env" ]; then in_guest "$name"; else on_machine "$name"; fi
  cp "$work/trace.txt" "$data/trace.txt"
  cp "$work/transcript.txt" "$data/transcript.txt"
  echo "record: $name: $(wc -l <"$data/trace.txt") trace lines, ends with: $(tail -n 4 "$data/transcript.txt" | head -n 2 | tr '\n' ' ')"
done
