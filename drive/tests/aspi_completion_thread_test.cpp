// Commands completed by another thread: ASPI requests that finish after their wait timed out,
// and drive objects used side by side by worker threads.
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "drive/tests/drive_double.h"

namespace {

using drivetest::OneDrive;
using drivetest::Reply;
using drivetest::Transport;

constexpr std::int64_t kSecond = 1000000000;

Reply Data(std::uint8_t fill, std::size_t length) {
  Reply reply;
  reply.data.assign(length, fill);
  return reply;
}

TEST(AspiCompletion, WaitsOnTheEventForARequestCompletedLater) {
  OneDrive rig(Transport::kAspi);
  rig.rig.aspi.completeLater = true;
  rig.rig.aspi.laterMachineNanos = kSecond / 2;
  rig.drive.script.push_back(Data(0x5A, 64));
  ASSERT_TRUE(rig.device->ReadBuffer(0, 64));
  EXPECT_EQ(rig.device->status.transferred, 64);
  EXPECT_GE(rig.device->status.elapsedSeconds, 0.5);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(rig.device->inBuffer[i], 0x5A);

  rig.drive.script.push_back(drivetest::Sense(2, 0x3A, 0x01));
  EXPECT_FALSE(rig.device->TestUnitReady());
  EXPECT_EQ(rig.device->status.completion, 2);
  EXPECT_TRUE(rig.device->SenseIs(2, 0x3A));
}

TEST(AspiCompletion, ALateCompletionNeverReachesALaterCommand) {
  // At a tenth of the rig's usual speed, so that a loaded machine's late wake-ups stay well
  // inside the 40 s before the late completion.
  OneDrive rig(Transport::kAspi, 100.0);
  AtapiDevice& d = *rig.device;
  d.SetTimeout(1);
  rig.rig.aspi.completeLater = true;
  rig.rig.aspi.laterMachineNanos = 40 * kSecond;
  rig.drive.script.push_back(Data(0xAA, 64));
  EXPECT_FALSE(d.ReadBuffer(0, 64));
  EXPECT_EQ(d.status.completion, 0);
  EXPECT_EQ(d.status.timedOut, 1);
  EXPECT_EQ(d.status.transferred, 0);

  // The next command completes at once while the first is still with the manager; its own
  // time-out is no part of the case.
  rig.rig.aspi.completeLater = false;
  d.SetTimeout(10);
  rig.drive.script.push_back(Data(0x55, 64));
  ASSERT_TRUE(d.ReadBuffer(0, 64));
  const platform::SrbExecScsiCmd blockAfter = d.aspiBlock;
  const CommandStatus statusAfter = d.status;

  rig.rig.aspi.WaitForCompletions();  // the first request completes now, late
  EXPECT_EQ(rig.rig.aspi.completions.load(), 2);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(d.inBuffer[i], 0x55) << i;
  EXPECT_EQ(0, std::memcmp(&blockAfter, &d.aspiBlock, sizeof blockAfter));
  EXPECT_EQ(0, std::memcmp(&statusAfter, &d.status, sizeof statusAfter));

  // The orphan is reclaimed by the next command; later commands work as usual.
  EXPECT_TRUE(d.TestUnitReady());
  rig.device.reset();
  EXPECT_EQ(rig.rig.machine.rigClock.eventsCreated.load(),
            rig.rig.machine.rigClock.eventsClosed.load());
}

TEST(AspiCompletion, ARequestStillPendingWhenItsObjectEndsStaysValid) {
  struct Case {
    const char* name;
    std::uint8_t direction;
  };
  for (const Case& c : {Case{"data in", 1}, Case{"data out", 0}, Case{"no data", 2}}) {
    SCOPED_TRACE(c.name);
    OneDrive rig(Transport::kAspi);
    rig.device->SetTimeout(1);
    rig.rig.aspi.completeLater = true;
    rig.rig.aspi.laterMachineNanos = 40 * kSecond;
    rig.drive.script.push_back(Data(0xAA, 512));
    const std::uint8_t cdb[12] = {0x3C, 1, 1};
    std::uint8_t* before = c.direction == 1 ? rig.device->inBuffer : rig.device->outBuffer;
    std::memset(rig.device->outBuffer, 0x33, 512);
    EXPECT_FALSE(rig.device->ExecuteCommand(cdb, c.direction, c.direction == 2 ? 0 : 512));
    // The object goes on with a fresh buffer holding what it held before.
    std::uint8_t* after = c.direction == 1 ? rig.device->inBuffer : rig.device->outBuffer;
    EXPECT_EQ(after != before, c.direction != 2);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(rig.device->outBuffer[511], 0x33);
    rig.device.reset();                 // ends while the manager still holds the request
    rig.rig.aspi.WaitForCompletions();  // which then writes into it
    EXPECT_EQ(rig.rig.aspi.completions.load(), 1);
  }
}

TEST(AspiCompletion, PollingWithoutAnEventIsBoundedByTheTimeOut) {
  // At a tenth of the rig's usual speed: a loaded machine's late wake-ups (milliseconds, and
  // more under ThreadSanitizer) must stay well inside the 19 s between the bound and the reply.
  OneDrive rig(Transport::kAspi, 100.0);
  rig.rig.machine.rigClock.failEvents = true;
  rig.device->SetTimeout(1);
  rig.rig.aspi.completeLater = true;
  rig.rig.aspi.laterMachineNanos = 30 * kSecond;
  const std::int64_t start = platform::Current().clock().MachineNanos();
  EXPECT_FALSE(rig.device->TestUnitReady());
  EXPECT_EQ(rig.device->status.completion, 0);
  EXPECT_LT(platform::Current().clock().MachineNanos() - start, 20 * kSecond);
  rig.device.reset();
  rig.rig.aspi.WaitForCompletions();
}

class Workers : public ::testing::TestWithParam<Transport> {};

TEST_P(Workers, EachThreadDrivesItsOwnObject) {
  drivetest::Rig rig(GetParam() == Transport::kPassThrough);
  std::vector<drivetest::FakeDrive*> drives;
  for (int i = 0; i < 3; ++i) {
    drives.push_back(&rig.AddDrive(static_cast<char>('E' + i), 1, i, 0));
    drives.back()->revision = "R00" + std::to_string(i);
  }
  std::vector<std::unique_ptr<AtapiDevice>> objects;
  for (int i = 0; i < 3; ++i) {
    objects.push_back(std::make_unique<AtapiDevice>());
    ASSERT_TRUE(objects.back()->SelectDrive(static_cast<std::int16_t>(i)));
  }
  std::vector<int> good(3, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      AtapiDevice& d = *objects[i];
      for (int n = 0; n < 200; ++n) {
        d.outBuffer[0] = static_cast<std::uint8_t>(n);
        good[i] += d.DownloadBlock(static_cast<std::uint32_t>(n), 16) ? 1 : 0;
        good[i] += d.Identify() && d.revision[3] == '0' + i ? 1 : 0;
      }
      d.DelayPumping(0.5);  // a worker has no messages: it simply waits
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(good[i], 400) << i;
}

INSTANTIATE_TEST_SUITE_P(BothTransports, Workers,
                         ::testing::Values(Transport::kPassThrough, Transport::kAspi),
                         [](const auto& info) { return drivetest::TransportName(info.param); });

}  // namespace
