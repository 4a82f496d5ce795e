// The command executor: the request blocks as filled, the status rules on both transports,
// refusals, time-outs and the timer.
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "drive/tests/drive_double.h"

namespace {

using drivetest::OneDrive;
using drivetest::Reply;
using drivetest::Rig;
using drivetest::Transport;

// Runs AtapiDevice commands against fake transports and checks three things: the request block
// handed over, the CommandStatus left behind, and how many commands reached the drive. A test
// queues replies in the fake drive's script and each command takes the next one; with the script
// empty, a command succeeds. The StatusRules tests run once for each transport, while the plain
// tests build the rig for the one they need. Blocks and status are read straight from the public
// members, so a test has to issue its commands in the order in which it checks them. Delays are
// given in nanoseconds, of which kSecond is one second's worth, while time-outs and elapsed times
// are in seconds.
constexpr std::int64_t kSecond = 1000000000;

// ---- Request blocks ----

TEST(PassThroughBlock, IsFilledAsTheDriverExpects) {
  Rig rig(true);
  rig.AddDrive('E', 3, 5, 2);
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  d.SetTimeout(77);
  // Drops whatever was recorded so far, so that blocks[i] belongs to the i-th command below.
  rig.devices.blocks.clear();
  // The closing 0xEE shows that all twelve bytes are copied; a copy that stopped early would lose
  // it.
  const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0, 0, 0xEE};
  ASSERT_TRUE(d.ExecuteCommand(cdb, 1, 96));
  ASSERT_TRUE(d.ExecuteCommand(cdb, 0, 64));
  ASSERT_TRUE(d.ExecuteCommand(cdb, 2, 0));
  // A data direction with a length of 0 is accepted. The direction is passed on unchanged, but the
  // buffer pointer must be null.
  ASSERT_TRUE(d.ExecuteCommand(cdb, 1, 0));

  struct Expect {
    std::uint8_t dataIn;
    std::uint32_t length;
    void* buffer;
  };
  const Expect expected[] = {
      {1, 96, d.inBuffer}, {0, 64, d.outBuffer}, {2, 0, nullptr}, {1, 0, nullptr}};
  ASSERT_EQ(rig.devices.blocks.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const platform::ScsiPassThroughDirect& s = rig.devices.blocks[i].sptd;
    EXPECT_EQ(rig.devices.inSizes[i], sizeof(platform::PassThroughBlock));
    EXPECT_EQ(s.Length, sizeof(platform::ScsiPassThroughDirect));
    EXPECT_EQ(s.ScsiStatus, 0);
    EXPECT_EQ(s.PathId, 3) << "the host adapter's low byte";
    EXPECT_EQ(s.TargetId, 5);
    // The drive was added with unit 2, yet this block carries 0; the ASPI block below does pass
    // the 2 on.
    EXPECT_EQ(s.Lun, 0);
    EXPECT_EQ(s.CdbLength, 12);
    EXPECT_EQ(s.SenseInfoLength, 24);
    EXPECT_EQ(s.DataIn, expected[i].dataIn);
    EXPECT_EQ(s.DataTransferLength, expected[i].length);
    EXPECT_EQ(s.TimeOutValue, 77u);
    EXPECT_EQ(s.DataBuffer, expected[i].buffer);
    // The offset counts from the start of the whole block, so it must follow the struct's real
    // layout, padding included.
    EXPECT_EQ(s.SenseInfoOffset, offsetof(platform::PassThroughBlock, sense));
    EXPECT_EQ(0, std::memcmp(s.Cdb, cdb, 12));
    // The field holds 16 bytes and the command only 12. The OR is 0 only if all four spare bytes
    // are 0.
    EXPECT_EQ(s.Cdb[12] | s.Cdb[13] | s.Cdb[14] | s.Cdb[15], 0);
    EXPECT_EQ(rig.devices.blocks[i].filler, 0u);
  }
}

