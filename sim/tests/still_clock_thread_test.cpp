// A replay's clock: machine time passes only while threads wait, never while they work, and
// stops at the deadlines in force until they are met.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/clock.h"
#include "sim/tests/real_time.h"

namespace sim {
namespace {

using sim::testing::kMillisecond;
using sim::testing::kSecond;
using sim::testing::RealNow;

// Keeps the calling thread busy for `realNanos` of real time.
void Work(std::int64_t realNanos) {
  const std::int64_t until = RealNow() + realNanos;
  while (RealNow() < until) {
  }
}

TEST(StillWhileWorkingTest, SleepsAndWaitsPassExactlyTheirTimeAndWorkPassesNone) {
  for (double speed : {1000.0, 1e5}) {
    SCOPED_TRACE(speed);
    Clock clock(speed);
    clock.SetStillWhileWorking(true);
    Clock::Handle event = clock.CreateEvent(true, false);
    clock.Sleep(kMillisecond);  // from here on this thread holds the clock between its waits
    for (int i = 0; i < 5; ++i) {
      const std::int64_t start = clock.Nanos();
      clock.Sleep(300 * kMillisecond);
      const std::int64_t slept = clock.Nanos();
      EXPECT_EQ(slept - start, 300 * kMillisecond);
      // 2 ms of real work: seconds of machine time on a clock that does not stand still.
      Work(2 * kMillisecond);
      EXPECT_EQ(clock.Nanos(), slept);
      EXPECT_EQ(clock.WaitForEvent(event, 40), 258u);
      EXPECT_EQ(clock.Nanos() - slept, 40 * kMillisecond);
    }
    EXPECT_TRUE(clock.CloseEvent(event));
  }
}

TEST(StillWhileWorkingTest, AnIdleThreadOrALongHoldLetsTimeGoOn) {
  constexpr double kSpeed = 1000;
  Clock clock(kSpeed);
  clock.SetStillWhileWorking(true);
  clock.Sleep(kMillisecond);  // the thread now holds the clock
  std::int64_t held = clock.Nanos();
  Work(5 * kMillisecond);
  EXPECT_EQ(clock.Nanos(), held);
  // Idle until a machine time: time goes on to it and no further until the thread works again.
  const std::int64_t until = held + 2 * kSecond;
  clock.BeginIdle(until);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // 10 s of machine time
  EXPECT_EQ(clock.Nanos(), until);
  clock.EndIdle(until);
  Work(5 * kMillisecond);
  EXPECT_EQ(clock.Nanos(), until);
  clock.BeginIdle(-1);  // idle without a limit, as a thread that ends
  Work(5 * kMillisecond);
  EXPECT_GE(clock.Nanos() - until, static_cast<std::int64_t>(4 * kMillisecond * kSpeed));

  // A hold nobody ends lasts kLongestHoldNanos of real time, which never counts.
  const std::int64_t holdStart = RealNow();  // no later than the hold's start
  clock.Sleep(kMillisecond);
  held = clock.Nanos();
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(Clock::kLongestHoldNanos + 50 * kMillisecond));
  const std::int64_t passed = clock.Nanos() - held;
  const std::int64_t after = RealNow() - holdStart - Clock::kLongestHoldNanos;
  EXPECT_GT(passed, 0);
  EXPECT_LE(passed, static_cast<std::int64_t>(static_cast<double>(after) * kSpeed));
}

TEST(StillWhileWorkingTest, TimeStopsAtADeadlineInForceUntilItIsRemoved) {
  Clock clock(1000);
  clock.SetStillWhileWorking(true);
  // Held while the deadline is set, so that time cannot pass it first on a loaded machine
  // (10 ms of machine time is 10 microseconds of real time here); then idle, so time flows.
  clock.Sleep(kMillisecond);
  const std::int64_t deadline = clock.Nanos() + 10 * kMillisecond;
  clock.AddDeadline(deadline);
  clock.BeginIdle(-1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // 30 s of machine time
  EXPECT_EQ(clock.Nanos(), deadline);
  clock.RemoveDeadline(deadline);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(clock.Nanos(), deadline);
}

// A request completed by another thread, as the simulated ASPI manager does it: queued with its
// completion time in force as a deadline, carried out by the manager's thread when that time
// comes. The waiter wakes at exactly that time however late either thread runs, and its own
// time-out never comes first.
TEST(StillWhileWorkingTest, ARequestCompletedByAnotherThreadEndsAtItsCompletionTime) {
  Clock clock(1e5);  // 0.4 s of machine time is 4 microseconds
  clock.SetStillWhileWorking(true);
  clock.Sleep(kMillisecond);  // this thread holds the clock between its waits
  for (int i = 0; i < 20; ++i) {
    Clock::Handle event = clock.CreateEvent(false, false);
    const std::int64_t start = clock.Nanos();
    const std::int64_t due = start + 400 * kMillisecond;
    clock.AddDeadline(due);
    std::thread completer([&] {
      std::mutex mutex;
      std::condition_variable never;
      std::unique_lock<std::mutex> lock(mutex);
      clock.WaitUntil(lock, never, due, [] { return false; });
      Work(kMillisecond);  // 100 s of machine time, if it counted
      clock.SetEvent(event);
      clock.RemoveDeadline(due);
    });
    Work(kMillisecond);  // the sender's own work after queueing
    EXPECT_EQ(clock.WaitForEvent(event, 1000), 0u);
    const std::int64_t woke = clock.Nanos();
    completer.join();
    EXPECT_EQ(woke - start, 400 * kMillisecond);
    EXPECT_TRUE(clock.CloseEvent(event));
  }
}

}  // namespace
}  // namespace sim
