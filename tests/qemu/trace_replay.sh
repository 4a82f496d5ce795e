#!/usr/bin/env bash
# A command trace from emulated drives, replayed here. The built program, with a package for
# QEMU's ide-cd identity written into a copy of it, runs as root in a QEMU guest on two ide-cd
# drives of the PIIX IDE controller (ata_piix loaded, so the kernel's sr driver carries the
# pass-through) with the terminal front-end, scripted answers and ZEPHYR_TRACE. QEMU's drive
# refuses WRITE BUFFER, so the run ends with the failure report. Then, on this machine,
# zephyr-replay turns the guest's trace into a machine file and the same program runs on it with
# the same answers: its transcript must be the guest's byte for byte, and its commands (read
# from its own trace) the guest's, with nothing answered outside the trace.
#
#   trace_replay.sh ZEPHYR ZEPHYR_PACK ZEPHYR_REPLAY [WORK_DIR]
#
# WORK_DIR keeps the guest's trace (trace.txt), transcript (ui.txt) and answers, the replay's
# machine file and the replay's own transcript and trace; tests/e2e/data/qemu/ holds a copy of
# a guest's run, replayed without QEMU by the end-to-end tests.
#
# Exit status: 0 passed, 1 failed, 77 skipped (QEMU or the guest kernel is not available here,
# or ZEPHYR_SKIP_QEMU is 1). ZEPHYR_QEMU_TIMEOUT limits the boot (seconds, default 300).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

skip() {
  echo "SKIPPED: $*"
  exit 77
}

