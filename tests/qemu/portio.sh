#!/usr/bin/env bash
# The port-I/O path on QEMU's PC: PIIX IDE with an ide-cd at the primary channel's device 0 and
# another at the secondary channel's device 1, and a third ide-cd on AHCI. The built program,
# with a USE_MTKFLASH package written into a copy of it, runs as root in the guest with the
# terminal front-end and scripted answers.
#
#   portio.sh MODE ZEPHYR ZEPHYR_PACK [WORK_DIR]
#
# MODE free: the guest kernel does not load the IDE controller's driver (ata_piix), so the
#   channels are free: the program deploys its driver, lists both drives and matches the first;
#   on Update it says that this computer cannot update the drive's firmware (flash access is
#   not available on Linux) and starts nothing of the flash sequence: no CD-ROM device stopped,
#   no PCI register touched, no transfer mode, no reset.
# MODE claimed: ata_piix holds both channels: the program touches neither and lists no drive.
#
# QEMU's ide-cd answers INQUIRY with the fixed vendor "QEMU" and product "QEMU DVD-ROM"; only
# its revision can be chosen (ver=). The package's rule matches that identity with revision
# KM01 to KM0M, so the first drive (KM01) qualifies and the second (ZQ02) does not.
#
# Exit status: 0 passed, 1 failed, 77 skipped (QEMU or the guest kernel is not available here,
# or ZEPHYR_SKIP_QEMU is 1). ZEPHYR_QEMU_TIMEOUT limits the boot (seconds, default 300).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
ZQ_NAME=portio

zq_usage 3 "free|claimed ZEPHYR ZEPHYR_PACK [WORK_DIR]" "$@"
mode=$1
zephyr=$2
pack=$3
work=${4:-$(mktemp -d "${TMPDIR:-/tmp}/zq-portio.XXXXXX")}
limit=${ZEPHYR_QEMU_TIMEOUT:-300}
case "$mode" in
  free) modules="ahci sr_mod" ;;
  claimed) modules="ata_piix ahci sr_mod" ;;
  *)
    echo "portio: unknown mode $mode" >&2
    exit 2
    ;;
esac

zq_check_qemu
zq_check_kernel
zq_check_programs "" "$zephyr" "$pack"

rm -rf "$work/extra" "$work/package"
mkdir -p "$work/extra" "$work/package"
rm -f "$work"/serial.log "$work"/serial.txt "$work"/expect "$work"/initramfs.gz

# The package: the port-I/O path, one image, a rule for QEMU's ide-cd identity.
"$pack" make-image --revision KM0M --size 65536 -o "$work/package/km0m.bin" >/dev/null
cat >"$work/package/portio.json" <<'EOF'
{
  "USE_MTKFLASH": 1,
  "modelName": "QEMU DVD-ROM",
  "windowTitle": "Flash Program for QEMU DVD-ROM",
  "constraints": [
    [
      {"fromVersion": "KM01", "toVersion": "KM0M", "vendor": "QEMU    ", "product": "QEMU DVD-ROM    "}
    ]
  ],
  "images": [
    {"file": "km0m.bin", "newVersion": "KM0M"}
  ]
}
EOF
"$pack" write "$zephyr" "$work/package/portio.json" -o "$work/extra/zephyr" --seed 18 >/dev/null
# The start-up notice, Update, the message that this computer cannot update the drive; with
# the channels claimed only the no-match message comes.
if [ "$mode" = free ]; then
  printf 'Yes\nUpdate\n\n' >"$work/extra/answers"
else
  printf '\n' >"$work/extra/answers"
fi

# The optical devices the guest kernel must show before the program starts: the AHCI drive,
# and with ata_piix the two PIIX drives as well.
echo "ahci" >"$work/expect"
if [ "$mode" = claimed ]; then
  echo "piix primary" >>"$work/expect"
  echo "piix secondary" >>"$work/expect"
fi

ZQ_GUEST_MODULES="$modules" "$here/initramfs.sh" "$work/initramfs.gz" "$here/portio_guest.sh" \
  "$work/expect" "" "$work/extra"

echo "portio: booting kernel $ZQ_VERSION, mode $mode (limit ${limit}s)"
: >"$work/serial.log"
started=$(date +%s)
zq_qemu_command "$limit" 1024 "$work"
set +e
"${ZQ_QEMU[@]}" \
  -drive if=none,id=cd0,media=cdrom -device ide-cd,bus=ide.0,unit=0,drive=cd0,ver=KM01 \
  -drive if=none,id=cd1,media=cdrom -device ide-cd,bus=ide.1,unit=1,drive=cd1,ver=ZQ02 \
  -device ich9-ahci,id=ahci \
  -drive if=none,id=cd2,media=cdrom -device ide-cd,bus=ahci.0,drive=cd2,ver=AH01 \
  </dev/null
qemu_status=$?
set -e
elapsed=$(($(date +%s) - started))
zq_serial_text "$work"
zq_qemu_ended "$qemu_status" "$elapsed"
zq_check_powered_off "$qemu_status" "$limit"
grep '^zq: trace ' "$work/serial.txt" | sed 's/^zq: trace //' >"$work/trace.txt" || true
grep '^zq: ui ' "$work/serial.txt" | sed 's/^zq: ui //' >"$work/ui.txt" || true

