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
# The first drive holds an ISO 9660 disc. Before that run, the guest mounts it and runs the
# program once more: it must refuse with the mount point named, send nothing to the drive, and
# leave the file system mounted and readable. The run proper, on the unmounted disc, must send
# every flash command while the drive's media polling (set to 2000 ms first, as a desktop sets
# it) reads 0, and put 2000 back after.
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
ZQ_NAME=trace_replay

zq_usage 3 "ZEPHYR ZEPHYR_PACK ZEPHYR_REPLAY [WORK_DIR]" "$@"
zephyr=$1
pack=$2
replay=$3
work=${4:-$(mktemp -d "${TMPDIR:-/tmp}/zq-replay.XXXXXX")}
limit=${ZEPHYR_QEMU_TIMEOUT:-300}

zq_check_qemu
zq_check_kernel
zq_check_programs "" "$zephyr" "$pack" "$replay"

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
# Then the listing as JSON and the unattended update (portio_guest.sh).
: >"$work/extra/scripted"
# Before it, with the disc's file system mounted: the notice, Update, the refusal's OK.
printf 'Yes\nUpdate\nOK\n' >"$work/extra/mount-answers"
# The disc in the first drive: an ISO 9660 image with one file.
mkdir -p "$work/disc"
echo "written by trace_replay.sh" >"$work/disc/zephyr.txt"
genisoimage -quiet -V ZQDISC -o "$work/disc.iso" "$work/disc"

# The guest kernel must show both PIIX drives before the program starts.
printf 'piix primary\npiix secondary\n' >"$work/expect"

ZQ_GUEST_MODULES="ata_piix sr_mod isofs" "$here/initramfs.sh" "$work/initramfs.gz" \
  "$here/portio_guest.sh" "$work/expect" "" "$work/extra"

echo "trace_replay: booting kernel $ZQ_VERSION (limit ${limit}s)"
: >"$work/serial.log"
started=$(date +%s)
zq_qemu_command "$limit" 1024 "$work"
set +e
"${ZQ_QEMU[@]}" \
  -drive if=none,id=cd0,media=cdrom,readonly=on,file="$work/disc.iso" \
  -device ide-cd,bus=ide.0,unit=0,drive=cd0,ver=KM01 \
  -drive if=none,id=cd1,media=cdrom -device ide-cd,bus=ide.1,unit=1,drive=cd1,ver=ZQ02 \
  </dev/null
qemu_status=$?
set -e
elapsed=$(($(date +%s) - started))
zq_serial_text "$work" --quiet
zq_qemu_ended "$qemu_status" "$elapsed"
# The guest's console is printed only when the run failed.
if zq_timed_out "$qemu_status"; then cat "$work/serial.txt"; fi
zq_check_powered_off "$qemu_status" "$limit"
grep '^zq: trace ' "$work/serial.txt" | sed 's/^zq: trace //' >"$work/trace.txt" || true
grep -a '^zq: ui ' "$work/serial.txt" | sed 's/^zq: ui //' >"$work/ui.txt" || true
grep '^zq: mount-trace ' "$work/serial.txt" | sed 's/^zq: mount-trace //' >"$work/mount-trace.txt" ||
  true
grep -a '^zq: mount-ui ' "$work/serial.txt" | sed 's/^zq: mount-ui //' >"$work/mount-ui.txt" || true

failures=0
ok() { echo "trace_replay: ok: $1"; }
failed() {
  echo "trace_replay: FAILED: $1"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION FILE PATTERN: a line matches
  if grep -qE -- "$3" "$2"; then ok "$1"; else failed "$1 (no line matches '$3')"; fi
}

check "the program ended with the failure status" "$work/serial.txt" '^zq: program status 1$'
check "a version line starts the trace" "$work/trace.txt" '^[0-9.]+s TRACE version=3 '
check "the drive refused WRITE BUFFER" "$work/trace.txt" \
  'PASS-THROUGH .* cdb=3b .* -> ok status=0x02 transferred=0 sense=5/20/00'
check "the drive's identity is in the trace" "$work/trace.txt" \
  'cdb=12 .* in-data=[0-9a-f]{16}51454d5520202020'
check "the failure report" "$work/ui.txt" 'Unable to flash firmware'
if grep -q 'updated successfully' "$work/ui.txt"; then failed "success reported"; fi

# The listing: both drives with the kernel's device and address; only the KM01 drive qualifies.
grep -a '^zq: list ' "$work/serial.txt" | grep -av '^zq: list status ' | sed 's/^zq: list //' >"$work/list.json" || true
check "the listing ended with a qualifying drive" "$work/serial.txt" '^zq: list status 0$'
if python3 - "$work/list.json" <<'PY'; then ok "the listing names the kernel's devices"; else failed "the listing: $(cat "$work/list.json")"; fi
import json, sys
drives = json.load(open(sys.argv[1]))["drives"]
by_rev = {d["revision"]: d for d in drives}
assert len(drives) == 2, drives
assert by_rev["KM01"]["qualifies"] and by_rev["KM01"]["newRevision"] == "KM0M", by_rev
assert not by_rev["ZQ02"]["qualifies"] and by_rev["ZQ02"]["image"] is None, by_rev
for d in drives:
    assert d["vendor"] == "QEMU" and d["device"].startswith("sr"), d
    assert len(d["hctl"].split(":")) == 4 and d["letter"] in ("D", "E"), d
