// Every drive command's block, direction and transfer length, on both transports.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "drive/tests/drive_double.h"

namespace {

using drivetest::OneDrive;
using drivetest::Transport;

struct CommandCase {
  const char* name;
  std::function<bool(AtapiDevice&)> send;
  std::vector<std::uint8_t> cdb;  // 12 bytes
  std::uint8_t direction;
  std::uint32_t length;
};

std::vector<CommandCase> Catalogue() {
  using D = AtapiDevice;
  return {
      {"TestUnitReady",
       [](D& d) { return d.TestUnitReady(); },
       {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       2,
       0},
      {"InquiryIdentity",
       [](D& d) { return d.Inquiry(0, 0, 0, 96, 0); },
       {0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0, 0, 0},
       1,
       96},
      {"InquiryBitsTakeLowBits",
       [](D& d) { return d.Inquiry(0xFF, 0xFE, 0x83, 0xFF, 0x40); },
       {0x12, 0x02, 0x83, 0, 0xFF, 0x40, 0, 0, 0, 0, 0, 0},
       1,
       255},
      {"StartStopUnitAllFields",
       [](D& d) { return d.StartStopUnit(1, 0x3, 1, 1); },
       {0x1B, 0x01, 0, 0, 0x33, 0, 0, 0, 0, 0, 0, 0},
       2,
       0},
      {"StartStopUnitMasksArguments",
       [](D& d) { return d.StartStopUnit(0xFE, 0x1A, 0xFE, 0xFE); },
       {0x1B, 0x00, 0, 0, 0xA0, 0, 0, 0, 0, 0, 0, 0},
       2,
       0},
      {"LoadTray",
       [](D& d) { return d.LoadTray(); },
       {0x1B, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0},
       2,
       0},
      {"EjectTray",
       [](D& d) { return d.EjectTray(); },
       {0x1B, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0},
       2,
       0},
      {"StopUnit",
       [](D& d) { return d.StopUnit(); },
       {0x1B, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0},
       2,
       0},
      {"CloseTrackSession",
       [](D& d) { return d.CloseTrackSession(1, 0x0E, 0x1234, 0x80); },
       {0x5B, 0x01, 0x06, 0, 0x12, 0x34, 0, 0, 0, 0x80, 0, 0},
       2,
       0},
      {"CloseTrackSessionZero",
       [](D& d) { return d.CloseTrackSession(0, 0, 0, 0); },
       {0x5B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       2,
       0},
      {"ReadDiscInformation",
       [](D& d) { return d.ReadDiscInformation(256, 0x40); },
       {0x51, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x40, 0, 0},
       1,
       256},
      {"GetEventStatus",
       [](D& d) { return d.GetEventStatus(1, 0x10, 8, 0); },
       {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0x00, 0x08, 0, 0, 0},
       1,
       8},
      {"GetEventStatusWide",
       [](D& d) { return d.GetEventStatus(2, 0x7E, 0x0102, 0xC0); },
       {0x4A, 0x00, 0, 0, 0x7E, 0, 0, 0x01, 0x02, 0xC0, 0, 0},
       1,
       0x102},
      {"ReadBuffer",
       [](D& d) { return d.ReadBuffer(0x0A1800, 2048); },
       {0x3C, 0x01, 0x01, 0x0A, 0x18, 0x00, 0x00, 0x08, 0x00, 0, 0, 0},
       1,
       2048},
      {"ReadBufferTakesLow24Bits",
       [](D& d) { return d.ReadBuffer(0xFF123456, 16); },
       {0x3C, 0x01, 0x01, 0x12, 0x34, 0x56, 0x00, 0x00, 0x10, 0, 0, 0},
       1,
       16},
      {"WriteBufferData",
       [](D& d) { return d.WriteBuffer(0x000800, 2048, 0x00); },
       {0x3B, 0x05, 0x01, 0x00, 0x08, 0x00, 0x00, 0x08, 0x00, 0x00, 0, 0},
       0,
       2048},
      {"WriteBufferControl7F",
       [](D& d) { return d.WriteBuffer(0, 1280, 0x7F); },
       {0x3B, 0x05, 0x01, 0, 0, 0, 0x00, 0x05, 0x00, 0x7F, 0, 0},
       0,
       1280},
      {"WriteBufferProfileAt80000",
       [](D& d) { return d.WriteBuffer(0x80000, 318, 0x00); },
       {0x3B, 0x05, 0x01, 0x08, 0x00, 0x00, 0x00, 0x01, 0x3E, 0x00, 0, 0},
       0,
       318},
      {"WriteBufferActivate80",
       [](D& d) { return d.WriteBuffer(0, 0, 0x80); },
       {0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0x80, 0, 0},
       2,
       0},
      {"WriteBufferActivateA0",
       [](D& d) { return d.WriteBuffer(0, 0, 0xA0); },
       {0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0xA0, 0, 0},
       2,
       0},
      {"WriteBufferControlA0SendsNoDataWhateverTheLength",
       [](D& d) { return d.WriteBuffer(0, 2048, 0xA0); },
       {0x3B, 0x05, 0x01, 0, 0, 0, 0x00, 0x08, 0x00, 0xA0, 0, 0},
       2,
       0},
      {"DownloadBegin",
       [](D& d) { return d.DownloadBegin(); },
       {0xF2, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       2,
       0},
      {"DownloadBlock",
       [](D& d) { return d.DownloadBlock(0x00012000, 4096); },
       {0xF2, 0x03, 0x00, 0x01, 0x20, 0x00, 0, 0, 0x10, 0x02, 0, 0},
       0,
       4098},
      {"DownloadEnd",
       [](D& d) { return d.DownloadEnd(131072); },
       {0xF2, 0x04, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x00, 0, 0x01},
       2,
       0},
      {"ReadFlashId",
       [](D& d) { return d.ReadFlashId(); },
       {0xDF, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1,
       128},
      {"ReadUnlockTable",
       [](D& d) { return d.ReadUnlockTable(0x12, 0x34); },
       {0xDF, 0x89, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0},
       1,
       128},
      {"ReadUnlockChallenge",
       [](D& d) { return d.ReadUnlockChallenge(); },
       {0xDF, 0x00, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
       1,
       128},
      {"SendUnlockResponse",
       [](D& d) { return d.SendUnlockResponse(); },
       {0xDF, 0x00, 0x0A, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       128},
  };
}

class CommandCatalogue : public ::testing::TestWithParam<Transport> {};

TEST_P(CommandCatalogue, EachCommandSendsItsBlockDirectionAndLength) {
  for (const CommandCase& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam());
    ASSERT_TRUE(c.send(*rig.device));
    const auto log = rig.drive.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(log[0].cdb.begin(), log[0].cdb.end()), c.cdb);
    EXPECT_EQ(log[0].direction, c.direction);
    EXPECT_EQ(log[0].length, c.length);
    EXPECT_EQ(log[0].hadBuffer, c.length != 0) << "a command without data passes no buffer";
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
    d.outBuffer[c.data.size()] = 0xAA;  // overwritten by the sum
    d.outBuffer[c.data.size() + 1] = 0xAA;
    ASSERT_TRUE(d.DownloadBlock(0x1000, static_cast<std::uint32_t>(c.data.size())));
    const auto log = rig.drive.Log();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].dataOut.size(), c.data.size() + 2);
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), log[0].dataOut.begin()));
    EXPECT_EQ(log[0].dataOut[c.data.size()], c.low);
    EXPECT_EQ(log[0].dataOut[c.data.size() + 1], c.high);
    EXPECT_EQ(log[0].cdb[8] * 256 + log[0].cdb[9], static_cast<int>(c.data.size() + 2));
  }
}

TEST_P(CommandCatalogue, DownloadBlockRefusesALengthWhoseSumWouldNotFit) {
  OneDrive rig(GetParam());
  EXPECT_TRUE(rig.device->DownloadBlock(0, 65534));
  EXPECT_FALSE(rig.device->DownloadBlock(0, 65535));
  EXPECT_FALSE(rig.device->DownloadBlock(0, 0xFFFFFFFFu));
  EXPECT_EQ(rig.drive.CommandCount(), 1u);
}

TEST_P(CommandCatalogue, DataOutCommandsSendTheCallersBuffer) {
  OneDrive rig(GetParam());
  AtapiDevice& d = *rig.device;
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

INSTANTIATE_TEST_SUITE_P(BothTransports, CommandCatalogue,
                         ::testing::Values(Transport::kPassThrough, Transport::kAspi),
                         [](const auto& info) { return drivetest::TransportName(info.param); });

}  // namespace
