// The readiness, tray and disc sequences, on both transports and a sped-up clock.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "drive/tests/drive_double.h"

namespace {

using drivetest::OneDrive;
using drivetest::Reply;
using drivetest::Sense;
using drivetest::Transport;

// Machine time is counted in nanoseconds, so limits given in seconds are multiplied by this before
// they are compared with it.
constexpr std::int64_t kSecond = 1000000000;

// Reads the clock of whichever platform is current at the call. The tests take their start time
// after the rig is built, so that start and end come from the same clock.
std::int64_t MachineNow() {
  return platform::Current().clock().MachineNanos();
}

// Reduces the drive's log to the first CDB byte of each command, in log order, so that a whole
// sequence can be compared at once.
std::vector<std::uint8_t> Opcodes(drivetest::FakeDrive& drive) {
  std::vector<std::uint8_t> opcodes;
  for (const auto& r : drive.Log()) opcodes.push_back(r.cdb[0]);
  return opcodes;
}

// The drive answers TEST UNIT READY with `reply` until machine time `until`.
void BusyUntil(drivetest::FakeDrive& drive, std::int64_t until, Reply reply) {
  // Both values are captured by copy because the hook runs long after BusyUntil has returned.
  drive.hook = [until, reply](const drivetest::Received& r, Reply* out) {
    // Returning false leaves *out untouched. At exactly `until` the drive is no longer busy.
    if (r.cdb[0] != 0x00 || MachineNow() >= until) return false;
    *out = reply;
    return true;
  };
}

// The parameter is the transport, so each TEST_P below runs once for each value in the
// instantiation at the end.
class Sequences : public ::testing::TestWithParam<Transport> {};

TEST_P(Sequences, ClearUnitAttentionRepeatsOnlyWhileUnitAttentionIsReported) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::size_t commands;
  };
  // The expected count includes the answer that ends the loop: three attentions and one other
  // reply make 4 commands. The last script holds 8 attentions more than the bound, so it cannot
  // run out before the bound takes effect.
  const std::vector<Case> cases = {
      {"ready at once", {}, 1},
      {"three attentions", {Sense(6, 0x28), Sense(6, 0x29), Sense(6, 0x2A)}, 4},
      {"attention then no disc", {Sense(6, 0x28), Sense(2, 0x3A)}, 2},
      {"becoming ready is not repeated", {Sense(2, 0x04, 0x01)}, 1},
      {"attention past any real sequence stops at the bound",
       std::vector<Reply>(AtapiDevice::kMaxUnitAttentions + 8, Sense(6, 0x29)),
       AtapiDevice::kMaxUnitAttentions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam());
    for (const Reply& r : c.script) rig.drive.script.push_back(r);
    rig.device->ClearUnitAttention();
    EXPECT_EQ(rig.drive.CommandCount(), c.commands);
  }
}

// The status still says unit attention after the drive is closed. A loop that looked at the sense
// key alone would repeat forever, so the loops must also notice that no command was issued.
TEST_P(Sequences, LoopsEndWhenNoDriveIsOpenDespiteAStaleUnitAttention) {
  OneDrive rig(GetParam());
  rig.drive.script.push_back(Sense(6, 0x29));
  rig.device->TestUnitReady();  // leaves sense key 6 behind
  rig.device->CloseDrive();
  rig.device->ClearUnitAttention();
  // A limit of 0 means no limit, so nothing but the closed drive can end this call.
  EXPECT_FALSE(rig.device->WaitReady(0));
  EXPECT_FALSE(rig.device->WaitReady(30));
  EXPECT_EQ(rig.drive.CommandCount(), 1u);
  EXPECT_TRUE(rig.device->SenseKeyIs(6)) << "the status stays that of the last command issued";
}

