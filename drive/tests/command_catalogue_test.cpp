// Every drive command's block, direction and transfer length, on both transports.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "drive/tests/command_catalogue.h"
#include "drive/tests/drive_double.h"

namespace {

using drivetest::Catalogue;
using drivetest::CommandCase;
using drivetest::OneDrive;
using drivetest::Transport;

// Runs drive commands against a scripted drive and checks what arrived there, once per transport,
// so that both must deliver the same bytes. Each test builds a OneDrive rig, calls the device's
// command methods and reads the drive's log or the method's result. Expected blocks come from the
// shared catalogue, while the checksum, length limit and flash identity cases are tabled here.
class CommandCatalogue : public ::testing::TestWithParam<Transport> {};

TEST_P(CommandCatalogue, EachCommandSendsItsBlockDirectionAndLength) {
  for (const CommandCase& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps earlier commands out of the log, so exactly one entry is
    // expected.
    OneDrive rig(GetParam());
    ASSERT_TRUE(c.send(*rig.device));
    const auto log = rig.drive.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(log[0].cdb.begin(), log[0].cdb.end()), c.cdb);
    EXPECT_EQ(log[0].direction, c.direction);
    EXPECT_EQ(log[0].length, c.length);
    EXPECT_EQ(log[0].hadBuffer, c.length != 0) << "a command without data passes no buffer";
    // The block kept in the status must match as well as the one the drive received.
    EXPECT_EQ(
        std::vector<std::uint8_t>(rig.device->status.lastCdb, rig.device->status.lastCdb + 12),
        c.cdb);
  }
}

TEST_P(CommandCatalogue, DownloadBlockAppendsTheLittleEndianByteSum) {
  struct SumCase {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint8_t low, high;
  };
  // The sum is kept to 16 bits and sent low byte first. For example, 258 bytes of FFh add up to
  // 65790, which is 100FEh; dropping the carry leaves 00FEh, sent as FEh, 00h.
  const std::vector<SumCase> cases = {
      {"4096 bytes of FFh sum to F000h", std::vector<std::uint8_t>(4096, 0xFF), 0x00, 0xF0},
      {"sum wraps at 65536", std::vector<std::uint8_t>(258, 0xFF), 0xFE, 0x00},
      {"mixed bytes", {0x01, 0x02, 0xFE}, 0x01, 0x01},
      {"no data", {}, 0x00, 0x00},
  };
  for (const SumCase& c : cases) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam());
    AtapiDevice& d = *rig.device;
    std::copy(c.data.begin(), c.data.end(), d.outBuffer);
    // The marker is non-zero so that the empty case, whose sum is 0, passes only if the two bytes
    // are really written.
    d.outBuffer[c.data.size()] = 0xAA;  // overwritten by the sum
    d.outBuffer[c.data.size() + 1] = 0xAA;
    ASSERT_TRUE(d.DownloadBlock(0x1000, static_cast<std::uint32_t>(c.data.size())));
    const auto log = rig.drive.Log();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].dataOut.size(), c.data.size() + 2);
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), log[0].dataOut.begin()));
    EXPECT_EQ(log[0].dataOut[c.data.size()], c.low);
    EXPECT_EQ(log[0].dataOut[c.data.size() + 1], c.high);
    // The block's length counts the two sum bytes and is high byte first, unlike the sum: 4096
    // data bytes give 4098, sent as 10h, 02h.
    EXPECT_EQ(log[0].cdb[8] * 256 + log[0].cdb[9], static_cast<int>(c.data.size() + 2));
  }
}

TEST_P(CommandCatalogue, DownloadBlockRefusesALengthWhoseSumWouldNotFit) {
  OneDrive rig(GetParam());
  // 65534 data bytes plus the sum make exactly 65536, the largest total accepted.
  EXPECT_TRUE(rig.device->DownloadBlock(0, 65534));
  EXPECT_FALSE(rig.device->DownloadBlock(0, 65535));
  // Adding 2 to this length in 32 bits would wrap to 1, so a limit checked after the addition
  // would let it through.
  EXPECT_FALSE(rig.device->DownloadBlock(0, 0xFFFFFFFFu));
  // Only the accepted call reached the drive; both refusals came before anything was sent.
  EXPECT_EQ(rig.drive.CommandCount(), 1u);
}

TEST_P(CommandCatalogue, DataOutCommandsSendTheCallersBuffer) {
  OneDrive rig(GetParam());
  AtapiDevice& d = *rig.device;
  // The pattern changes from byte to byte and wraps after index 85 (255, then 2), so shifted or
  // repeated data would show.
  for (int i = 0; i < 128; ++i) d.outBuffer[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_TRUE(d.SendUnlockResponse());
  ASSERT_TRUE(d.WriteBuffer(0, 128, 0x00));
  for (const auto& r : rig.drive.Log()) {
    ASSERT_EQ(r.dataOut.size(), 128u);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(r.dataOut[i], static_cast<std::uint8_t>(i * 3));
  }
}

TEST_P(CommandCatalogue, ReadFlashIdCountsAnAllZeroReplyAsFailure) {
  struct FlashCase {
    const char* name;
    drivetest::Reply reply;
    bool result;
  };
  drivetest::Reply zero;
  zero.data.assign(128, 0);
  drivetest::Reply lastByte = zero;
  // With only the final byte set, a scan that stops short of all 128 bytes would wrongly report
  // failure.
  lastByte.data[127] = 1;
  drivetest::Reply empty;  // completes good but sends nothing
  const std::vector<FlashCase> cases = {
      {"all zero", zero, false},
      {"only the last byte set", lastByte, true},
      {"nothing sent", empty, false},
      {"check condition", drivetest::Sense(5, 0x20), false},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam());
    // A previous reply left non-zero bytes in the buffer: they must not count.
    std::fill(rig.device->inBuffer, rig.device->inBuffer + 256, 0x5A);
    rig.drive.script.push_back(c.reply);
    EXPECT_EQ(rig.device->ReadFlashId(), c.result);
  }
}

// TransportName supplies the suffix of each test's name, so a failure shows which transport it was
// on.
INSTANTIATE_TEST_SUITE_P(BothTransports, CommandCatalogue,
                         ::testing::Values(Transport::kPassThrough, Transport::kAspi),
                         [](const auto& info) { return drivetest::TransportName(info.param); });

}  // namespace
