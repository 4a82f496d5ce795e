// The vendor download: 4096-byte blocks with their byte sums, the begin command by revision,
// whole-image retries and the end command, proven by what the simulated drive committed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flash/tests/flash_fixture.h"

namespace flash_test {
namespace {

using ::testing::ElementsAreArray;

constexpr std::int32_t kImageSize = 131072;
constexpr std::uint32_t kBlocks = kImageSize / 4096;

class VendorWriteTest : public SimDriveTest {
 protected:
  std::vector<std::uint32_t> BlockAddresses() const {
    std::vector<std::uint32_t> addresses;
    for (const sim::CommandRecord& c : Received(sim::kOpVendorDownload, 0x03))
      addresses.push_back(Be32(c.cdb.data() + 2));
    return addresses;
  }

  // Fails the 32nd block of `attempts` successive attempts. Armed latest first: a fault the
  // drive finds hit first keeps the faults after it from counting that command.
  void FailLastBlockOf(int attempts) {
    for (int a = attempts; a >= 1; --a)
      drive_->InjectFault({.kind = sim::FaultKind::kSense,
                           .opcode = sim::kOpVendorDownload,
                           .byte1 = 0x03,
                           .nth = kBlocks * static_cast<std::uint32_t>(a),
                           .sense = {3, 0x0C, 0x00}});
  }
};

TEST_F(VendorWriteTest, WritesThirtyTwoSummedBlocksAndCommitsTheImage) {
  Start(PlainDrive("KM01"));
  const auto image = pack::MakeDemoImage("KM0M", kImageSize);

  ASSERT_TRUE(device_->FlashByVendorWrite(image.data(), kImageSize));

  // Begin, the 32 blocks in order, then the end with the image length.
  const auto commands = Received(sim::kOpVendorDownload);
  ASSERT_EQ(commands.size(), kBlocks + 2);
  EXPECT_EQ(commands.front().cdb[1], 0x01);
  EXPECT_EQ(commands.back().cdb[1], 0x04);
  EXPECT_EQ(Be32(commands.back().cdb.data() + 6), static_cast<std::uint32_t>(kImageSize));
  EXPECT_EQ(commands.back().cdb[11], 0x01);
  EXPECT_THAT(BlockAddresses(), ElementsAreArray(Offsets(kImageSize, 4096)));
  for (const sim::CommandRecord& block : Received(sim::kOpVendorDownload, 0x03)) {
    EXPECT_EQ(block.dataLength, 4098u);
    EXPECT_EQ(Be16(block.cdb.data() + 8), 4098u);
    EXPECT_EQ(block.direction, sim::Direction::kOut);
  }
  // The drive refuses a block whose sum is wrong, so the committed bytes prove every sum.
  EXPECT_EQ(drive_->CommittedFirmware(), image);
  EXPECT_EQ(drive_->Revision(), "KM0M");
}

TEST_F(VendorWriteTest, BeginIsSentUnlessTheRevisionStartsWithZero) {
  struct Case {
    const char* revision;
    std::size_t begins;
  };
  for (const Case& c : {Case{"0M08", 0}, Case{"KM01", 1}, Case{"1.00", 1}, Case{" 0AB", 1}}) {
    SCOPED_TRACE(c.revision);
    Start(PlainDrive(c.revision));
    const auto image = pack::MakeDemoImage("KM0M", kImageSize);
    ASSERT_TRUE(device_->FlashByVendorWrite(image.data(), kImageSize));
    EXPECT_EQ(Received(sim::kOpVendorDownload, 0x01).size(), c.begins);
    if (c.begins == 1) {
      EXPECT_EQ(drive_->Commands().front().cdb[1], 0x01);
    }
    EXPECT_EQ(drive_->CommittedFirmware(), image);
    TearDown();
  }
}

TEST_F(VendorWriteTest, FailureInTheLastBlockRestartsFromBlockZero) {
  Start(PlainDrive());
  FailLastBlockOf(2);
  const auto image = pack::MakeDemoImage("KM0M", kImageSize);

  ASSERT_TRUE(device_->FlashByVendorWrite(image.data(), kImageSize));

  EXPECT_THAT(BlockAddresses(), ElementsAreArray(Offsets(kImageSize, 4096, 3)));
  EXPECT_EQ(Received(sim::kOpVendorDownload, 0x04).size(), 1u);
  EXPECT_EQ(drive_->CommittedFirmware(), image);
}

TEST_F(VendorWriteTest, ThreeFailedAttemptsEndWithoutTheEndCommand) {
  Start(PlainDrive());
  FailLastBlockOf(3);
  const auto image = pack::MakeDemoImage("KM0M", kImageSize);

  EXPECT_FALSE(device_->FlashByVendorWrite(image.data(), kImageSize));

  EXPECT_THAT(BlockAddresses(), ElementsAreArray(Offsets(kImageSize, 4096, 3)));
  EXPECT_TRUE(Received(sim::kOpVendorDownload, 0x04).empty());
  EXPECT_FALSE(drive_->HasCommittedFirmware());
  EXPECT_EQ(drive_->Revision(), "KM01");
}

TEST_F(VendorWriteTest, FailedBeginOrEndFailsTheWrite) {
  struct Case {
    const char* name;
    std::uint8_t byte1;
    std::size_t blocksSent;
  };
  for (const Case& c : {Case{"begin", 0x01, 0}, Case{"end", 0x04, kBlocks}}) {
    SCOPED_TRACE(c.name);
    Start(PlainDrive());
    drive_->InjectFault({.kind = sim::FaultKind::kSense,
                         .opcode = sim::kOpVendorDownload,
                         .byte1 = c.byte1,
                         .sense = {5, 0x2C, 0x00}});
    const auto image = pack::MakeDemoImage("KM0M", kImageSize);
    EXPECT_FALSE(device_->FlashByVendorWrite(image.data(), kImageSize));
    EXPECT_EQ(Received(sim::kOpVendorDownload, 0x03).size(), c.blocksSent);
    EXPECT_FALSE(drive_->HasCommittedFirmware());
    TearDown();
  }
}

TEST_F(VendorWriteTest, ARemainderShorterThanABlockIsNotWritten) {
  Start(PlainDrive());
  const auto image = pack::MakeDemoImage("KM0M", 3 * 4096 + 100);

  // The end still carries the whole size; this drive refuses it, since it never received the
  // last 100 bytes.
  EXPECT_FALSE(device_->FlashByVendorWrite(image.data(), static_cast<std::int32_t>(image.size())));

  EXPECT_THAT(BlockAddresses(), ElementsAreArray(Offsets(3 * 4096, 4096)));
  EXPECT_EQ(Be32(Received(sim::kOpVendorDownload, 0x04).at(0).cdb.data() + 6), image.size());
  EXPECT_FALSE(drive_->HasCommittedFirmware());
}

TEST_F(VendorWriteTest, AnImageWithoutAWholeBlockIsRefusedBeforeAnyCommand) {
  Start(PlainDrive());
  const auto image = pack::MakeDemoImage("KM0M", 4095);
  for (std::int32_t size : {0, -4096, 4095}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(device_->FlashByVendorWrite(image.data(), size));
  }
  EXPECT_FALSE(device_->FlashByVendorWrite(nullptr, kImageSize));
  EXPECT_TRUE(drive_->Commands().empty());
}

}  // namespace
}  // namespace flash_test
