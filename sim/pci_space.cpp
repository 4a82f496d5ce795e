// The simulated PCI configuration space.
#include "sim/pci_space.h"

namespace sim {
namespace {

// Serves register reads and writes from a map of functions to registers that the constructor fills
// from the configuration. Direct access and the port pair end in the same ReadLocked and
// WriteLocked, which rely on their callers holding the mutex. The data port works on the address
// latched last, so the address port must be written first.
constexpr std::uint32_t kEnable = 0x80000000u;
constexpr std::uint32_t kAddressPort = 0xCF8;
constexpr std::uint32_t kDataPort = 0xCFC;

// Yields the form used as the map key: 0x80000844 becomes 0x80000800.
std::uint32_t FunctionOf(std::uint32_t address) {
  return (address & 0x00FFFF00u) | kEnable;
}

std::uint8_t RegisterOf(std::uint32_t address) {
  return static_cast<std::uint8_t>(address & 0xFC);
}

}  // namespace

PciSpace::PciSpace(const PciConfig& config) {
  for (const PciFunctionConfig& f : config.functions) {
    // Masking keeps an oversized device or function number out of its neighbour's bits; bus 0,
    // device 2, function 5 gives 0x80001500.
    const std::uint32_t address = kEnable | static_cast<std::uint32_t>(f.bus) << 16 |
                                  static_cast<std::uint32_t>(f.device & 31) << 11 |
                                  static_cast<std::uint32_t>(f.function & 7) << 8;
    // Creates the entry even when no registers are given, so the function exists and reads 0
    // instead of all ones.
    auto& registers = functions_[address];
    for (const auto& [reg, value] : f.registers) registers[reg & 0xFC] = value;
  }
}

std::uint32_t PciSpace::ReadLocked(std::uint32_t address) const {
  if ((address & kEnable) == 0) return 0xFFFFFFFFu;
  auto function = functions_.find(FunctionOf(address));
  if (function == functions_.end()) return 0xFFFFFFFFu;
  auto reg = function->second.find(RegisterOf(address));
  return reg == function->second.end() ? 0 : reg->second;
}

void PciSpace::WriteLocked(std::uint32_t address, std::uint32_t value) {
  writes_.push_back({address, value});
  if ((address & kEnable) == 0 || RegisterOf(address) == 0) return;
  auto function = functions_.find(FunctionOf(address));
  // Looked up with find, so that a write cannot bring a missing function into being.
  if (function != functions_.end()) function->second[RegisterOf(address)] = value;
}

std::uint32_t PciSpace::Read(std::uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadLocked(address);
}

void PciSpace::Write(std::uint32_t address, std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked(address, value);
}

std::uint32_t PciSpace::ReadPort(std::uint32_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port == kAddressPort) return addressLatch_;
  if (port == kDataPort) return ReadLocked(addressLatch_);
  return 0xFFFFFFFFu;
}

void PciSpace::WritePort(std::uint32_t port, std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port == kAddressPort) addressLatch_ = value;
  // With the enable bit clear the write stops here and is not recorded, unlike one through Write.
  if (port == kDataPort && (addressLatch_ & kEnable) != 0) WriteLocked(addressLatch_, value);
}

std::vector<PciWrite> PciSpace::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::map<std::uint32_t, std::uint32_t> PciSpace::Registers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::uint32_t, std::uint32_t> out;
  for (const auto& [function, registers] : functions_)
    for (const auto& [reg, value] : registers) out[function | reg] = value;
  return out;
}

}  // namespace sim
