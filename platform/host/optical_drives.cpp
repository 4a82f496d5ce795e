// Optical drives from sysfs.
#include "platform/host/optical_drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace platform::host {
namespace {

// "sr" followed by digits only.
bool IsOpticalName(const char* name) {
  // "sr0" passes; "sr" alone and "sr0p1" do not.
  if (std::strncmp(name, "sr", 2) != 0 || name[2] == '\0') return false;
  for (const char* p = name + 2; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// The kernel number of "srN", for ordering drives with equal addresses.
long KernelNumber(const std::string& name) {
  // Skips the two letters, so the name must have passed IsOpticalName. As numbers, sr2 sorts
  // before sr10; as text it would not.
  return std::strtol(name.c_str() + 2, nullptr, 10);
}

// The SCSI address from the name of the device the block device belongs to ("1:0:2:0").
bool ReadAddress(const std::string& deviceLink, OpticalDrive* drive) {
  char target[4096];
  // readlink adds no terminating zero, so one byte is kept free for it.
  ssize_t n = ::readlink(deviceLink.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* base = std::strrchr(target, '/');
  base = base == nullptr ? target : base + 1;
  int h, c, t, l;
  char rest;
  // The extra %c catches trailing text: "1:0:2:0" converts 4 fields, "1:0:2:0x" 5 and "1:0:2" only
  // 3. Just the first is accepted.
  if (std::sscanf(base, "%d:%d:%d:%d%c", &h, &c, &t, &l, &rest) != 4) return false;
  if (h < 0 || c < 0 || t < 0 || l < 0) return false;
  drive->host = h;
  drive->channel = c;
  drive->target = t;
  drive->lun = l;
  return true;
}

}  // namespace

// Makes a single read of at most 256 bytes and strips trailing newlines and zeros, so "5\n"
// compares equal to "5". On failure the value is left untouched.
bool ReadAttribute(const std::string& path, std::string* value) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  if (n < 0) return false;
  value->assign(buffer, static_cast<std::size_t>(n));
  while (!value->empty() && (value->back() == '\n' || value->back() == '\0')) value->pop_back();
  return true;
}

std::vector<OpticalDrive> ListOpticalDrives(const std::string& sysRoot) {
  std::vector<OpticalDrive> drives;
  std::string classDir = sysRoot + "/class/block";
  DIR* dir = ::opendir(classDir.c_str());
  // A missing class directory gives an empty list, not an error.
  if (dir == nullptr) return drives;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsOpticalName(entry->d_name)) continue;
    std::string base = classDir + "/" + entry->d_name;
    std::string type;
    if (!ReadAttribute(base + "/device/type", &type) || type != "5") continue;
    OpticalDrive drive;
    drive.name = entry->d_name;
    drive.addressKnown = ReadAddress(base + "/device", &drive);
    drives.push_back(drive);
  }
  ::closedir(dir);

  // Drives without an address (none on a sane kernel) go last.
  std::sort(drives.begin(), drives.end(), [](const OpticalDrive& a, const OpticalDrive& b) {
    auto key = [](const OpticalDrive& d) {
      // false sorts before true, so negating addressKnown puts known addresses first.
      return std::make_tuple(!d.addressKnown, d.host, d.channel, d.target, d.lun,
                             KernelNumber(d.name));
    };
    return key(a) < key(b);
  });
  // D to Z gives 90 - 68 + 1 = 23 letters; drives beyond that are dropped after sorting, so the
  // last in order go.
  constexpr std::size_t kLetters = 'Z' - 'D' + 1;
  if (drives.size() > kLetters) drives.resize(kLetters);
  // Ports number the distinct hosts in sorted order: hosts 1, 1, 4 get ports 0, 0, 1. Known hosts
  // are never negative, so the first one always differs from -1. This needs the sort, which puts
  // drives of one host side by side.
  int port = -1;
  int lastHost = -1;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    OpticalDrive& d = drives[i];
    d.letter = static_cast<char>('D' + i);
    if (!d.addressKnown) {
      // port itself is not advanced, so all drives without an address share one number, 2 in that
      // example.
      d.port = port + 1;  // one port after the known ones, for the kernel's own answer
      continue;
    }
    if (d.host != lastHost) {
      ++port;
      lastHost = d.host;
    }
    d.port = port;
  }
  return drives;
}

}  // namespace platform::host
