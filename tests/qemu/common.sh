# shellcheck shell=bash
# Shared by the emulated-drive acceptance scripts: where the unpacked guest kernel lives and
# which tools the run needs. Sourced, not run.

# Downloaded and unpacked kernels are kept here between runs (never installed on the host).
ZQ_CACHE=${ZEPHYR_QEMU_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/zephyr-qemu}

# Debian packages the run needs, and one command each provides.
ZQ_PACKAGES=(qemu-system-x86 busybox-static cpio kmod genisoimage)
declare -A ZQ_TOOL_OF=([qemu-system-x86]=qemu-system-x86_64 [busybox-static]=busybox
  [cpio]=cpio [kmod]=depmod [genisoimage]=genisoimage)
# The side-by-side measurement (perf.sh) also copies sg_turs into the guest: a peer, not part of
# the program.
ZQ_PERF_PACKAGES=(sg3-utils)

# Kernel modules the guest loads, in this order: the controllers (so that their SCSI host
# numbers follow this order), then the optical and generic SCSI drivers.
ZQ_MODULES=(ata_piix ahci virtio_pci virtio_scsi sym53c8xx sr_mod sg)

# Prints the version of the unpacked kernel that is ready for use, or nothing.
zq_kernel_version() {
  local stamp=$ZQ_CACHE/kernel.ready
  [ -f "$stamp" ] || return 0
  local version
  version=$(cat "$stamp")
  if [ -f "$ZQ_CACHE/linux/boot/vmlinuz-$version" ] &&
    [ -f "$ZQ_CACHE/linux/lib/modules/$version/modules.dep" ]; then
    echo "$version"
  fi
}

# Prints the first tool of ZQ_PACKAGES that is missing, or nothing.
zq_missing_tool() {
  local p
  for p in "${ZQ_PACKAGES[@]}"; do
    if ! command -v "${ZQ_TOOL_OF[$p]}" >/dev/null 2>&1 &&
      ! [ -x "/sbin/${ZQ_TOOL_OF[$p]}" ] && ! [ -x "/usr/sbin/${ZQ_TOOL_OF[$p]}" ]; then
      echo "${ZQ_TOOL_OF[$p]} (package $p)"
      return 0
    fi
  done
}

# What the acceptance scripts (run.sh, portio.sh, perf.sh, trace_replay.sh) share around the
# boot. Their messages start with "$ZQ_NAME: ", which each script sets first.
ZQ_NAME=${ZQ_NAME:-zq}

# zq_skip REASON...: the test cannot run here; 77 is the status CTest reads as skipped.
zq_skip() {
  echo "SKIPPED: $*"
  exit 77
}

# zq_fail MESSAGE...: the test failed.
zq_fail() {
  echo "$ZQ_NAME: FAILED: $*"
  exit 1
}

# zq_usage MIN USAGE ARG...: ends the script with status 2 and its usage line when fewer than
# MIN arguments came.
zq_usage() {
  local min=$1 usage=$2
  shift 2
  if [ $# -lt "$min" ]; then
    echo "usage: $0 $usage" >&2
    exit 2
  fi
}

# zq_check_qemu: skips the test when ZEPHYR_SKIP_QEMU is 1 or a tool of ZQ_PACKAGES is missing.
zq_check_qemu() {
  [ "${ZEPHYR_SKIP_QEMU:-0}" != 1 ] || zq_skip "ZEPHYR_SKIP_QEMU=1"
  local missing
  missing=$(zq_missing_tool)
  [ -z "$missing" ] || zq_skip "$missing is not installed (tests/qemu/prepare.sh installs it)"
}

# zq_check_kernel: sets ZQ_VERSION to the unpacked guest kernel's version; skips the test when
# none is ready.
zq_check_kernel() {
  ZQ_VERSION=$(zq_kernel_version)
  [ -n "$ZQ_VERSION" ] ||
    zq_skip "no guest kernel is unpacked in $ZQ_CACHE (tests/qemu/prepare.sh fetches one)"
}

# zq_check_programs LABEL PROGRAM...: ends the script with status 1 when a PROGRAM is not
# there to run. LABEL comes before its name in the message ("guest program ", or "").
zq_check_programs() {
  local label=$1 program
  shift
  for program in "$@"; do
    [ -x "$program" ] || {
      echo "$ZQ_NAME: $label$program not found" >&2
      exit 1
    }
  done
}

# zq_qemu_command LIMIT MEMORY WORK: sets ZQ_QEMU to the guest's boot under timeout(1): the PC
# machine with software emulation, MEMORY MiB, the unpacked kernel (ZQ_VERSION) with
# WORK/initramfs.gz, the serial console into WORK/serial.log. The caller adds its devices.
zq_qemu_command() {
  local limit=$1 memory=$2 work=$3
  ZQ_QEMU=(timeout -k 10 "$limit" qemu-system-x86_64
    -machine pc,accel=tcg -cpu max -m "$memory" -smp 1 -nodefaults -no-reboot
    -display none -serial "file:$work/serial.log"
    -kernel "$ZQ_CACHE/linux/boot/vmlinuz-$ZQ_VERSION" -initrd "$work/initramfs.gz"
    -append "console=ttyS0 rdinit=/init panic=-1 quiet loglevel=3 mitigations=off")
}

# zq_serial_text WORK [--quiet]: the guest's serial console without carriage returns, in
# WORK/serial.txt, and printed unless --quiet.
zq_serial_text() {
  tr -d '\r' <"$1/serial.log" >"$1/serial.txt" || true
  [ "${2:-}" = --quiet ] || cat "$1/serial.txt"
}

# zq_qemu_ended STATUS SECONDS: says how QEMU ended.
zq_qemu_ended() {
  echo "$ZQ_NAME: QEMU ended with status $1 after ${2}s"
}

# zq_timed_out STATUS: whether timeout(1) stopped QEMU (124, or 137 when it had to kill it).
zq_timed_out() {
  [ "$1" -eq 124 ] || [ "$1" -eq 137 ]
}

# zq_check_powered_off STATUS LIMIT: fails the test when the guest did not power off in time.
zq_check_powered_off() {
  if zq_timed_out "$1"; then
    zq_fail "the guest did not power off within ${2}s"
  fi
}

# zq_check_exit_line WORK PROGRAM: fails the test unless the last "zq: exit N" line of
# WORK/serial.txt says that PROGRAM ("the guest test program") ended with status 0.
zq_check_exit_line() {
  local exit_line
  exit_line=$(grep -E '^zq: exit [0-9]+$' "$1/serial.txt" | tail -n 1 || true)
  [ -n "$exit_line" ] || zq_fail "the guest reported no result"
  [ "${exit_line##* }" = 0 ] || zq_fail "$2 ended with status ${exit_line##* }"
}

# zq_passed: the test passed.
zq_passed() {
  echo "$ZQ_NAME: PASSED"
}
