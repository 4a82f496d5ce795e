// A simulated machine with one optical drive E:, a drive access object with E: selected, and
// readers of the commands the drive received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/atapi_device.h"
#include "sim/drive.h"
#include "sim/os/sim_machine.h"
#include "tools/demo_image.h"

namespace flash_test {

// Machine seconds per real second: the 3-second activation pause and the worker's 1-second
// pause pass in a few real milliseconds.
inline constexpr double kMachineSpeed = 10000;

// A drive with vendor commands, no disc and no timings: every command answers at once.
inline sim::DriveConfig PlainDrive(const std::string& revision = "KM01") {
  sim::DriveConfig drive;
  drive.letter = 'E';
  drive.revision = revision;
  return drive;
}

// One WRITE BUFFER as the drive received it.
struct BufferWrite {
  std::uint32_t offset;
  std::uint32_t length;
  std::uint8_t control;
  bool operator==(const BufferWrite&) const = default;
};

inline std::uint32_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
inline std::uint32_t Be24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | Be16(p + 1);
}
inline std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | Be24(p + 1);
}

class SimDriveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    device_.reset();
    machine_.reset();
  }

  // Builds the machine with `drive` as E:, discovers it and selects it; forgets the commands
  // of the discovery.
  void Start(sim::DriveConfig drive) {
    sim::MachineConfig config;
    config.name = "flash-test";
    config.drives.push_back(std::move(drive));
    machine_ = std::make_unique<sim::os::ScopedSimMachine>(
        std::make_unique<sim::os::SimMachine>(std::move(config)));
    (*machine_)->SetSpeed(kMachineSpeed);
    device_ = std::make_unique<AtapiDevice>();
    ASSERT_EQ(device_->DriveCount(), 1);
    ASSERT_TRUE(device_->SelectDrive(0));
    drive_ = (*machine_)->DriveByLetter('E');
    ASSERT_NE(drive_, nullptr);
    drive_->ClearCommands();
  }

  // The commands received with `opcode` (and `byte1` when not negative), in order.
  std::vector<sim::CommandRecord> Received(std::uint8_t opcode, int byte1 = -1) const {
    std::vector<sim::CommandRecord> found;
    for (const sim::CommandRecord& c : drive_->Commands())
      if (c.opcode == opcode && (byte1 < 0 || c.cdb[1] == byte1)) found.push_back(c);
    return found;
  }

  // Every WRITE BUFFER received: offset, length and control from its command block.
  std::vector<BufferWrite> BufferWrites() const {
    std::vector<BufferWrite> writes;
    for (const sim::CommandRecord& c : Received(sim::kOpWriteBuffer))
      writes.push_back({Be24(c.cdb.data() + 3), Be24(c.cdb.data() + 6), c.cdb[9]});
    return writes;
  }

  // Offsets of every READ BUFFER received.
  std::vector<std::uint32_t> BufferReads() const {
    std::vector<std::uint32_t> offsets;
    for (const sim::CommandRecord& c : Received(sim::kOpReadBuffer))
      offsets.push_back(Be24(c.cdb.data() + 3));
    return offsets;
  }

  std::unique_ptr<sim::os::ScopedSimMachine> machine_;
  std::unique_ptr<AtapiDevice> device_;
  sim::Drive* drive_ = nullptr;
};

// The image offsets 0, step, 2 * step ... below `end`, `times` times over.
inline std::vector<std::uint32_t> Offsets(std::uint32_t end, std::uint32_t step, int times = 1) {
  std::vector<std::uint32_t> offsets;
  for (int t = 0; t < times; ++t)
    for (std::uint32_t at = 0; at < end; at += step) offsets.push_back(at);
  return offsets;
}

}  // namespace flash_test
