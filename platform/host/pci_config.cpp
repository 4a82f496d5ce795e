// Mechanism-1 configuration cycles through sysfs.
#include "platform/host/pci_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/errors.h"
#include "platform/types.h"

namespace platform::host {
namespace {

// Zero-padded but not cut: `digits` is a minimum, so Hex(5, 2) gives "0x05" while a larger value
// keeps its extra digits. Eight digits, the prefix and the terminator need 11 bytes of `text`.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string Place(const ConfigAddress& a, int offset) {
  char text[48];
  std::snprintf(text, sizeof text, "pci 0000:%02x:%02x.%d reg 0x%02X", a.bus, a.device, a.function,
                a.reg + offset);
  return text;
}

}  // namespace

// Only splits the bits; whether the function exists shows later, when its file is opened.
// 0x8000FA10 gives enabled, bus 0, device 31, function 2, register 0x10.
ConfigAddress DecodeConfigAddress(std::uint32_t address) {
  ConfigAddress a;
  a.enabled = (address & 0x80000000u) != 0;
  a.reserved = (address & 0x7F000000u) != 0;
  a.bus = static_cast<int>((address >> 16) & 0xFF);
  a.device = static_cast<int>((address >> 11) & 0x1F);
  a.function = static_cast<int>((address >> 8) & 0x07);
  a.reg = static_cast<int>(address & 0xFC);
  return a;
}

// The name must match the kernel's spelling exactly: lower-case hex, two digits for bus and
// device, one for the function. Bus 0, device 31, function 2 becomes "0000:00:1f.2".
std::string ConfigFile(const std::string& sysRoot, const ConfigAddress& a) {
  char name[32];
  std::snprintf(name, sizeof name, "0000:%02x:%02x.%d", a.bus, a.device, a.function);
  return sysRoot + "/bus/pci/devices/" + name + "/config";
}

// The kernel driver bound to the function whose configuration file is `configFile`, or empty.
std::string BoundDriver(const std::string& configFile) {
  // Swaps the last component, "config", for the function's "driver" link.
  const std::string link = configFile.substr(0, configFile.rfind('/')) + "/driver";
  char target[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  // The driver's name is the link's last component: "../../bus/pci/drivers/ahci" gives "ahci".
  const char* base = std::strrchr(target, '/');
  return base == nullptr ? target : base + 1;
}

// Keeps "absent" apart from "refused" because Read turns the first into all ones and the second
// into a failure. Only -1 goes through FailWithErrno; on 0 the caller picks the error itself.
// `value` is written only on 1.
int PciConfigPorts::ReadFile(const std::string& path, int offset, int width, std::uint32_t* value) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    FailWithErrno(errno);
    return -1;
  }
  std::uint8_t bytes[4] = {};
  ssize_t n = ::pread(fd, bytes, static_cast<std::size_t>(width), offset);
  // Taken before close, which may change errno.
  int error = errno;
  ::close(fd);
  if (n != width) {
    // Beyond the first 64 bytes the kernel shows a function's registers only to a process
    // with CAP_SYS_ADMIN; it reads as a short file.
    if (n >= 0) error = EACCES;
    FailWithErrno(error);
    return -1;
  }
  *value = 0;
  // Configuration space is little-endian: the bytes 86 80 become 0x8086 whatever the byte order of
  // the host.
  for (int i = 0; i < width; ++i) *value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return 1;
}

