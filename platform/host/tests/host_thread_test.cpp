// The Linux machine's services used from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_services.h"
#include "platform/host/tests/fixtures.h"

namespace platform::host {
namespace {

using testing::ScratchDir;

// Each thread has its own registry object, so the writers meet only in the stored data. A writer
// that saved a stale copy of the key would drop another's values. Names never collide: writer 2
// stores "14" under "w2.7", and 3 * 25 = 75 values must be found at the end.
TEST(HostThreadTest, ConcurrentRegistryWritersLoseNoValue) {
  ScratchDir dir;
  constexpr int kWriters = 3;
  constexpr int kValues = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&dir, w] {
      HostRegistry registry(dir.path(), dir.path());  // as separate processes would
      Handle key = kNullHandle;
      ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, "SOFTWARE\\Zephyr", &key));
      for (int i = 0; i < kValues; ++i) {
        ASSERT_TRUE(registry.SetString(
            key, std::string("w").append(std::to_string(w)).append(".").append(std::to_string(i)),
            std::to_string(i * w)));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  HostRegistry registry(dir.path(), dir.path());
  Handle key = kNullHandle;
  ASSERT_TRUE(registry.OpenKey(Hive::kLocalMachine, "SOFTWARE\\Zephyr", &key));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValues; ++i) {
      std::string value;
      EXPECT_TRUE(registry.GetString(
          key, std::string("w").append(std::to_string(w)).append(".").append(std::to_string(i)),
          &value));
      EXPECT_EQ(value, std::to_string(i * w));
    }
  }
}

TEST(HostThreadTest, EventsWakeWaitersOnOtherThreads) {
  HostClock clock;
  Handle manual = clock.CreateEvent(true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (clock.WaitForSingleObject(manual, kInfinite) == kWaitObject0) ++woken;
    });
  }
  // Gives the waiters time to block, so that the zero below shows that they wait for the signal.
  clock.Sleep(20);
  EXPECT_EQ(woken.load(), 0);
  clock.SetEvent(manual);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3) << "a manual-reset event releases every waiter";

  // An auto-reset event does not count signals: two in a row with nobody released between them
  // would act as one. The pause between the two SetEvent calls lets the first be consumed. The
  // 5000 ms limit turns a lost signal into a failed count instead of a join that never returns.
  Handle automatic = clock.CreateEvent(false, false);
  std::atomic<int> released{0};
  std::thread first([&] {
    if (clock.WaitForSingleObject(automatic, 5000) == kWaitObject0) ++released;
  });
  std::thread second([&] {
    if (clock.WaitForSingleObject(automatic, 5000) == kWaitObject0) ++released;
  });
  clock.SetEvent(automatic);
  clock.Sleep(50);
  clock.SetEvent(automatic);
  first.join();
  second.join();
  EXPECT_EQ(released.load(), 2) << "each signal of an auto-reset event releases one waiter";
  clock.CloseEvent(manual);
  clock.CloseEvent(automatic);
}

TEST(HostThreadTest, EachThreadHasItsOwnRandomSequence) {
  HostRandom random;
  std::vector<int> seeded, unseeded;
  std::thread a([&] {
    random.Seed(99);
    for (int i = 0; i < 200; ++i) seeded.push_back(random.Next());
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) unseeded.push_back(random.Next());
  });
  a.join();
  b.join();
  // 41 and 18467 open the sequence of a thread that has not called Seed, although thread a seeds
  // the same object, possibly earlier.
  EXPECT_EQ(unseeded[0], 41) << "another thread's seeding does not reach this one";
  EXPECT_EQ(unseeded[1], 18467);
  // The main thread has its own state as well, so seeding it with 99 must replay what thread a
  // recorded, from the first value on.
  random.Seed(99);
  for (int value : seeded) EXPECT_EQ(random.Next(), value);
}

}  // namespace
}  // namespace platform::host