failures=0
check() {  # check DESCRIPTION FILE PATTERN [COUNT]: at least COUNT lines (default 1) match
  local what=$1 file=$2 pattern=$3 want=${4:-1} found
  found=$(grep -cE -- "$pattern" "$file" || true)
  if [ "$found" -ge "$want" ]; then
    echo "portio: ok: $what"
  else
    echo "portio: FAILED: $what (pattern '$pattern' matched $found lines, wanted $want)"
    failures=$((failures + 1))
  fi
}
absent() {  # absent DESCRIPTION FILE PATTERN: no line matches
  local what=$1 file=$2 pattern=$3
  if grep -qE -- "$pattern" "$file"; then
    echo "portio: FAILED: $what (found: $(grep -m1 -E -- "$pattern" "$file"))"
    failures=$((failures + 1))
  else
    echo "portio: ok: $what"
  fi
}
# A line matching PATTERN_B comes after the first line matching PATTERN_A.
after() {  # after DESCRIPTION FILE PATTERN_A PATTERN_B
  local what=$1 file=$2 a=$3 b=$4 first
  first=$(grep -m1 -nE -- "$a" "$file" | cut -d: -f1 || true)
  if [ -n "$first" ] &&
    grep -nE -- "$b" "$file" | awk -F: -v first="$first" '$1 > first { found = 1 } END { exit !found }'; then
    echo "portio: ok: $what"
  else
    echo "portio: FAILED: $what ('$b' not after '$a')"
    failures=$((failures + 1))
  fi
}

check "the program ran to its end" "$work/serial.txt" '^zq: program status [0-9]+$'
check "the driver service started" "$work/trace.txt" 'SERVICE START MTK -> ok \[driver started'
check "the driver device opened" "$work/trace.txt" 'OPEN \\\\\.\\MtkSys .*-> handle='
if [ "$mode" = free ]; then
  check "the first drive answered its probe" "$work/trace.txt" \
    'IDENTIFY-STATUS -> ok done=1 kind=2 inquiry="QEMU    QEMU DVD-ROM    KM01"'
  check "the second drive answered its probe" "$work/trace.txt" \
    'IDENTIFY-STATUS -> ok done=1 kind=2 inquiry="QEMU    QEMU DVD-ROM    ZQ02"'
  check "both drives listed" "$work/ui.txt" '0-0-0-0 QEMU    QEMU DVD-ROM     KM01'
  check "both drives listed" "$work/ui.txt" '1-0-1-0 QEMU    QEMU DVD-ROM     ZQ02'
  check "the first drive matched and selected" "$work/ui.txt" '> 1:  0-0-0-0 QEMU'
  # Update: the Linux driver cannot write a flash, so nothing of the sequence starts.
  check "the machine says the port-I/O flash cannot succeed" "$work/trace.txt" \
    'GUARD PORT-FLASH -> unavailable'
  check "Update shows that this computer cannot update the drive" "$work/ui.txt" \
    'This computer cannot update the firmware of this drive\.'
  absent "no CD-ROM device stopped or started" "$work/trace.txt" 'CALL-CLASS-INSTALLER'
  absent "no PCI configuration written" "$work/trace.txt" 'WRITE-PORT port=0xCF[C-F]'
  absent "no SiS timing read" "$work/trace.txt" 'READ-PORT port=0xCF[C-F]'
  absent "no transfer mode read or set" "$work/trace.txt" '(GET|SET)-DMA-MODE'
  absent "no flash access" "$work/trace.txt" 'START-FLASH-ACCESS'
  absent "no drive reset" "$work/trace.txt" 'RESET-DEVICE'
  absent "no failure report" "$work/ui.txt" 'Unable to flash firmware'
  absent "never success" "$work/ui.txt" 'updated successfully'
  absent "no port of the channels outside the port table" "$work/trace.txt" \
    'is not one of the driver.s ports'
  check "the AHCI drive is running again" "$work/serial.txt" '^zq: state sr[0-9]+ running$'
else
  check "ata_piix holds the channels" "$work/serial.txt" '^zq: ioports .*: ata_piix'
  check "the primary channel refused without port access" "$work/trace.txt" \
    'port=0x1F0 .*refused, channel claimed by ata_piix.*; io=0\]' 2
  check "the secondary channel refused without port access" "$work/trace.txt" \
    'port=0x170 .*refused, channel claimed by ata_piix.*; io=0\]' 2
  absent "no access to a claimed channel" "$work/trace.txt" \
    'ata 0x1[F7]0/[AB]0: [^r]'
  absent "no drive found" "$work/trace.txt" 'kind=2'
  check "the no-match message" "$work/ui.txt" '== dialog error'
  absent "no drive listed" "$work/ui.txt" '> 1:'
fi

if [ "$failures" -ne 0 ]; then
  zq_fail "$failures checks (work files in $work)"
fi
zq_passed