TEST(AspiBlock, IsFilledAsTheManagerExpects) {
  Rig rig(false);
  rig.AddDrive('E', 1, 5, 2);
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  rig.aspi.requests.clear();
  const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0, 0, 0xEE};
  ASSERT_TRUE(d.ExecuteCommand(cdb, 1, 96));
  ASSERT_TRUE(d.ExecuteCommand(cdb, 0, 64));
  ASSERT_TRUE(d.ExecuteCommand(cdb, 2, 0));
  // From here on no event can be created, so the fourth command has to go out without one and
  // still succeed.
  rig.machine.rigClock.failEvents = true;
  ASSERT_TRUE(d.ExecuteCommand(cdb, 1, 96));

  struct Expect {
    std::uint8_t flags;
    std::uint32_t length;
    void* buffer;
    bool event;
  };
  // The flags combine two choices: 0x40 is set only when an event exists, and 0x08 or 0x10 gives
  // the direction for data in or out. A read with an event is 0x40 + 0x08 = 0x48; the same read
  // without an event is 0x08.
  const Expect expected[] = {{0x48, 96, d.inBuffer, true},
                             {0x50, 64, d.outBuffer, true},
                             {0x40, 0, nullptr, true},
                             {0x08, 96, d.inBuffer, false}};
  const auto requests = rig.aspi.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const platform::SrbExecScsiCmd& s = requests[i];
    EXPECT_EQ(s.SRB_Cmd, platform::kScExecScsiCmd);
    EXPECT_EQ(s.SRB_Status, platform::kSsPending);
    EXPECT_EQ(s.SRB_HaId, 1);
    EXPECT_EQ(s.SRB_Flags, expected[i].flags);
    EXPECT_EQ(s.SRB_Target, 5);
    EXPECT_EQ(s.SRB_Lun, 2);
    EXPECT_EQ(s.SRB_BufLen, expected[i].length);
    EXPECT_EQ(s.SRB_BufPointer, expected[i].buffer);
    EXPECT_EQ(s.SRB_SenseLen, 14);
    EXPECT_EQ(s.SRB_CDBLen, 12);
    EXPECT_EQ(s.SRB_PostProc != nullptr, expected[i].event);
    EXPECT_EQ(0, std::memcmp(s.CDBByte, cdb, 12));
  }
  // Every event made for a command is closed again.
  EXPECT_EQ(rig.machine.rigClock.eventsCreated.load(), rig.machine.rigClock.eventsClosed.load());
}

// ---- Status rules ----

struct StatusCase {
  const char* name;
  Reply reply;
  bool result;
  // 1 for a good command, 2 when the drive answered with sense data, 0 when the transport failed
  // or the command timed out.
  std::uint8_t completion;
  std::uint8_t senseKey, asc, ascq;
  // The transports differ here: pass-through reports the count that came back, ASPI the requested
  // length. The short reply therefore gives 36 on one and 96 on the other. Commands that fail give
  // 0 on both.
  std::int32_t transferredPassThrough;
  std::int32_t transferredAspi;
};

// The table covers both transports, so each row holds two transferred counts. In the masked row
// the drive sends 0xF6 as sense key and the status must show 0xF6 & 0x0F = 6.
std::vector<StatusCase> StatusCases() {
  Reply good;
  good.data.assign(96, 0x11);
  Reply shortReply = good;
  shortReply.transferred = 36;
  Reply scsiStatusOnly;
  scsiStatusOnly.scsiStatus = 0x02;  // no sense: still good
  Reply failed;
  failed.transportOk = false;
  return {
      {"good", good, true, 1, 0, 0, 0, 96, 96},
      {"short reply", shortReply, true, 1, 0, 0, 0, 36, 96},
      {"status byte ignored", scsiStatusOnly, true, 1, 0, 0, 0, 96, 96},
      {"no disc", drivetest::Sense(2, 0x3A, 0x01), false, 2, 2, 0x3A, 0x01, 0, 0},
      {"sense key masked to 4 bits", drivetest::Sense(0xF6, 0x29), false, 2, 6, 0x29, 0, 0, 0},
      {"transport failure", failed, false, 0, 0, 0, 0, 0, 0},
  };
}

class StatusRules : public ::testing::TestWithParam<Transport> {};

TEST_P(StatusRules, CompletionSenseAndTransferredFollowTheReply) {
  for (const StatusCase& c : StatusCases()) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps a leftover reply or status from reaching the next one.
    OneDrive rig(GetParam());
    rig.drive.script.push_back(c.reply);
    const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 96};
    EXPECT_EQ(rig.device->ExecuteCommand(cdb, 1, 96), c.result);
    const CommandStatus& s = rig.device->status;
    EXPECT_EQ(s.completion, c.completion);
    EXPECT_EQ(s.senseKey, c.senseKey);
    EXPECT_EQ(s.asc, c.asc);
    EXPECT_EQ(s.ascq, c.ascq);
    EXPECT_EQ(s.transferred,
              GetParam() == Transport::kPassThrough ? c.transferredPassThrough : c.transferredAspi);
    EXPECT_EQ(s.timedOut, 0);
    // The command bytes are kept whether or not the command succeeded.
    EXPECT_EQ(0, std::memcmp(s.lastCdb, cdb, 12));
  }
}