TEST_P(Sequences, WaitReadyEndsAtOnceOnAnythingButBecomingReadyOrUnitAttention) {
  struct Case {
    const char* name;
    Reply first;
  };
  // Becoming ready is the combination 2/04/01. The last two cases each share one part of it, sense
  // key 2 or ASC 0x04, and must not be taken for it.
  const std::vector<Case> cases = {
      {"good", Reply{}},
      {"no disc", Sense(2, 0x3A)},
      {"other not-ready cause", Sense(2, 0x05)},
      {"hardware error", Sense(4, 0x04)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam());
    rig.drive.script.push_back(c.first);
    // True means that the wait ended before its limit, not that the drive is usable: it is also
    // returned for no disc and for a hardware error. The caller has to read the status for that.
    EXPECT_TRUE(rig.device->WaitReady(30));
    EXPECT_EQ(Opcodes(rig.drive), (std::vector<std::uint8_t>{0x00, 0x00}))
        << "one poll and the final TEST UNIT READY";
  }
}

TEST_P(Sequences, WaitReadyPollsEveryThreeHundredMillisecondsUntilReady) {
  OneDrive rig(GetParam(), 100.0);
  for (int i = 0; i < 4; ++i) rig.drive.script.push_back(Sense(2, 0x04, 0x01));
  rig.drive.script.push_back(Sense(6, 0x28));
  const std::int64_t start = MachineNow();
  EXPECT_TRUE(rig.device->WaitReady(120));
  const std::int64_t waited = MachineNow() - start;
  EXPECT_EQ(rig.drive.CommandCount(), 7u);  // 5 busy, 1 ready, 1 final
  // Five busy answers cost five pauses: 5 * 300 ms = 1.5 s of machine time. Multiplying before
  // dividing keeps the integer result exact.
  EXPECT_GE(waited, 5 * 300 * kSecond / 1000);
  // On a sped-up clock a short stall of the test process counts as many machine seconds, so the
  // upper bound is loose, yet still half the 120 s limit.
  EXPECT_LT(waited, 60 * kSecond);
  EXPECT_TRUE(rig.device->SenseKeyIs(0));
}

TEST_P(Sequences, WaitReadyGivesUpAfterItsLimit) {
  struct Case {
    const char* name;
    Reply busy;
    std::int32_t limit;
  };
  const std::vector<Case> cases = {
      {"becoming ready past 120 s", Sense(2, 0x04, 0x01), 120},
      {"unit attention past 30 s", Sense(6, 0x29), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam(), 100.0);
    const std::int64_t start = MachineNow();
    // Staying busy for 1000 s outlasts both limits, so the limit alone can end the wait.
    BusyUntil(rig.drive, start + 1000 * kSecond, c.busy);
    EXPECT_FALSE(rig.device->WaitReady(c.limit));
    const std::int64_t waited = MachineNow() - start;
    EXPECT_GE(waited, c.limit * kSecond);
    EXPECT_LT(waited, (c.limit + 60) * kSecond);
    EXPECT_EQ(rig.device->status.senseKey, c.busy.senseKey) << "the final poll's status";
  }
}

// The 200 s of busy time exceed the 30 s and 120 s limits used elsewhere, so a hidden default
// limit of that size would make the wait return false here.
TEST_P(Sequences, WaitReadyWithoutALimitWaitsBeyondEveryLimit) {
  OneDrive rig(GetParam(), 100.0);
  const std::int64_t start = MachineNow();
  BusyUntil(rig.drive, start + 200 * kSecond, Sense(2, 0x04, 0x01));
  EXPECT_TRUE(rig.device->WaitReady(0));
  EXPECT_GE(MachineNow() - start, 200 * kSecond);
  EXPECT_TRUE(rig.device->SenseKeyIs(0));
}

TEST_P(Sequences, WaitReadyStillEndsWithoutAPerformanceCounter) {
  drivetest::Rig rig(GetParam() == Transport::kPassThrough, 100.0);
  // Set before the AtapiDevice is constructed, so the device finds no counter at construction or
  // later and must measure its limit another way.
  rig.machine.clockFake().counterPresent = false;
  drivetest::FakeDrive& drive = rig.AddDrive('E', 1, 0, 0);
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  const std::int64_t start = MachineNow();
  BusyUntil(drive, start + 1000 * kSecond, Sense(2, 0x04, 0x01));
  EXPECT_FALSE(d.WaitReady(30));
  EXPECT_GE(MachineNow() - start, 30 * kSecond);
  // A substitute time source running at half speed or slower would stretch the 30 s limit to 60 s
  // and fail here.
  EXPECT_LT(MachineNow() - start, 60 * kSecond);
}

