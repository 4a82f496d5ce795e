// The machine clock: speed factor, sleeps, event waits in machine time, stepping forward.
#include "sim/clock.h"
#include "sim/tests/real_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sim {
namespace {

using sim::testing::kMillisecond;
using sim::testing::kSecond;
using sim::testing::RealNow;

TEST(ClockTest, MachineTimeRunsAtTheSpeedFactor) {
  Clock clock(1000);
  const std::int64_t realStart = RealNow();
  const std::int64_t machineStart = clock.Nanos();
  clock.Sleep(120 * kSecond);  // a two-minute wait
  const std::int64_t real = RealNow() - realStart;
  const std::int64_t machine = clock.Nanos() - machineStart;
  EXPECT_GE(machine, 120 * kSecond);
  EXPECT_GE(real, 110 * kMillisecond);  // 0.12 s of real time, less rounding
  EXPECT_LT(real, 2 * kSecond);
  EXPECT_EQ(clock.RealNanos(120 * kSecond), 120 * kMillisecond);
}

TEST(ClockTest, StaysMonotonicAcrossSpeedChangesAndSteps) {
  Clock clock(1);
  std::int64_t last = clock.Nanos();
  for (double speed : {1000.0, 1.0, 1e6, 0.5}) {
    clock.SetSpeed(speed);
    clock.Sleep(kMillisecond);
    const std::int64_t now = clock.Nanos();
    EXPECT_GE(now, last) << speed;
    last = now;
  }
  clock.SetSpeed(0);  // ignored
  clock.SetSpeed(-3);
  EXPECT_EQ(clock.Speed(), 0.5);
  clock.Advance(3600 * kSecond);
  EXPECT_GE(clock.Nanos(), last + 3600 * kSecond);
}

// Instant sleeps: an hour of sleeps takes no real time and exactly its machine time, while an
// event wait still follows the speed.
TEST(ClockTest, InstantSleepsMoveMachineTimeOnAtOnce) {
  Clock clock(1.0);
  clock.SetInstantSleeps(true);
  const std::int64_t realStart = RealNow();
  const std::int64_t start = clock.Nanos();
  for (int i = 0; i < 3600; ++i) clock.Sleep(kSecond);
  const std::int64_t slept = clock.Nanos() - start;
  EXPECT_GE(slept, 3600 * kSecond);
  EXPECT_LT(slept, 3600 * kSecond + (RealNow() - realStart) + kMillisecond);
  EXPECT_LT(RealNow() - realStart, 30 * kSecond);

  const Clock::Handle event = clock.CreateEvent(true, false);
  const std::int64_t waitStart = RealNow();
  EXPECT_EQ(clock.WaitForEvent(event, 20), 258u);
  EXPECT_GE(RealNow() - waitStart, 20 * kMillisecond) << "a wait is not a sleep";
  clock.CloseEvent(event);
}

// A speed far beyond any machine file's still gives a machine time, not an overflow.
TEST(ClockTest, AnAbsurdSpeedSaturatesTheMachineTime) {
  Clock clock(1.0);
  clock.SetSpeed(1e40);
  const std::int64_t now = clock.Nanos();
  EXPECT_GT(now, 0);
  EXPECT_GE(clock.Nanos(), now);
  for (int i = 0; i < 4; ++i) {
    clock.SetSpeed(1e40);
    EXPECT_GE(clock.Nanos(), now);
  }
}

TEST(ClockTest, EventWaitTimesOutInMachineTime) {
  Clock clock(1e5);
  Clock::Handle event = clock.CreateEvent(true, false);
  const std::int64_t realStart = RealNow();
  const std::int64_t machineStart = clock.Nanos();
  EXPECT_EQ(clock.WaitForEvent(event, 120'000), 258u);
  EXPECT_GE(clock.Nanos() - machineStart, 120 * kSecond);
  EXPECT_LT(RealNow() - realStart, 2 * kSecond);
  EXPECT_TRUE(clock.CloseEvent(event));
}

TEST(ClockTest, EventsFollowManualAndAutomaticReset) {
  Clock clock(1);
  Clock::Handle manual = clock.CreateEvent(true, false);
  Clock::Handle automatic = clock.CreateEvent(false, true);
  EXPECT_EQ(clock.WaitForEvent(automatic, 0), 0u);
  EXPECT_EQ(clock.WaitForEvent(automatic, 0), 258u);  // consumed by the first wait
  EXPECT_TRUE(clock.SetEvent(manual));
  EXPECT_EQ(clock.WaitForEvent(manual, 0), 0u);
  EXPECT_EQ(clock.WaitForEvent(manual, 0), 0u);  // stays signalled
  EXPECT_TRUE(clock.ResetEvent(manual));
  EXPECT_EQ(clock.WaitForEvent(manual, 0), 258u);
  EXPECT_EQ(clock.OpenEvents(), 2u);
  EXPECT_TRUE(clock.CloseEvent(manual));
  EXPECT_FALSE(clock.CloseEvent(manual));
  EXPECT_FALSE(clock.SetEvent(manual));
  EXPECT_EQ(clock.WaitForEvent(manual, 0), 0xFFFFFFFFu);
  EXPECT_TRUE(clock.CloseEvent(automatic));
  EXPECT_EQ(clock.CreateEvent(true, false), automatic + 1);  // handles are never reused
}

}  // namespace
}  // namespace sim
