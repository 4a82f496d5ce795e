// PCI configuration space as the port-I/O driver offers it: the mechanism-1 ports 0xCF8
// (configuration address) and 0xCFC..0xCFF (data) taken as configuration cycles and carried
// out through sysfs (/sys/bus/pci/devices/DDDD:BB:DD.F/config). The kernel serialises those
// with its own configuration cycles; the real ports are never touched from here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace platform::host {

// A mechanism-1 configuration address: enable bit 31, bus 23..16, device 15..11, function
// 10..8, register 7..2. Bits 30..24 are reserved, bits 1..0 are always read as 0.
struct ConfigAddress {
  bool enabled = false;
  bool reserved = false;  // a reserved bit is set: no configuration cycle is made
  int bus = 0;
  int device = 0;
  int function = 0;
  int reg = 0;  // dword-aligned register
};
ConfigAddress DecodeConfigAddress(std::uint32_t address);

// The sysfs configuration file of a function (domain 0, the only one mechanism 1 reaches).
std::string ConfigFile(const std::string& sysRoot, const ConfigAddress& address);

class PciConfigPorts {
 public:
  static constexpr std::uint32_t kAddressPort = 0xCF8;
  static constexpr std::uint32_t kDataPort = 0xCFC;
  explicit PciConfigPorts(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}
  static bool Handles(std::uint32_t port) { return port >= 0xCF8 && port <= 0xCFF; }

  // A read of `width` bytes (1, 2 or 4) at `port`. The address port reads back the latched
  // address (dword only); the data ports read the latched function's register, all ones for a
  // function that does not exist or an address without the enable bit. False with the last
  // error set when the access is not one the mechanism has (byte access to 0xCF8..0xCFB,
  // crossing 0xCFF) or the kernel refused the read.
  bool Read(std::uint32_t port, int width, std::uint32_t* value);
  // A write: to the address port latches it (dword only); to the data ports writes the
  // register, which needs the right to write the function's configuration file, a register
  // that reads back (so nothing is written on top of a value the caller could not have seen)
  // and a function with no kernel driver bound (error 5 otherwise).
  bool Write(std::uint32_t port, int width, std::uint32_t value);
  // What the last call did, for the trace ("pci 0000:00:00.0 reg 0x00", "no such function").
  const std::string& note() const { return note_; }

 private:
  // Reads `width` bytes at `offset` of the file; 1 read, 0 no such function, -1 refused.
  int ReadFile(const std::string& path, int offset, int width, std::uint32_t* value);

  std::string sysRoot_;
  std::uint32_t latch_ = 0;
  std::string note_;
};

}  // namespace platform::host
