/*
 * Turns the guest kernel's sysfs listing of optical drives into records and prints report lines
 * for the runner. A first pass over the block devices collects the sr entries whose four-part
 * address parses. Ports are filled in by a second pass, since they depend on the hosts of all the
 * drives collected. The result keeps the order in which the directory was read, which is not
 * sorted.
 */
#include "tests/qemu/guest_common.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace zq {

namespace fs = std::filesystem;

void Say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("zq: ", stdout);
  std::vfprintf(stdout, format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  va_end(args);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<KernelDrive> ReadKernelDrives(
    std::vector<std::pair<std::string, std::string>>* unreadable) {
  std::vector<KernelDrive> drives;
  for (const auto& entry : fs::directory_iterator("/sys/class/block")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("sr", 0) != 0) continue;
    KernelDrive drive;
    drive.name = name;
    std::string address = fs::read_symlink(entry.path() / "device").filename().string();
    if (std::sscanf(address.c_str(), "%d:%d:%d:%d", &drive.host, &drive.channel, &drive.target,
                    &drive.lun) != 4) {
      if (unreadable != nullptr) unreadable->emplace_back(name, address);
      continue;
    }
    drive.driver =
        ReadText("/sys/class/scsi_host/host" + std::to_string(drive.host) + "/proc_name");
    drive.vendor = ReadText(entry.path() / "device/vendor");
    drive.model = ReadText(entry.path() / "device/model");
    drive.rev = ReadText(entry.path() / "device/rev");
    drives.push_back(drive);
  }
  // The set sorts the host numbers and drops repeats, so a port is its host's rank: drives on
  // hosts 1, 1, 5 and 17 get ports 0, 0, 1 and 2.
  std::set<int> hosts;
  for (const KernelDrive& d : drives) hosts.insert(d.host);
  for (KernelDrive& d : drives) {
    d.port = static_cast<int>(std::distance(hosts.begin(), hosts.find(d.host)));
  }
  return drives;
}

}  // namespace zq