TEST_P(StatusRules, SenseHelpersReadTheLastCommand) {
  OneDrive rig(GetParam());
  rig.drive.script.push_back(drivetest::Sense(2, 0x3A, 0x02));
  EXPECT_FALSE(rig.device->TestUnitReady());
  EXPECT_TRUE(rig.device->SenseIs(2, 0x3A));
  EXPECT_FALSE(rig.device->SenseIs(2, 0x04));
  EXPECT_FALSE(rig.device->SenseIs(3, 0x3A));
  EXPECT_TRUE(rig.device->SenseKeyIs(2));
  // The script is empty by now, so this command succeeds. It must overwrite the earlier sense
  // data, or the helpers would go on reporting the old error.
  EXPECT_TRUE(rig.device->TestUnitReady());
  EXPECT_FALSE(rig.device->SenseIs(2, 0x3A));
  EXPECT_TRUE(rig.device->SenseKeyIs(0));
}

TEST_P(StatusRules, ACommandLongerThanTheTimeOutCountsAsTimedOut) {
  OneDrive rig(GetParam());
  rig.device->SetTimeout(1);
  Reply slow;
  // 1.5 seconds against a time-out of 1. The reply itself is good, so only the elapsed time can
  // make the command fail.
  slow.busyMachineNanos = 3 * kSecond / 2;
  rig.drive.script.push_back(slow);
  EXPECT_FALSE(rig.device->TestUnitReady());
  EXPECT_EQ(rig.device->status.completion, 0);
  EXPECT_EQ(rig.device->status.timedOut, 1);
  EXPECT_EQ(rig.device->status.transferred, 0);
  EXPECT_GT(rig.device->status.elapsedSeconds, 1.0);
  EXPECT_LT(rig.device->status.elapsedSeconds, 60.0);

  // A command within the time-out is good again.
  rig.device->SetTimeout(600);
  EXPECT_TRUE(rig.device->TestUnitReady());
  EXPECT_EQ(rig.device->status.timedOut, 0);
  EXPECT_LT(rig.device->status.elapsedSeconds, 600.0);
}

// The time-out takes precedence over the sense data: this reply would give completion 2 if it came
// in time, but after 2 seconds against a limit of 1 it gives 0.
TEST_P(StatusRules, ATimedOutCheckConditionIsATransportFailure) {
  OneDrive rig(GetParam());
  rig.device->SetTimeout(1);
  Reply slow = drivetest::Sense(2, 0x04, 0x01);
  slow.busyMachineNanos = 2 * kSecond;
  rig.drive.script.push_back(slow);
  EXPECT_FALSE(rig.device->TestUnitReady());
  EXPECT_EQ(rig.device->status.completion, 0);
  EXPECT_EQ(rig.device->status.timedOut, 1);
}

TEST_P(StatusRules, ARefusedCommandLeavesTheStatusAsItWas) {
  OneDrive rig(GetParam());
  rig.drive.script.push_back(drivetest::Sense(2, 0x3A, 0x01));
  // Fails on purpose, so that the status holds non-zero values that a later reset would visibly
  // wipe.
  rig.device->TestUnitReady();
  const CommandStatus before = rig.device->status;
  rig.device->CloseDrive();

  // These bytes differ from those of the command before, so a refused command that still stored
  // its bytes in lastCdb would fail the comparison.
  const std::uint8_t cdb[12] = {0x12, 1, 2, 3};
  EXPECT_FALSE(rig.device->ExecuteCommand(cdb, 1, 96));
  EXPECT_FALSE(rig.device->Inquiry(0, 0, 0, 96, 0));
  EXPECT_EQ(0, std::memcmp(&before, &rig.device->status, sizeof before));
  EXPECT_EQ(rig.drive.CommandCount(), 1u) << "nothing reached the drive";
}

// The limit is inclusive: 65536 bytes pass and 65537 are refused in both directions, as is a
// negative length. Refusal comes before anything is sent, hence the single command counted.
TEST_P(StatusRules, ATransferLargerThanItsBufferIsRefused) {
  OneDrive rig(GetParam());
  const std::uint8_t cdb[12] = {0x3C, 1, 1};
  EXPECT_TRUE(rig.device->ExecuteCommand(cdb, 1, 65536));
  EXPECT_FALSE(rig.device->ExecuteCommand(cdb, 1, 65537));
  EXPECT_FALSE(rig.device->ExecuteCommand(cdb, 0, 65537));
  EXPECT_FALSE(rig.device->ExecuteCommand(cdb, 1, -1));
  EXPECT_EQ(rig.drive.CommandCount(), 1u);
}