assert by_rev["KM01"]["hctl"].endswith(":0:0:0") and by_rev["ZQ02"]["hctl"].endswith(":0:1:0"), by_rev
PY
# The unattended update: the drive refuses WRITE BUFFER, the failure report and status 1.
check "the unattended update ended with the failure status" "$work/serial.txt" '^zq: update status 1$'
check "the unattended update's report" "$work/serial.txt" '^zq: update Unable to flash firmware'
check "the unattended update's progress" "$work/serial.txt" '^zq: update-err D: [0-9]+ % '
if grep -aq '^zq: update .*== ' "$work/serial.txt"; then failed "a form was printed"; fi
# The run with the disc's file system mounted: refused before the drive is touched.
absent() {  # absent DESCRIPTION FILE PATTERN: no line matches
  if grep -qE -- "$3" "$2"; then failed "$1 (found: $(grep -m1 -E -- "$3" "$2"))"; else ok "$1"; fi
}
# The line number of the first (or, with -l, the last) line of FILE matching PATTERN; 0 if none.
line_of() {
  local last=0
  [ "$1" = -l ] && { last=1; shift; }
  grep -nE -- "$2" "$1" | cut -d: -f1 | { if [ "$last" = 1 ]; then tail -n1; else head -n1; fi; } |
    grep . || echo 0
}
check "the disc was mounted" "$work/serial.txt" '^zq: mounted sr0 at /mnt/cd$'
check "the mount found" "$work/mount-trace.txt" \
  'GUARD MOUNTED \\\\\.\\[D-Z]: -> mounted at /mnt/cd \[sr0 11:0: mounted at /mnt/cd\]'
check "the refusal says the disc is mounted" "$work/mount-ui.txt" 'its file system is mounted at'
check "the refusal names the mount point" "$work/mount-ui.txt" '/mnt/cd'
check "the refusal asks to unmount" "$work/mount-ui.txt" 'Please unmount it, then press Update again\.'
mounted_at=$(line_of "$work/mount-trace.txt" 'GUARD MOUNTED')
last_command=$(line_of -l "$work/mount-trace.txt" 'PASS-THROUGH')
if [ "$mounted_at" -gt 0 ] && [ "$last_command" -lt "$mounted_at" ]; then
  ok "no command sent once the mount was found"
else
  failed "a command after the mount check (line $last_command, check at $mounted_at)"
fi
absent "no hold of a mounted drive" "$work/mount-trace.txt" 'GUARD HOLD'
absent "nothing ejected, loaded or stopped" "$work/mount-trace.txt" 'cdb=1b '
absent "no flash command" "$work/mount-trace.txt" 'cdb=3b '
absent "no flash begun" "$work/mount-ui.txt" 'Programming|Unable to flash|updated successfully'
check "the file system is still mounted" "$work/serial.txt" '^zq: still mounted /dev/sr0 /mnt/cd iso9660'
check "and readable" "$work/serial.txt" '^zq: read back written by trace_replay.sh$'

# The run without the mount: the drive held and its media polling paused for the flash.
check "the polling a desktop sets" "$work/serial.txt" '^zq: polling before the run 2000$'
hold=$(line_of "$work/trace.txt" \
  'GUARD HOLD .* -> handle=.*sr0: opened exclusively; events_poll_msecs 2000 -> 0 \(reads 0\)')
release=$(line_of "$work/trace.txt" \
  'GUARD RELEASE .* -> ok .*events_poll_msecs 0 -> 2000 \(reads 2000\)')
first_write=$(line_of "$work/trace.txt" 'PASS-THROUGH .*cdb=3b ')
last_write=$(line_of -l "$work/trace.txt" 'PASS-THROUGH .*cdb=3b ')
if [ "$hold" -gt 0 ] && [ "$first_write" -gt "$hold" ] && [ "$release" -gt "$last_write" ]; then
  ok "every flash command sent while the polling read 0, the old value back after"
else
  failed "hold at line $hold, flash commands at $first_write..$last_write, release at $release"
fi
check "the polling is back after the run" "$work/serial.txt" '^zq: polling after the run 2000$'
absent "no polling record left" "$work/serial.txt" '^zq: polling record left'

# The replay on this machine.
if "$replay" machine "$work/trace.txt" -o "$work/replay.json" 2>"$work/replay-tool.txt"; then
  ok "the trace became a machine file"
  cat "$work/replay-tool.txt"
  set +e
  ZEPHYR_UI=text ZEPHYR_MACHINE="$work/replay.json" ZEPHYR_TRACE="$work/replay-trace.txt" \
    "$work/extra/zephyr" <"$work/extra/answers" >"$work/replay-ui.txt" 2>"$work/replay-err.txt"
  status=$?
  set -e
  [ "$status" -eq 1 ] && ok "the replay ended with the failure status" ||
    failed "the replay ended with $status"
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
  zq_fail "$failures checks (work files in $work)"
fi
zq_passed
