// A device at an IDE place: identification with its delay, the DMA transfer modes, flash
// access, and the device reset that runs the firmware in the chip.
#include "sim/ide_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sim/tests/cdb.h"

namespace sim {
namespace {

class IdeDeviceTest : public ::testing::Test {
 protected:
  void Make(IdeDeviceConfig config) {
    DriveConfig d;
    d.vendor = "VELMORA ";
    d.product = "DVDRW ZQX-7410BX";
    d.revision = "KM01";
    d.powerOnUnitAttention = false;
    drive = std::make_unique<Drive>(d, clock);
    device = std::make_unique<IdeDevice>(config, *drive);
  }
  // Polls after a select until done; the number of polls, 0 when never done within `limit`.
  int PollsUntilDone(int limit, std::uint8_t* reply) {
    for (int i = 1; i <= limit; ++i)
      if (device->IdentifyStatus(reply)) return i;
    return 0;
  }
  Clock clock{1000};
  std::unique_ptr<Drive> drive;
  std::unique_ptr<IdeDevice> device;
};

TEST_F(IdeDeviceTest, IdentificationIsDoneAfterTheConfiguredPolls) {
  for (std::uint32_t calls : {1u, 4u, 101u, 102u}) {
    SCOPED_TRACE(calls);
    IdeDeviceConfig config;
    config.identifyCalls = calls;
    Make(config);
    std::uint8_t reply[512];
    std::memset(reply, 0xEE, sizeof reply);
    ASSERT_TRUE(device->Select());
    // The engine gives up after 101 polls: a device slower than that is not found.
    EXPECT_EQ(PollsUntilDone(101, reply), calls <= 101 ? static_cast<int>(calls) : 0);
    if (calls > 101) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 8, 28), "VELMORA DVDRW ZQX-7410BXKM01");
    EXPECT_EQ(reply[0], 0x05);
    EXPECT_EQ(reply[511], 0) << "the rest of the reply is cleared";
    EXPECT_TRUE(device->IdentifyStatus(reply)) << "stays done until the next select";
    device->Select();
    EXPECT_EQ(PollsUntilDone(101, reply), static_cast<int>(calls)) << "a select starts again";
  }
}

TEST_F(IdeDeviceTest, ADeviceThatDoesNotAnswerIsNeverDone) {
  Make({});
  device->SetAnswering(false);
  std::uint8_t reply[512] = {};
  EXPECT_FALSE(device->Select());
  EXPECT_EQ(PollsUntilDone(200, reply), 0);
  EXPECT_FALSE(device->IdentifyData(reply));
  EXPECT_FALSE(device->StartFlashAccess());
  device->SetAnswering(true);
  device->Select();
  EXPECT_EQ(PollsUntilDone(200, reply), 1);
}

TEST_F(IdeDeviceTest, TransferModesAreSelectedAndAResetRestoresThePowerOnMode) {
  IdeDeviceConfig config;
  config.dma = {
      .mwdmaSupported = 0x07, .mwdmaSelected = 0x00, .udmaSupported = 0x1F, .udmaSelected = 0x04};
  struct Case {
    std::uint8_t value;
    bool ok;
    std::uint8_t mwdma;  // selected after the call
    std::uint8_t udma;
  } cases[] = {
      {0x22, true, 0x04, 0x00},   // multiword DMA 2 replaces Ultra DMA
      {0x44, true, 0x00, 0x10},   // Ultra DMA 4
      {0x45, false, 0x00, 0x04},  // Ultra DMA 5 not supported
      {0x23, false, 0x00, 0x04},  // multiword DMA 3 not supported
      {0x0C, true, 0x00, 0x04},   // PIO 4: the DMA selection stays
      {0x80, false, 0x00, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.value));
    Make(config);
    EXPECT_EQ(device->SetTransferMode(c.value), c.ok);
    EXPECT_EQ(device->MwdmaSelected(), c.mwdma);
    EXPECT_EQ(device->UdmaSelected(), c.udma);
    std::uint8_t data[512];
    ASSERT_TRUE(device->IdentifyData(data));
    EXPECT_EQ(data[0] | data[1] << 8, 0x85C0) << "an ATAPI CD/DVD device";
    EXPECT_EQ(data[126], 0x07);  // word 63 low: supported
    EXPECT_EQ(data[127], c.mwdma);
    EXPECT_EQ(data[176], 0x1F);  // word 88 low: supported
    EXPECT_EQ(data[177], c.udma);
    device->Reset();
    EXPECT_EQ(device->MwdmaSelected(), 0x00) << "power-on mode after a reset";
    EXPECT_EQ(device->UdmaSelected(), 0x04);
  }
}

TEST_F(IdeDeviceTest, AResetEndsFlashAccessAndRunsTheFirmwareInTheChip) {
  Make({});
  EXPECT_FALSE(device->FlashAccess());
  ASSERT_TRUE(device->StartFlashAccess());
  EXPECT_TRUE(device->FlashAccess());

  std::vector<std::uint8_t> image(1024, 0x5A);
  std::memcpy(image.data() + kRevisionMarkerOffset, "REV=KM0M", 8);
  device->chip().Erase();
  for (std::uint32_t a = 0; a < image.size(); a += 128)
    device->chip().Program(a, image.data() + a, 128, ProgramSequence::kByteProgram);
  EXPECT_EQ(drive->Revision(), "KM01") << "the old firmware runs until the reset";

  device->Reset();
  EXPECT_FALSE(device->FlashAccess());
  EXPECT_EQ(device->Resets(), 1);
  EXPECT_EQ(drive->Revision(), "KM0M");
  // The pass-through sees it too: a power-on unit attention, then the new revision.
  testing::Cdb inquiry = testing::InquiryCdb(36);
  std::vector<std::uint8_t> data(36);
  Reply r = drive->Execute(inquiry.data(), inquiry.size(), Direction::kIn, data.data(), 36);
  EXPECT_EQ(r.outcome, Outcome::kGood);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()) + 32, 4), "KM0M");
  testing::Cdb ready = testing::TestUnitReadyCdb();
  r = drive->Execute(ready.data(), ready.size(), Direction::kNone, nullptr, 0);
  EXPECT_EQ(r.sense, kSensePowerOnReset);

  // A chip written wrong shows a wrong revision after the next reset.
  device->chip().Erase();
  device->Reset();
  EXPECT_EQ(drive->Revision(), "????");
}

}  // namespace
}  // namespace sim
