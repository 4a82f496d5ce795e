#!/usr/bin/env bash
# Boots a small Linux guest under QEMU (software emulation) with several emulated optical drives
# on four kinds of controller, runs the guest test program against them and reports its result.
#
#   run.sh GUEST_PROGRAM [WORK_DIR]
#
# Exit status: 0 passed, 1 failed, 77 skipped because QEMU or the guest kernel is not available
# here (tests/qemu/prepare.sh installs them) or ZEPHYR_SKIP_QEMU is 1. ZEPHYR_QEMU_TIMEOUT
# limits the whole boot (seconds, default 300).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
ZQ_NAME=run

zq_usage 1 "GUEST_PROGRAM [WORK_DIR]" "$@"
guest=$1
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/zq-run.XXXXXX")}
limit=${ZEPHYR_QEMU_TIMEOUT:-300}

zq_check_qemu
zq_check_kernel
zq_check_programs "guest program " "$guest"

mkdir -p "$work"
rm -f "$work"/serial.log "$work"/monitor.log "$work"/expect "$work"/initramfs.gz "$work"/disc.iso

# A tiny data disc for the drives that hold one.
mkdir -p "$work/disc"
echo "acceptance disc" >"$work/disc/readme.txt"
genisoimage -quiet -V ZEPHYR_QA -o "$work/disc.iso" "$work/disc"

# The controllers, on QEMU's command line before any drive. The IDE controller (piix) is part
# of the machine.
# Two more AHCI controllers (one kernel host per port, six each) put the last drive on a SCSI
# host numbered 16 or above, as on many real computers.
qemu_args=(
  -device ich9-ahci,id=ahci
  -device ich9-ahci,id=ahci2
  -device ich9-ahci,id=ahci3
  -device virtio-scsi-pci,id=vscsi
  -device lsi53c895a,id=lsi
)

# The drives: QEMU device options | disc, empty, or polled (empty, and the guest kernel polls it
# for media events as a desktop does) | what the guest must find: the kernel driver of its
# controller, its SCSI target and LUN, vendor, product, revision (empty: as the kernel read it).
drives=(
  "ide-cd,bus=ide.1,unit=0|disc|ata_piix|0|0|QEMU|QEMU DVD-ROM|"
  "ide-cd,bus=ide.1,unit=1|polled|ata_piix|1|0|QEMU|QEMU DVD-ROM|"
  "ide-cd,bus=ahci.0|empty|ahci|0|0|QEMU|QEMU DVD-ROM|"
  "ide-cd,bus=ahci3.4,ver=H16|empty|ahci|0|0|QEMU|QEMU DVD-ROM|H16"
  "scsi-cd,bus=vscsi.0,channel=0,scsi-id=3,lun=0|empty|virtio_scsi|3|0|QEMU|QEMU CD-ROM|"
  "scsi-cd,bus=vscsi.0,channel=0,scsi-id=1,lun=0|disc|virtio_scsi|1|0|QEMU|QEMU CD-ROM|"
  "scsi-cd,bus=vscsi.0,channel=0,scsi-id=1,lun=2|disc|virtio_scsi|1|2|QEMU|QEMU CD-ROM|"
  "scsi-cd,bus=lsi.0,scsi-id=2,vendor=ZEPHYRQA,product=ACCEPT DVD-RW,ver=Z9.1|disc|sym53c8xx|2|0|ZEPHYRQA|ACCEPT DVD-RW|Z9.1"
)
n=0
for entry in "${drives[@]}"; do
  IFS='|' read -r device medium driver target lun vendor product revision <<<"$entry"
  drive="if=none,id=cd$n,media=cdrom"
  if [ "$medium" = disc ]; then
    drive+=",format=raw,readonly=on,file=$work/disc.iso"
  fi
  qemu_args+=(-drive "$drive" -device "$device,drive=cd$n")
  echo "cd$n|$driver|$target|$lun|$medium|$vendor|$product|$revision" >>"$work/expect"
  n=$((n + 1))
done

"$here/initramfs.sh" "$work/initramfs.gz" "$guest" "$work/expect"

echo "run: booting kernel $ZQ_VERSION with $n optical drives (limit ${limit}s)"
# The machine protocol (QMP) listens on two pipes: the guest asks for a disc to be inserted
# by printing "zq: insert cdN" on the serial console, and the runner changes the medium.
rm -f "$work/monitor.in" "$work/monitor.out"
mkfifo "$work/monitor.in" "$work/monitor.out"
: >"$work/serial.log"
started=$(date +%s)
zq_qemu_command "$limit" 1024 "$work"
"${ZQ_QEMU[@]}" -chardev "pipe,id=qmp,path=$work/monitor" -mon chardev=qmp,mode=control \
  "${qemu_args[@]}" </dev/null &
qemu_pid=$!
cat "$work/monitor.out" >"$work/monitor.log" &
reader_pid=$!
trap 'kill "$qemu_pid" "$reader_pid" 2>/dev/null || true' EXIT
# Read-write, so that the open never waits for QEMU.
exec 3<>"$work/monitor.in"
echo '{"execute": "qmp_capabilities"}' >&3
served=0
while kill -0 "$qemu_pid" 2>/dev/null; do
  mapfile -t requests < <(grep -aoE 'zq: insert cd[0-9]+' "$work/serial.log" || true)
  while [ "$served" -lt "${#requests[@]}" ]; do
    id=${requests[$served]##* }
    echo "run: inserting the disc into $id"
    printf '{"execute": "blockdev-change-medium", "arguments": {"device": "%s", "filename": "%s", "format": "raw", "read-only-mode": "read-only"}}\n' \
      "$id" "$work/disc.iso" >&3
    served=$((served + 1))
  done
  sleep 0.2
done
set +e
wait "$qemu_pid"
qemu_status=$?
set -e
exec 3>&-
kill "$reader_pid" 2>/dev/null || true
elapsed=$(($(date +%s) - started))

zq_serial_text "$work"
zq_qemu_ended "$qemu_status" "$elapsed"
zq_check_powered_off "$qemu_status" "$limit"
zq_check_exit_line "$work" "the guest test program"
zq_passed