TEST_P(Sequences, IsMediumAbsentReadsTheFinalPollOfAThirtySecondWait) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    bool absent;
  };
  // A wait that ends at once still sends two commands, so a lasting "no disc" needs two replies,
  // and three when a loading answer comes first. With one reply the final poll finds the drive
  // ready, which decides the result. 3/3A shows that the ASC does not count without sense key 2.
  const std::vector<Case> cases = {
      {"no disc", {Sense(2, 0x3A, 0x01), Sense(2, 0x3A, 0x01)}, true},
      {"disc ready", {}, false},
      {"loading, then no disc", {Sense(2, 0x04, 0x01), Sense(2, 0x3A), Sense(2, 0x3A)}, true},
      {"no disc, then a disc on the final poll", {Sense(2, 0x3A)}, false},
      {"other error", {Sense(3, 0x3A), Sense(3, 0x3A)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam());
    for (const Reply& r : c.script) rig.drive.script.push_back(r);
    EXPECT_EQ(rig.device->IsMediumAbsent(), c.absent);
  }
}

// The status left by the earlier command still reads 2/3A, so the answer must depend on the wait
// having reached a drive and not on the status alone.
TEST_P(Sequences, IsMediumAbsentIsFalseWhenNothingCouldBeAsked) {
  OneDrive rig(GetParam());
  rig.drive.script.push_back(Sense(2, 0x3A));
  rig.device->TestUnitReady();
  rig.device->CloseDrive();
  EXPECT_FALSE(rig.device->IsMediumAbsent());
}

TEST_P(Sequences, IsTrayOpenReadsTheMediaEventStatus) {
  struct Case {
    const char* name;
    bool trayOpen;
    std::vector<Reply> script;
    bool result;
  };
  Reply headerOnly;  // the event header without a descriptor
  headerOnly.data = {0x00, 0x02, 0x84, 0x10};
  headerOnly.transferred = 4;
  Reply otherBits;
  // Byte 5 carries the tray state in bit 0. 0xFE sets the seven other bits, so a test for non-zero
  // would wrongly report an open tray.
  otherBits.data = {0, 6, 4, 0x10, 0, 0xFE, 0, 0};
  const std::vector<Case> cases = {
      {"open", true, {}, true},
      {"closed", false, {}, false},
      {"only bit 0 counts", false, {otherBits}, false},
      {"command fails", true, {Sense(5, 0x20)}, false},
      {"header only, stale buffer", false, {headerOnly}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam());
    rig.drive.trayOpen = c.trayOpen;
    // With 0xFF in the buffer, bit 0 looks set wherever the drive wrote nothing. The failing
    // command and the header-only reply would then read as an open tray if the old bytes were
    // believed.
    std::fill(rig.device->inBuffer, rig.device->inBuffer + 16, 0xFF);
    for (const Reply& r : c.script) rig.drive.script.push_back(r);
    EXPECT_EQ(rig.device->IsTrayOpen(), c.result);
  }
}

TEST_P(Sequences, BackgroundFormatStatusTakesTheLowTwoBitsOrFour) {
  struct Case {
    const char* name;
    std::uint8_t reported;
    bool fails;
    std::uint8_t result;
  };
  // 0xFE & 3 is 2, so the upper six bits are dropped. A failed command gives 4, which two bits
  // cannot produce, so callers can tell it from a real status even though this drive would have
  // reported 2.
  const std::vector<Case> cases = {
      {"none", 0, false, 0},      {"started", 1, false, 1},       {"in progress", 2, false, 2},
      {"completed", 3, false, 3}, {"other bits", 0xFE, false, 2}, {"failed", 2, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneDrive rig(GetParam());
    rig.drive.backgroundFormat = c.reported;
    if (c.fails) rig.drive.script.push_back(Sense(2, 0x3A));
    EXPECT_EQ(rig.device->BackgroundFormatStatus(), c.result);
  }
}

// The generator turns the transport into the suffix of the test name. GoogleTest needs these
// suffixes to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothTransports, Sequences,
                         ::testing::Values(Transport::kPassThrough, Transport::kAspi),
                         [](const auto& info) { return drivetest::TransportName(info.param); });

}  // namespace
