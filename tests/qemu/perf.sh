#!/usr/bin/env bash
# The command path side by side: boots a small Linux guest under QEMU (software emulation) with
# one emulated optical drive, holding a disc, on each of IDE (PIIX), AHCI and virtio-scsi, and
# runs the perf guest (zephyr-qemu-perf) on them: the program's executor beside sg_turs of
# sg3-utils and a bare SG_IO loop, in alternating rounds. Prints the guest's report and writes
# the table of medians and ratios to WORK_DIR/table.md.
#
#   perf.sh [--smoke] PERF_GUEST [WORK_DIR]
#
# By default five rounds of 2000 TEST UNIT READY, 2000 INQUIRY and 200 READ BUFFER per drive
# (ZQ_PERF_ROUNDS, ZQ_PERF_TUR, ZQ_PERF_INQUIRY, ZQ_PERF_READ_BUFFER change them). --smoke runs
# one round of 50 commands per kind: it checks that every path runs and reports, its times mean
# nothing. Exit status: 0 every path ran on every drive, 1 failed, 77 skipped (QEMU, the guest
# kernel or sg_turs missing, or ZEPHYR_SKIP_QEMU=1). ZEPHYR_QEMU_TIMEOUT limits the boot
# (seconds; default 300 with --smoke, 3600 otherwise). The table's figures are timings of a
# shared machine: quote medians and ratios of a full run, never of a smoke run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
ZQ_NAME=perf

smoke=0
if [ "${1:-}" = --smoke ]; then
  smoke=1
  shift
fi
zq_usage 1 "[--smoke] PERF_GUEST [WORK_DIR]" "$@"
guest=$1
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/zq-perf.XXXXXX")}
if [ "$smoke" = 1 ]; then
  rounds=1 turs=50 inquiries=50 read_buffers=50
  limit=${ZEPHYR_QEMU_TIMEOUT:-300}
else
  rounds=${ZQ_PERF_ROUNDS:-5} turs=${ZQ_PERF_TUR:-2000}
  inquiries=${ZQ_PERF_INQUIRY:-2000} read_buffers=${ZQ_PERF_READ_BUFFER:-200}
  limit=${ZEPHYR_QEMU_TIMEOUT:-3600}
fi

zq_check_qemu
sg_turs=$(command -v sg_turs || true)
[ -n "$sg_turs" ] || zq_skip "sg_turs is not installed (package sg3-utils; tests/qemu/prepare.sh installs it)"
zq_check_kernel
zq_check_programs "guest program " "$guest"

mkdir -p "$work" "$work/extra"
rm -f "$work"/serial.log "$work"/serial.txt "$work"/expect "$work"/env "$work"/initramfs.gz \
  "$work"/disc.iso "$work"/table.md "$work"/extra/*

mkdir -p "$work/disc"
echo "measurement disc" >"$work/disc/readme.txt"
genisoimage -quiet -V ZEPHYR_PERF -o "$work/disc.iso" "$work/disc"

# One drive per kind of controller, each with a disc, so that TEST UNIT READY answers good.
qemu_args=(-device ich9-ahci,id=ahci -device virtio-scsi-pci,id=vscsi)
drives=(
  "ide-cd,bus=ide.1,unit=0|ata_piix|0"
  "ide-cd,bus=ahci.0|ahci|0"
  "scsi-cd,bus=vscsi.0,channel=0,scsi-id=1,lun=0|virtio_scsi|1"
)
n=0
for entry in "${drives[@]}"; do
  IFS='|' read -r device driver target <<<"$entry"
  qemu_args+=(-drive "if=none,id=cd$n,media=cdrom,format=raw,readonly=on,file=$work/disc.iso"
    -device "$device,drive=cd$n")
  # The drive table's format (init counts its lines); the perf guest finds the drives itself.
  echo "cd$n|$driver|$target|0|disc|||" >>"$work/expect"
  n=$((n + 1))
done

cat >"$work/env" <<EOF
export ZQ_PERF_ROUNDS=$rounds ZQ_PERF_TUR=$turs ZQ_PERF_INQUIRY=$inquiries
export ZQ_PERF_READ_BUFFER=$read_buffers ZQ_PERF_SG_TURS=/zq/extra/sg_turs
export ZQ_PERF_LAYERS=${ZQ_PERF_LAYERS:-0}
EOF
# sg_turs goes in as Debian built it, with the shared libraries it loads.
cp "$sg_turs" "$work/extra/sg_turs"
ZQ_GUEST_MODULES="ata_piix ahci virtio_pci virtio_scsi sr_mod" \
  "$here/initramfs.sh" "$work/initramfs.gz" "$guest" "$work/expect" "$work/env" "$work/extra"

echo "perf: booting kernel $ZQ_VERSION with $n optical drives, $rounds round(s) of $turs/$inquiries/$read_buffers commands (limit ${limit}s)"
echo "perf: host load before the boot: $(cut -d' ' -f1-3 /proc/loadavg)"
started=$(date +%s)
zq_qemu_command "$limit" 512 "$work"
set +e
"${ZQ_QEMU[@]}" "${qemu_args[@]}" </dev/null
qemu_status=$?
set -e
elapsed=$(($(date +%s) - started))

zq_serial_text "$work"
zq_qemu_ended "$qemu_status" "$elapsed"
echo "perf: host load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
zq_check_powered_off "$qemu_status" "$limit"
{
  sed -n 's/^zq: \(|.*\)$/\1/p' "$work/serial.txt"
  echo
  sed -n 's/^zq: \(own cost .*\)$/\1\n/p' "$work/serial.txt"
} >"$work/table.md"
zq_check_exit_line "$work" "the perf guest"
if [ "$(grep -c '^| [^-]' "$work/table.md" || true)" -lt 2 ]; then
  zq_fail "the guest printed no table"
fi
echo "perf: table in $work/table.md"
zq_passed
