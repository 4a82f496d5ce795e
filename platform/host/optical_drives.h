// The optical drives of this computer as the kernel lists them in sysfs, with the drive letter
// each one gets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::host {

struct OpticalDrive {
  char letter = 0;   // 'D' upward, in address order
  std::string name;  // kernel name, "sr0"
  int host = 0;      // the kernel's SCSI address: host, channel, target, LUN
  int channel = 0;
  int target = 0;
  int lun = 0;
  bool addressKnown = false;
  // The port number the program sees: the hosts that carry optical drives numbered densely in
  // host order from 0, as Windows numbers its ports (kernel host numbers run past 15 on many
  // computers: one per ATA port, one per USB bridge). Drives without an address come after.
  int port = 0;
};

// The optical drives under `sysRoot` (normally "/sys"): every class/block/sr* whose SCSI device
// type is 5, in host:channel:target:lun order (then by kernel name), lettered from D to Z and
// given their dense port numbers.
std::vector<OpticalDrive> ListOpticalDrives(const std::string& sysRoot);

// Reads a small sysfs attribute without its trailing newline; false when it cannot be read.
bool ReadAttribute(const std::string& path, std::string* value);

}  // namespace platform::host