// Commands that move data return false before reaching the drive once the buffers are gone.
// TestUnitReady moves none, so it is the one command counted.
TEST_P(StatusRules, WithoutBuffersOnlyCommandsWithoutDataAreIssued) {
  OneDrive rig(GetParam());
  rig.device->ReleaseBuffers();
  EXPECT_FALSE(rig.device->Inquiry(0, 0, 0, 96, 0));
  EXPECT_FALSE(rig.device->Identify());
  EXPECT_FALSE(rig.device->DownloadBlock(0, 16));
  EXPECT_TRUE(rig.device->TestUnitReady());
  EXPECT_EQ(rig.drive.CommandCount(), 1u);
}

TEST_P(StatusRules, WithoutAPerformanceCounterNothingTimesOut) {
  Rig rig(GetParam() == Transport::kPassThrough);
  // Must come before the device is built, because its timer looks for the counter on construction.
  rig.machine.clockFake().counterPresent = false;
  drivetest::FakeDrive& drive = rig.AddDrive('E', 1, 0, 0);
  AtapiDevice d;
  ASSERT_TRUE(d.commandTimer.unavailable);
  ASSERT_TRUE(d.SelectDrive(0));
  // Even a limit of 0 is not exceeded, since the elapsed time stays at 0.0 without a counter.
  d.SetTimeout(0);
  Reply slow;
  slow.busyMachineNanos = kSecond;
  drive.script.push_back(slow);
  EXPECT_TRUE(d.TestUnitReady());
  EXPECT_EQ(d.status.elapsedSeconds, 0.0);
  EXPECT_EQ(d.status.timedOut, 0);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, StatusRules,
                         ::testing::Values(Transport::kPassThrough, Transport::kAspi),
                         [](const auto& info) { return drivetest::TransportName(info.param); });

TEST(AspiTransport, ARequestEndingWithoutSenseIsATransportFailure) {
  OneDrive rig(Transport::kAspi);
  Reply failed;
  failed.transportOk = false;  // SS_ERR without sense data
  rig.drive.script.push_back(failed);
  EXPECT_FALSE(rig.device->TestUnitReady());
  EXPECT_EQ(rig.device->status.completion, 0);
}

// Either half of the address being -1 is enough to refuse a command, and so is an unloaded
// manager. Only the call with both halves set and the manager still loaded reaches the drive.
TEST(AspiTransport, NeedsAnAddressAndALoadedManager) {
  OneDrive rig(Transport::kAspi);
  AtapiDevice& d = *rig.device;
  d.target = -1;
  EXPECT_FALSE(d.TestUnitReady());
  d.target = 0;
  d.hostAdapter = -1;
  EXPECT_FALSE(d.TestUnitReady());
  d.hostAdapter = 1;
  EXPECT_TRUE(d.TestUnitReady());
  d.UnloadAspi();
  EXPECT_EQ(d.aspiModule, platform::kNullHandle);
  EXPECT_FALSE(d.TestUnitReady());
  EXPECT_EQ(rig.drive.CommandCount(), 1u);
}

TEST(AspiTransport, PollsWhenNoEventCanBeMade) {
  OneDrive rig(Transport::kAspi);
  rig.rig.machine.rigClock.failEvents = true;
  // The request finishes a tenth of a second after it is submitted. With no event to wait on, the
  // executor must keep looking until then, or it would miss the sense data.
  rig.rig.aspi.completeLater = true;
  rig.rig.aspi.laterMachineNanos = kSecond / 10;
  rig.drive.script.push_back(drivetest::Sense(6, 0x28));
  EXPECT_FALSE(rig.device->TestUnitReady());
  EXPECT_EQ(rig.device->status.completion, 2);
  EXPECT_TRUE(rig.device->SenseIs(6, 0x28));
  EXPECT_TRUE(rig.device->TestUnitReady());
}

TEST(Accessors, InWordBEReadsBigEndian) {
  OneDrive rig(Transport::kPassThrough);
  rig.device->inBuffer[10] = 0x12;
  // The top bit is set, so a low byte read as signed would spoil the result.
  rig.device->inBuffer[11] = 0xF4;
  EXPECT_EQ(rig.device->InWordBE(10), 0x12F4);
}

}  // namespace
