// The write-buffer flash: preparation, boot profile, 2048-byte chunks each read back and
// compared, whole-image retries and the activation command, proven by what the simulated drive
// received and committed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "flash/tests/flash_fixture.h"

namespace flash_test {
namespace {

using ::testing::ElementsAreArray;

constexpr std::int32_t kSmallImage = 32768;  // 16 chunks
constexpr std::uint32_t kSmallChunks = kSmallImage / 2048;

class WriteBufferTest : public SimDriveTest {
 protected:
  // Offsets of the image chunks written (control 0 at offsets below the profile area).
  std::vector<std::uint32_t> ChunkWrites() const {
    std::vector<std::uint32_t> offsets;
    for (const BufferWrite& w : BufferWrites())
      if (w.control == 0x00 && w.length == 2048) offsets.push_back(w.offset);
    return offsets;
  }

  std::size_t Activations() const {
    std::size_t n = 0;
    for (const BufferWrite& w : BufferWrites())
      if (w.control == 0x80 || w.control == 0xA0) ++n;
    return n;
  }
};

TEST_F(WriteBufferTest, ProfileThenEveryChunkWrittenAndReadBackThenActivation) {
  sim::DriveConfig config = PlainDrive();
  config.flashId = std::array<std::uint8_t, 4>{0xBF, 0xD6, 0x00, 0x01};
  Start(config);
  // A machine clock slow enough that the real time between two commands cannot stand in for
  // the pause before the activation.
  (*machine_)->SetSpeed(100);
  // Another time-out beforehand: only the flash's own setting can give the drive 108000 s.
  device_->SetTimeout(30);
  const auto image = pack::MakeDemoImage("KM0M", 1048576);

  ASSERT_TRUE(device_->FlashByWriteBuffer(image.data(), 1048576, true));

  // Readiness, stop and flash identity come before anything is written.
  const auto commands = drive_->Commands();
  std::size_t firstWrite = 0;
  while (firstWrite < commands.size() && commands[firstWrite].opcode != sim::kOpWriteBuffer)
    ++firstWrite;
  std::vector<std::uint8_t> before;
  for (std::size_t i = 0; i < firstWrite; ++i) before.push_back(commands[i].opcode);
  EXPECT_THAT(before, ::testing::Contains(sim::kOpStartStopUnit));
  EXPECT_EQ(before.back(), sim::kOpVendorFlash);
  EXPECT_EQ(before.front(), sim::kOpTestUnitReady);

  // Then the profile, each chunk followed by its read-back, and the activation without data.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> expected = {{sim::kOpWriteBuffer, 0}};
  for (std::uint32_t at = 0; at < 1048576; at += 2048) {
    expected.push_back({sim::kOpWriteBuffer, at});
    expected.push_back({sim::kOpReadBuffer, at});
  }
  expected.push_back({sim::kOpWriteBuffer, 0});
  std::vector<std::pair<std::uint8_t, std::uint32_t>> got;
  for (std::size_t i = firstWrite; i < commands.size(); ++i) {
    const auto& c = commands[i];
    ASSERT_TRUE(c.opcode == sim::kOpWriteBuffer || c.opcode == sim::kOpReadBuffer);
    got.push_back({c.opcode, Be24(c.cdb.data() + 3)});
    if (i > firstWrite && i + 1 < commands.size()) {
      EXPECT_EQ(Be24(c.cdb.data() + 6), 2048u);
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(BufferWrites().front(), (BufferWrite{0, 1280, 0x7F}));
  EXPECT_EQ(BufferWrites().back(), (BufferWrite{0, 0, 0xA0}));
  EXPECT_EQ(commands.back().direction, sim::Direction::kNone);
  // Every command of the flash reached the drive with 108000 seconds to answer.
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const sim::CommandRecord& c) { return c.timeoutSeconds != 108000; }),
            0);
  // The activation comes 3 seconds of machine time after the last read-back at the earliest.
  const sim::CommandRecord& lastRead = commands[commands.size() - 2];
  ASSERT_EQ(lastRead.opcode, sim::kOpReadBuffer);
  EXPECT_GE(commands.back().machineNanos - lastRead.machineNanos, 3'000'000'000);

  EXPECT_TRUE(drive_->BootProfile().received);
  EXPECT_EQ(drive_->CommittedFirmware(), image);
  EXPECT_EQ(drive_->Revision(), "KM0M");
}

TEST_F(WriteBufferTest, ActivationControlFollowsTheBootCodeSetting) {
  for (const auto& [bootCode, control] : {std::pair{true, 0xA0}, std::pair{false, 0x80}}) {
    SCOPED_TRACE(bootCode);
    Start(PlainDrive());
    const auto image = pack::MakeDemoImage("KM0M", kSmallImage);
    ASSERT_TRUE(device_->FlashByWriteBuffer(image.data(), kSmallImage, bootCode));
    EXPECT_EQ(drive_->ActivationControl(), control);
    EXPECT_EQ(BufferWrites().back(), (BufferWrite{0, 0, static_cast<std::uint8_t>(control)}));
    EXPECT_EQ(drive_->Commands().back().dataLength, 0u);
    TearDown();
  }
}

TEST_F(WriteBufferTest, ReadBackDifferenceInTheLastChunkRewritesFromChunkZero) {
  Start(PlainDrive());
  drive_->InjectFault({.kind = sim::FaultKind::kCorruptReadBuffer,
                       .opcode = sim::kOpReadBuffer,
                       .nth = kSmallChunks,
                       .byteOffset = 2047,
                       .xorMask = 0x01});
  const auto image = pack::MakeDemoImage("KM0M", kSmallImage);

  ASSERT_TRUE(device_->FlashByWriteBuffer(image.data(), kSmallImage, true));

  EXPECT_THAT(ChunkWrites(), ElementsAreArray(Offsets(kSmallImage, 2048, 2)));
  EXPECT_THAT(BufferReads(), ElementsAreArray(Offsets(kSmallImage, 2048, 2)));
  EXPECT_EQ(Activations(), 1u);
  EXPECT_EQ(drive_->CommittedFirmware(), image);
}

TEST_F(WriteBufferTest, ThreeFailedAttemptsGiveFalseWithoutActivation) {
  struct Case {
    const char* name;
    sim::FaultKind kind;
    std::uint8_t opcode;
    std::uint32_t failingChunk;
    std::uint32_t readsPerAttempt;
  };
  const Case cases[] = {
      {"read-back differs in the last chunk", sim::FaultKind::kCorruptReadBuffer,
       sim::kOpReadBuffer, kSmallChunks - 1, kSmallChunks},
      {"write of chunk 5 fails", sim::FaultKind::kSense, sim::kOpWriteBuffer, 5, 5},
      {"read of chunk 5 fails", sim::FaultKind::kSense, sim::kOpReadBuffer, 5, 6},
      {"write of chunk 0 is lost", sim::FaultKind::kTransport, sim::kOpWriteBuffer, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(PlainDrive());  // no flash identity: no profile, so every WRITE BUFFER is a chunk
    // Armed latest first: a fault the drive finds hit first keeps the faults after it from
    // counting that command.
    for (std::uint32_t attempt = 3; attempt >= 1; --attempt)
      drive_->InjectFault({.kind = c.kind,
                           .opcode = c.opcode,
                           .nth = attempt * (c.failingChunk + 1),
                           .sense = {3, 0x0C, 0x00},
                           .byteOffset = 100,
                           .xorMask = 0x80});
    const auto image = pack::MakeDemoImage("KM0M", kSmallImage);

    EXPECT_FALSE(device_->FlashByWriteBuffer(image.data(), kSmallImage, true));

    EXPECT_THAT(ChunkWrites(), ElementsAreArray(Offsets((c.failingChunk + 1) * 2048, 2048, 3)));
    EXPECT_THAT(BufferReads(), ElementsAreArray(Offsets(c.readsPerAttempt * 2048, 2048, 3)));
    EXPECT_EQ(Activations(), 0u);
    EXPECT_FALSE(drive_->HasCommittedFirmware());
    TearDown();
  }
}

TEST_F(WriteBufferTest, FailedActivationFailsTheFlash) {
  Start(PlainDrive());
  drive_->InjectFault({.kind = sim::FaultKind::kSense,
                       .opcode = sim::kOpWriteBuffer,
                       .nth = kSmallChunks + 1,
                       .sense = {5, 0x24, 0x00}});
  const auto image = pack::MakeDemoImage("KM0M", kSmallImage);

  EXPECT_FALSE(device_->FlashByWriteBuffer(image.data(), kSmallImage, false));
  EXPECT_EQ(Activations(), 1u);
  EXPECT_FALSE(drive_->HasCommittedFirmware());
}

TEST_F(WriteBufferTest, TroubleBeforeTheWriteDoesNotStopIt) {
  struct Case {
    const char* name;
    std::optional<std::array<std::uint8_t, 4>> flashId;
    std::vector<sim::Fault> faults;
  };
  const std::array<std::uint8_t, 4> known{0xDA, 0xC8, 0x00, 0x00};
  const Case cases[] = {
      {"unknown flash identity", std::array<std::uint8_t, 4>{0xAA, 0xBB, 0xCC, 0xDD}, {}},
      {"flash identity all zero", std::nullopt, {}},
      {"flash identity command fails",
       known,
       {{.kind = sim::FaultKind::kSense, .opcode = sim::kOpVendorFlash, .sense = {5, 0x20, 0}}}},
      {"stop fails",
       known,
       {{.kind = sim::FaultKind::kSense, .opcode = sim::kOpStartStopUnit, .sense = {2, 0x3A, 0}}}},
      {"never becomes ready",
       known,
       {{.kind = sim::FaultKind::kNotReady, .opcode = sim::kOpTestUnitReady, .seconds = -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DriveConfig config = PlainDrive();
    config.flashId = c.flashId;
    Start(config);
    for (const sim::Fault& f : c.faults) drive_->InjectFault(f);
    const auto image = pack::MakeDemoImage("KM0M", kSmallImage);

    EXPECT_TRUE(device_->FlashByWriteBuffer(image.data(), kSmallImage, true));

    const bool idFails = !c.faults.empty() && c.faults.front().opcode == sim::kOpVendorFlash;
    const bool profileExpected = c.flashId == known && !idFails;
    EXPECT_EQ(drive_->BootProfile().received, profileExpected);
    EXPECT_THAT(ChunkWrites(), ElementsAreArray(Offsets(kSmallImage, 2048)));
    EXPECT_EQ(drive_->CommittedFirmware(), image);
    TearDown();
  }
}

TEST_F(WriteBufferTest, APartialLastChunkIsNeitherWrittenNorVerified) {
  Start(PlainDrive());
  const auto image = pack::MakeDemoImage("KM0M", 5000);

  ASSERT_TRUE(device_->FlashByWriteBuffer(image.data(), 5000, true));

  EXPECT_THAT(ChunkWrites(), ElementsAreArray({0u, 2048u}));
  EXPECT_THAT(BufferReads(), ElementsAreArray({0u, 2048u}));
  EXPECT_EQ(drive_->CommittedFirmware(),
            std::vector<std::uint8_t>(image.begin(), image.begin() + 4096));
}

TEST_F(WriteBufferTest, AnImageWithoutAWholeChunkIsNeitherWrittenNorActivated) {
  Start(PlainDrive());
  const auto image = pack::MakeDemoImage("KM0M", 2047);
  for (std::int32_t size : {0, -2048, 2047}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(device_->WriteAndVerify(image.data(), size));
    EXPECT_FALSE(device_->FlashByWriteBuffer(image.data(), size, true));
  }
  EXPECT_FALSE(device_->FlashByWriteBuffer(nullptr, kSmallImage, true));
  EXPECT_TRUE(BufferWrites().empty());
  EXPECT_TRUE(BufferReads().empty());
  EXPECT_FALSE(drive_->HasCommittedFirmware());
}

}  // namespace
}  // namespace flash_test
