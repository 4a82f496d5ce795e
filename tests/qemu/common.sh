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
