// What the two QEMU guest programs (zephyr-qemu-guest, zephyr-qemu-perf) share: their report
// lines and the optical drives as the guest kernel lists them in sysfs.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zq {

// Prints one line for the runner: "zq: " and the formatted text.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A sysfs file's text without its last newline.
std::string ReadText(const std::filesystem::path& path);

// One optical drive as the guest kernel lists it.
struct KernelDrive {
  std::string name;  // "sr2"
  int host = 0, channel = 0, target = 0, lun = 0;
  int port = 0;        // the port the program must see: hosts with optical drives, densely from 0
  std::string driver;  // kernel driver of its controller (the SCSI host's proc_name)
  std::string vendor, model, rev;  // as the kernel read them, padded with blanks
};

// The kernel's optical drives (/sys/class/block/sr*). A drive whose SCSI address cannot be
// read is left out; its name and what its address read are added to `unreadable` when given.
std::vector<KernelDrive> ReadKernelDrives(
    std::vector<std::pair<std::string, std::string>>* unreadable = nullptr);

}  // namespace zq
