// Claims on the IDE channels from /proc/ioports and sysfs.
#include "platform/host/ide_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/host/optical_drives.h"

namespace platform::host {
namespace {

// "dddd:bb:dd.f": the name the kernel gives a PCI function's own resources.
bool IsPciFunctionName(const std::string& name) {
  // In "0000:00:01.1" the colons are at 4 and 7, the dot at 10, and the other nine characters are
  // hex digits.
  if (name.size() != 12) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool separator = i == 4 || i == 7 || i == 10;
    if (separator ? c != (i == 10 ? '.' : ':') : !std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool Overlaps(unsigned long start, unsigned long end, unsigned long first, unsigned long last) {
  // Both ranges include their ends, so sharing a single port counts as an overlap.
  return start <= last && first <= end;
}

std::string ReadText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An unreadable file gives empty text, which ClaimInIoports reports as unknown and thus as
  // claimed.
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(fd);
  return text;
}

}  // namespace

std::string ClaimInIoports(const std::string& ioports, std::uint16_t base) {
  // Base 1F0h gives control port 3F6h, and 170h gives 376h.
  const unsigned long control = base + 0x206u;
  std::istringstream lines(ioports);
  std::string line;
  bool anyAddress = false;
  bool anyEntry = false;
  std::string holder;
  while (std::getline(lines, line)) {
    unsigned long start = 0, end = 0;
    int consumed = 0;
    // %n is not counted in the result, so consumed staying 0 reveals a line without the " : "
    // part. The leading blank in the format accepts the indentation of nested entries.
    if (std::sscanf(line.c_str(), " %lx-%lx : %n", &start, &end, &consumed) != 2 || consumed == 0) {
      continue;
    }
    anyEntry = true;
    // Recorded before the reservations are filtered out, since even a bus window with real
    // addresses proves the listing is legible.
    if (start != 0 || end != 0) anyAddress = true;
    std::string name = line.substr(static_cast<std::size_t>(consumed));
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    // The driver's own entry is nested below such a reservation: under "01f0-01f7 : 0000:00:01.1",
    // the line "01f0-01f7 : ata_piix" names the holder.
    if (IsPciFunctionName(name) || name.rfind("PCI Bus", 0) == 0) continue;
    if (holder.empty() &&
        (Overlaps(start, end, base, base + 7u) || Overlaps(start, end, control, control))) {
      // An empty result means free, so a nameless entry needs some text.
      holder = name.empty() ? "an unnamed driver" : name;
    }
  }
  // Tested first because a listing without entries has no addresses either.
  if (!anyEntry) return "unknown (/proc/ioports lists nothing)";
  if (!anyAddress) return "unknown (/proc/ioports shows no addresses without CAP_SYS_ADMIN)";
  return holder;
}

std::string ClaimInSysfs(const std::string& sysRoot, std::uint16_t base) {
  int bit;
  if (base == 0x1F0) {
    // These are masks for bits 0 and 2 of the programming interface, the low byte of the class
    // value.
    bit = 0x01;
  } else if (base == 0x170) {
    bit = 0x04;
  } else {
    return "";  // no PCI controller decodes the third and fourth channels in compatibility mode
  }
  const std::string dir = sysRoot + "/bus/pci/devices";
  DIR* devices = ::opendir(dir.c_str());
  if (devices == nullptr) return "";
  std::string holder;
  while (const dirent* entry = ::readdir(devices)) {
    if (entry->d_name[0] == '.') continue;
    const std::string device = dir + "/" + entry->d_name;
    std::string text;
    if (!ReadAttribute(device + "/class", &text)) continue;
    const unsigned long pciClass = std::strtoul(text.c_str(), nullptr, 16);
    // Class 0x01018a passes for both channels: shifted it is 0101h, and 8Ah has bits 0 and 2
    // clear. With 8Fh both bits are set and the controller is skipped.
    if ((pciClass >> 8) != 0x0101 || (pciClass & static_cast<unsigned long>(bit)) != 0) continue;
    char target[4096];
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t n = ::readlink((device + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;  // not bound: the channel is free as far as this controller goes
    target[n] = '\0';
    // The link's last component is the driver name: "../../bus/pci/drivers/ata_piix" gives
    // "ata_piix".
    const char* name = std::strrchr(target, '/');
    holder = std::string(name == nullptr ? target : name + 1) + " (" + entry->d_name + ")";
    break;
  }
  ::closedir(devices);
  return holder;
}

std::string ChannelClaim(const std::string& procRoot, const std::string& sysRoot,
                         std::uint16_t base) {
  std::string holder = ClaimInIoports(ReadText(procRoot + "/ioports"), base);
  // An unknown state also returns here, so sysfs is consulted only when the port listing was
  // legible and named no holder.
  if (!holder.empty()) return holder + " (/proc/ioports)";
  holder = ClaimInSysfs(sysRoot, base);
  if (!holder.empty()) return "bound to " + holder;
  return "";
}

}  // namespace platform::host
