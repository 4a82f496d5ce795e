// The PCI configuration space of the port-I/O path, reached by mechanism-1 configuration
// addresses (0x80000000 + bus x 65536 + device x 2048 + function x 256 + register): through the
// address port 0xCF8 and the data port 0xCFC, or directly (the 9x driver's own codes).
//
// Functions are as configured; every register of an existing function that was not given
// reads 0, register 0 (vendor and device) cannot be written, and every register of a function
// that does not exist reads all ones. Every write is recorded in order, also one that changed
// nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace sim {

// The SiS 5513 IDE function's register 0.
inline constexpr std::uint32_t kSis5513Id = 0x55131039;

struct PciFunctionConfig {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  std::map<std::uint8_t, std::uint32_t> registers;  // dword-aligned register -> value
};

struct PciConfig {
  std::vector<PciFunctionConfig> functions;
};

struct PciWrite {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
};

class PciSpace {
 public:
  explicit PciSpace(const PciConfig& config);
  PciSpace(const PciSpace&) = delete;
  PciSpace& operator=(const PciSpace&) = delete;

  // A configuration address without the enable bit reads all ones and writes nothing.
  std::uint32_t Read(std::uint32_t address) const;
  void Write(std::uint32_t address, std::uint32_t value);

  // Mechanism 1: the address port keeps the address; the data port reads or writes the
  // register it names. Other ports read all ones and ignore writes.
  std::uint32_t ReadPort(std::uint32_t port) const;
  void WritePort(std::uint32_t port, std::uint32_t value);

  // ---- Inspection ----
  std::vector<PciWrite> Writes() const;
  // Every register of every function: configuration address -> value.
  std::map<std::uint32_t, std::uint32_t> Registers() const;

 private:
  std::uint32_t ReadLocked(std::uint32_t address) const;
  void WriteLocked(std::uint32_t address, std::uint32_t value);

  mutable std::mutex mutex_;
  // function address (register bits clear, enable bit set) -> register -> value
  std::map<std::uint32_t, std::map<std::uint8_t, std::uint32_t>> functions_;
  std::uint32_t addressLatch_ = 0;
  std::vector<PciWrite> writes_;
};

}  // namespace sim
