// The stopwatch on a performance counter whose every reading the test chooses.
#include <deque>

#include <gtest/gtest.h>

#include "drive/hi_timer.h"
#include "platform/testing/fake_machine.h"

namespace {

// A counter that returns the queued readings in order, at 1000 counts per second.
class ScriptedClock : public platform::testing::FakeClock {
 public:
  // When false, both queries fail, as on a machine without a counter.
  bool present = true;
  // Must be filled before a HiTimer is built, since its constructor takes the first two. A query
  // on an empty queue fails.
  std::deque<std::int64_t> readings;
  // Counts failed queries too.
  int queries = 0;
  bool QueryPerformanceFrequency(std::int64_t* frequency) override {
    if (!present) return false;
    *frequency = 1000;
    return true;
  }
  bool QueryPerformanceCounter(std::int64_t* count) override {
    ++queries;
    if (!present || readings.empty()) return false;
    *count = readings.front();
    readings.pop_front();
    return true;
  }
};

class ScriptedMachine : public platform::testing::FakeMachine {
 public:
  platform::Clock& clock() override { return scripted; }
  ScriptedClock scripted;
};

// The machine is declared before the guard that installs it, so it is destroyed after the guard.
class HiTimerTest : public ::testing::Test {
 protected:
  ScriptedMachine machine;
  platform::testing::ScopedMachine scoped{&machine};
};

TEST_F(HiTimerTest, CalibratesTheOverheadOfAnEmptyRun) {
  machine.scripted.readings = {100, 103};
  HiTimer timer;
  EXPECT_FALSE(timer.unavailable);
  EXPECT_EQ(timer.frequency, 1000);
  EXPECT_EQ(timer.overhead, 3);
  EXPECT_EQ(timer.startCount, 0);
  EXPECT_EQ(timer.stopCount, 0);
  EXPECT_EQ(timer.accumulated, 0);
}

TEST_F(HiTimerTest, RunsAccumulateLessTheOverheadUntilReset) {
  // Each run loses the overhead of 3: 1500 - 1000 - 3 = 497, then 2100 - 2000 - 3 = 97 for a sum
  // of 594. After the reset, 5250 - 5000 - 3 = 247.
  machine.scripted.readings = {100,  103,  // calibration: overhead 3
                               1000, 1500, 2000, 2100, 5000, 5250};
  HiTimer timer;
  timer.Start(false);
  timer.Stop();
  EXPECT_EQ(timer.accumulated, 497);
  EXPECT_DOUBLE_EQ(timer.TotalSeconds(), 0.497);
  timer.Start(false);  // keeps the earlier run
  timer.Stop();
  EXPECT_EQ(timer.accumulated, 594);
  timer.Start(true);  // starts afresh
  timer.Stop();
  EXPECT_EQ(timer.accumulated, 247);
  EXPECT_EQ(timer.startCount, 0) << "stopped";
  EXPECT_EQ(timer.stopCount, 5250);
}

TEST_F(HiTimerTest, RunningSecondsCountOnlyTheCurrentRun) {
  machine.scripted.readings = {100, 103, 1000, 1500, 2000, 2600, 3000};
  HiTimer timer;
  // Must not take a reading, or every later one would shift by one place.
  EXPECT_EQ(timer.RunningSeconds(), 0.0) << "not running";
  timer.Start(false);
  timer.Stop();  // 497 accumulated
  timer.Start(false);
  // 2600 - 2000 - 3 = 597 counts, at 1000 a second. The 497 from the first run are left out.
  EXPECT_DOUBLE_EQ(timer.RunningSeconds(), 0.597);
  EXPECT_EQ(timer.stopCount, 2600);
  EXPECT_DOUBLE_EQ(timer.RunningSeconds(), 0.997);
  EXPECT_EQ(timer.accumulated, 497) << "reading a running timer changes nothing else";
}

// Reset stops the timer first, which takes the reading 1400. That stays in stopCount, while the
// accumulated time is cleared.
TEST_F(HiTimerTest, ResetStopsARunningTimerAndClears) {
  machine.scripted.readings = {100, 103, 1000, 1400};
  HiTimer timer;
  timer.Start(false);
  timer.Reset();
  EXPECT_EQ(timer.startCount, 0);
  EXPECT_EQ(timer.stopCount, 1400);
  EXPECT_EQ(timer.accumulated, 0);
  EXPECT_EQ(timer.TotalSeconds(), 0.0);
}

TEST_F(HiTimerTest, WithoutACounterEverythingReadsZeroAndNothingIsQueried) {
  machine.scripted.present = false;
  HiTimer timer;
  EXPECT_TRUE(timer.unavailable);
  // Sampled after construction, so queries made while looking for the counter do not matter.
  const int queries = machine.scripted.queries;
  timer.Start(true);
  EXPECT_EQ(timer.RunningSeconds(), 0.0);
  timer.Stop();
  timer.Reset();
  EXPECT_EQ(timer.TotalSeconds(), 0.0);
  EXPECT_EQ(machine.scripted.queries, queries);
}

}  // namespace