// A data read depends on the address latched by an earlier Write to the address port; until then
// the latch is 0, which lacks the enable bit, and the read gives all ones.
bool PciConfigPorts::Read(std::uint32_t port, int width, std::uint32_t* value) {
  note_.clear();
  // Checked first because the mask shifts below and ReadFile's four-byte buffer rely on these
  // widths.
  if (width != 1 && width != 2 && width != 4) return Fail(kErrorInvalidParameter);
  if (port < kDataPort) {
    // 0xCF8 is the address register only as a dword; other accesses there reach other
    // registers of the chipset (0xCF9 resets the computer on many).
    if (port != kAddressPort || width != 4) return Fail(kErrorAccessDenied);
    *value = latch_;
    note_ = "pci address ";
    note_ += Hex(latch_, 8);
    return true;
  }
  const int offset = static_cast<int>(port - kDataPort);
  // The access must stay inside the dword: a word at 0xCFE ends at 4 and passes, a dword there
  // would end at 6 and fails.
  if (offset + width > 4) return Fail(kErrorInvalidParameter);
  const ConfigAddress a = DecodeConfigAddress(latch_);
  // Width 4 is a case of its own because shifting a 32-bit value by 32 is undefined; width 2 gives
  // 0xFFFF.
  const std::uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  if (!a.enabled || a.reserved) {
    *value = ones;
    note_ = "no configuration cycle: address ";
    note_ += Hex(latch_, 8);
    return true;
  }
  note_ = Place(a, offset);
  // The port's offset picks the byte within the latched dword: register 0x10 read through 0xCFE is
  // file offset 0x12.
  const int found = ReadFile(ConfigFile(sysRoot_, a), a.reg + offset, width, value);
  if (found < 0) {
    note_ += ": read refused";
    return false;
  }
  if (found == 0) {
    *value = ones;  // no such function: the bus reads all ones
    note_ += ": no such function";
  }
  return true;
}

// A data write passes its checks in order: valid access, enabled address, readable register, no
// bound driver. The file is opened for writing only after all of them.
bool PciConfigPorts::Write(std::uint32_t port, int width, std::uint32_t value) {
  note_.clear();
  if (width != 1 && width != 2 && width != 4) return Fail(kErrorInvalidParameter);
  if (port < kDataPort) {
    if (port != kAddressPort || width != 4) return Fail(kErrorAccessDenied);
    // Latched as given, reserved bits included, so the address port reads back exactly this value;
    // it is judged only when a data port is used.
    latch_ = value;
    note_ = "pci address ";
    note_ += Hex(value, 8);
    return true;
  }
  const int offset = static_cast<int>(port - kDataPort);
  if (offset + width > 4) return Fail(kErrorInvalidParameter);
  const ConfigAddress a = DecodeConfigAddress(latch_);
  if (!a.enabled || a.reserved) {
    note_ = "no configuration cycle: address ";
    note_ += Hex(latch_, 8);
    // A read of such an address succeeds with all ones, but a write fails, so the caller learns
    // that nothing was stored.
    return Fail(kErrorInvalidParameter);
  }
  note_ = Place(a, offset);
  const std::string path = ConfigFile(sysRoot_, a);
  std::uint32_t before = 0;
  // Besides proving the register readable, this supplies the old value for the note.
  const int found = ReadFile(path, a.reg + offset, width, &before);
  if (found <= 0) {
    // ReadFile reports no error for an absent function, so it is set here; for -1 it already has.
    if (found == 0) SetLastError(kErrorFileNotFound);
    note_ += found == 0 ? ": no such function" : ": read refused, not written";
    return false;
  }
  // A function a kernel driver uses is the driver's: its registers are never changed from here.
  if (const std::string driver = BoundDriver(path); !driver.empty()) {
    note_ += ": bound to " + driver + ", not written";
    return Fail(kErrorAccessDenied);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    note_ += ": write refused";
    return FailWithErrno(errno);
  }
  std::uint8_t bytes[4];
  // Lowest byte first, as ReadFile assembles them. Only the first `width` bytes are written:
  // 0x1234 as a word goes out as 34 12.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  ssize_t n = ::pwrite(fd, bytes, static_cast<std::size_t>(width), a.reg + offset);
  // A short write sets no errno, so it counts as an I/O error.
  int error = n < 0 ? errno : EIO;
  ::close(fd);
  if (n != width) {
    note_ += ": write refused";
    return FailWithErrno(error);
  }
  note_ += ' ';
  note_ += Hex(before, 2 * width);
  note_ += " -> ";
  // Masked to the bytes actually written, since Hex does not trim: 0x12345 written as a word shows
  // as 0x2345.
  note_ += Hex(value & (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1), 2 * width);
  SetLastError(kErrorSuccess);
  return true;
}

}  // namespace platform::host
