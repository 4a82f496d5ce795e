// The PCI configuration space: mechanism-1 addresses through the ports and directly, functions
// that do not exist, and the record of writes.
#include "sim/pci_space.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Builds a small PCI machine and checks that direct access and the port pair 0xCF8 and 0xCFC reach
// the same registers. Through the ports, the address is written first and the data port then acts
// on it. Address packs such an address for bus 0, with the enable bit on top: device 2, function
// 1, register 0x40 gives 0x80001140.
constexpr std::uint32_t Address(std::uint32_t device, std::uint32_t function, std::uint32_t reg) {
  return 0x80000000u | device << 11 | function << 8 | reg;
}

// Two functions, given as bus, device, function and registers: one register on the first and three
// on the second, the four that the last check of the write test counts.
PciConfig SisMachine() {
  PciConfig config;
  config.functions.push_back({0, 0, 0, {{0x00, 0x06301039}}});
  config.functions.push_back(
      {0, 2, 1, {{0x00, kSis5513Id}, {0x40, 0x11223344}, {0x44, 0x12345678}}});
  return config;
}

TEST(PciSpaceTest, ReadsRegistersByConfigurationAddress) {
  PciSpace pci(SisMachine());
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t value;
  } cases[] = {
      {"host bridge", Address(0, 0, 0), 0x06301039},
      {"SiS 5513 at device 2, function 1", Address(2, 1, 0), kSis5513Id},
      {"timing register 0x40", Address(2, 1, 0x40), 0x11223344},
      {"timing register 0x44", Address(2, 1, 0x44), 0x12345678},
      {"a register not given reads 0", Address(2, 1, 0x48), 0},
      {"byte address within a dword", Address(2, 1, 0x46), 0x12345678},
      {"a function that does not exist", Address(2, 0, 0), 0xFFFFFFFF},
      {"a device that does not exist", Address(31, 1, 0), 0xFFFFFFFF},
      {"another bus", Address(2, 1, 0) | 1u << 16, 0xFFFFFFFF},
      {"without the enable bit", Address(2, 1, 0x40) & 0x7FFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pci.Read(c.address), c.value);
    // The address port keeps its value, so it must be set before the data port is read. The cases
    // include 0x46, which reads the whole dword at 0x44.
    pci.WritePort(0xCF8, c.address);
    EXPECT_EQ(pci.ReadPort(0xCF8), c.address);
    EXPECT_EQ(pci.ReadPort(0xCFC), c.value) << "the same through the data port";
  }
  EXPECT_EQ(pci.ReadPort(0x1F7), 0xFFFFFFFFu) << "not a configuration port";
}

TEST(PciSpaceTest, WritesChangeRegistersAndAreRecordedInOrder) {
  PciSpace pci(SisMachine());
  pci.WritePort(0xCF8, Address(2, 1, 0x44));
  pci.WritePort(0xCFC, 0x05035678);            // through the ports
  pci.Write(Address(2, 1, 0x40), 0xAABB0503);  // directly, as the 9x driver does
  pci.Write(Address(2, 1, 0x00), 0);           // register 0 keeps the identity
  pci.Write(Address(9, 0, 0x40), 1);           // no such function: nothing changes
  pci.WritePort(0xCF8, Address(2, 1, 0x44) & 0x7FFFFFFF);
  pci.WritePort(0xCFC, 7);  // the address port does not enable an access: no write at all

  EXPECT_EQ(pci.Read(Address(2, 1, 0x44)), 0x05035678u);
  EXPECT_EQ(pci.Read(Address(2, 1, 0x40)), 0xAABB0503u);
  EXPECT_EQ(pci.Read(Address(2, 1, 0x00)), kSis5513Id);
  EXPECT_EQ(pci.Read(Address(9, 0, 0x40)), 0xFFFFFFFFu);
  const std::vector<PciWrite> writes = pci.Writes();
  // One write through the ports and three direct ones. Those to register 0 and to the missing
  // function are recorded although they change nothing; the one without the enable bit is not.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].address, Address(2, 1, 0x44));
  EXPECT_EQ(writes[0].value, 0x05035678u);
  EXPECT_EQ(writes[1].address, Address(2, 1, 0x40));
  EXPECT_EQ(writes[3].address, Address(9, 0, 0x40));
  const auto registers = pci.Registers();
  EXPECT_EQ(registers.at(Address(2, 1, 0x44)), 0x05035678u);
  EXPECT_EQ(registers.at(Address(0, 0, 0)), 0x06301039u);
  // Still the four registers of the start: writing to device 9 has not created one.
  EXPECT_EQ(registers.size(), 4u);
}

}  // namespace
}  // namespace sim