if [ $# -lt 3 ]; then
  echo "usage: $0 ZEPHYR ZEPHYR_PACK ZEPHYR_REPLAY [WORK_DIR]" >&2
  exit 2
fi
zephyr=$1
pack=$2
replay=$3
work=${4:-$(mktemp -d "${TMPDIR:-/tmp}/zq-replay.XXXXXX")}
limit=${ZEPHYR_QEMU_TIMEOUT:-300}

[ "${ZEPHYR_SKIP_QEMU:-0}" != 1 ] || skip "ZEPHYR_SKIP_QEMU=1"
missing=$(zq_missing_tool)
[ -z "$missing" ] || skip "$missing is not installed (tests/qemu/prepare.sh installs it)"
version=$(zq_kernel_version)
[ -n "$version" ] ||
  skip "no guest kernel is unpacked in $ZQ_CACHE (tests/qemu/prepare.sh fetches one)"
for program in "$zephyr" "$pack" "$replay"; do
  [ -x "$program" ] || {
    echo "trace_replay: $program not found" >&2
    exit 1
  }
done

rm -rf "$work/extra" "$work/package"
mkdir -p "$work/extra" "$work/package"
rm -f "$work"/serial.log "$work"/serial.txt "$work"/expect "$work"/initramfs.gz \
  "$work"/trace.txt "$work"/ui.txt "$work"/replay.json "$work"/replay-*.txt

# The package: the pass-through path, one image, a rule for QEMU's ide-cd identity. The
# end-to-end tests write the same package for the recorded run (tests/e2e/data/qemu/).
"$pack" make-image --revision KM0M --size 65536 -o "$work/package/km0m.bin" >/dev/null
cp "$here/../e2e/data/qemu/package.json" "$work/package/package.json"
"$pack" write "$zephyr" "$work/package/package.json" -o "$work/extra/zephyr" --seed 18 >/dev/null
# The start-up notice, Update, the failure report.
cp "$here/../e2e/data/qemu/answers" "$work/extra/answers"

# The guest kernel must show both PIIX drives before the program starts.
printf 'piix primary\npiix secondary\n' >"$work/expect"

ZQ_GUEST_MODULES="ata_piix sr_mod" "$here/initramfs.sh" "$work/initramfs.gz" \
  "$here/portio_guest.sh" "$work/expect" "" "$work/extra"

echo "trace_replay: booting kernel $version (limit ${limit}s)"
: >"$work/serial.log"
started=$(date +%s)
set +e
timeout -k 10 "$limit" qemu-system-x86_64 \
  -machine pc,accel=tcg -cpu max -m 1024 -smp 1 -nodefaults -no-reboot \
  -display none -serial "file:$work/serial.log" \
  -kernel "$ZQ_CACHE/linux/boot/vmlinuz-$version" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 rdinit=/init panic=-1 quiet loglevel=3 mitigations=off" \
  -drive if=none,id=cd0,media=cdrom -device ide-cd,bus=ide.0,unit=0,drive=cd0,ver=KM01 \
  -drive if=none,id=cd1,media=cdrom -device ide-cd,bus=ide.1,unit=1,drive=cd1,ver=ZQ02 \
  </dev/null
qemu_status=$?
set -e
elapsed=$(($(date +%s) - started))
tr -d '\r' <"$work/serial.log" >"$work/serial.txt" || true
echo "trace_replay: QEMU ended with status $qemu_status after ${elapsed}s"
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
  cat "$work/serial.txt"
  echo "trace_replay: FAILED: the guest did not power off within ${limit}s"
  exit 1
fi
grep '^zq: trace ' "$work/serial.txt" | sed 's/^zq: trace //' >"$work/trace.txt" || true
grep -a '^zq: ui ' "$work/serial.txt" | sed 's/^zq: ui //' >"$work/ui.txt" || true

failures=0
ok() { echo "trace_replay: ok: $1"; }
failed() {
  echo "trace_replay: FAILED: $1"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION FILE PATTERN: a line matches
  if grep -qE -- "$3" "$2"; then ok "$1"; else failed "$1 (no line matches '$3')"; fi
}

check "the program ran to its end" "$work/serial.txt" '^zq: program status 0$'
check "a version line starts the trace" "$work/trace.txt" '^[0-9.]+s TRACE version=2 '
check "the drive refused WRITE BUFFER" "$work/trace.txt" \
  'PASS-THROUGH .* cdb=3b .* -> ok status=0x02 transferred=0 sense=5/20/00'
check "the drive's identity is in the trace" "$work/trace.txt" \
  'cdb=12 .* in-data=[0-9a-f]{16}51454d5520202020'
check "the failure report" "$work/ui.txt" 'Unable to flash firmware'
if grep -q 'updated successfully' "$work/ui.txt"; then failed "success reported"; fi

# The replay on this machine.
if "$replay" machine "$work/trace.txt" -o "$work/replay.json" 2>"$work/replay-tool.txt"; then
  ok "the trace became a machine file"
  cat "$work/replay-tool.txt"
  set +e
  ZEPHYR_UI=text ZEPHYR_MACHINE="$work/replay.json" ZEPHYR_TRACE="$work/replay-trace.txt" \
    "$work/extra/zephyr" <"$work/extra/answers" >"$work/replay-ui.txt" 2>"$work/replay-err.txt"
  status=$?
  set -e
  [ "$status" -eq 0 ] && ok "the replay ran to its end" || failed "the replay ended with $status"
  if cmp -s "$work/ui.txt" "$work/replay-ui.txt"; then
    ok "the replay's transcript is the guest's, byte for byte"
  else
    failed "the replay's transcript differs from the guest's:"
    diff "$work/ui.txt" "$work/replay-ui.txt" || true
  fi
  "$replay" commands "$work/trace.txt" >"$work/replay-commands-guest.txt"
  "$replay" commands "$work/replay-trace.txt" >"$work/replay-commands-here.txt"
  if [ -s "$work/replay-commands-guest.txt" ] &&
    cmp -s "$work/replay-commands-guest.txt" "$work/replay-commands-here.txt"; then
    ok "the replay sent the guest's commands and got the guest's answers"
  else
    failed "the replay's commands differ from the guest's:"
    diff "$work/replay-commands-guest.txt" "$work/replay-commands-here.txt" || true
  fi
  if grep -q 'outside the recorded order' "$work/replay-err.txt"; then
    failed "commands outside the recorded order:"
    cat "$work/replay-err.txt"
  else
    ok "every command was answered from the trace"
  fi
else
  failed "zephyr-replay refused the trace: $(cat "$work/replay-tool.txt")"
fi

if [ "$failures" -ne 0 ]; then
  cat "$work/serial.txt"
  echo "trace_replay: FAILED: $failures checks (work files in $work)"
  exit 1
fi
echo "trace_replay: PASSED"
