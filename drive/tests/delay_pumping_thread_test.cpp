// The wait between writing an image and starting the flash: it keeps the calling thread's
// window messages running, and on a worker thread simply waits.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "sim/os/sim_machine.h"
#include "ui/application.h"
#include "ui/testing/text_session.h"

namespace {

using sim::os::ScopedSimMachine;
using sim::os::SimMachine;

constexpr std::int64_t kSecond = 1000000000;

// A clock 100 times faster than real time: 3 s of machine time are 30 ms, long enough for a
// message posted from another thread to arrive during the wait even on a busy machine.
std::unique_ptr<ScopedSimMachine> Machine(const std::string& aspi, const std::string& family) {
  const std::string json = R"({"speed": 100, "os": {"family": ")" + family + R"("}, "aspi": )" +
                           aspi +
                           R"(, "drives": [{"letter": "E", "address": {"hostAdapter": 1}}]})";
  std::string error;
  auto machine = SimMachine::FromJson(json, &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine == nullptr ? nullptr : std::make_unique<ScopedSimMachine>(std::move(machine));
}

TEST(DelayPumping, RunsMessagesAsTheyArriveAndLastsItsTime) {
  auto machine = Machine(R"({"present": false})", "NT");
  ASSERT_NE(machine, nullptr);
  ui::testing::TextSession session("");
  platform::Clock& clock = platform::Current().clock();
  std::int64_t start = 0, end = 0, ranAt = -1;
  std::thread poster;
  ui::App().Post([&] {
    AtapiDevice d;
    start = clock.MachineNanos();
    // Another thread posts a message 1 s into the 3 s wait.
    poster = std::thread([&] {
      clock.Sleep(1000);
      ui::App().Post([&] { ranAt = clock.MachineNanos(); });
    });
    d.DelayPumping(3.0);
    end = clock.MachineNanos();
    ui::App().Terminate();
  });
  session.Run();
  poster.join();
  EXPECT_GE(end - start, 3 * kSecond);
  EXPECT_LT(end - start, 30 * kSecond);
  ASSERT_GE(ranAt, 0) << "the message ran during the wait";
  EXPECT_GE(ranAt - start, kSecond);
  EXPECT_LT(ranAt, end);
}

TEST(DelayPumping, OnAWorkerThreadSimplyWaits) {
  auto machine = Machine(R"({"present": false})", "NT");
  ASSERT_NE(machine, nullptr);
  std::int64_t waited = 0;
  std::thread worker([&] {
    AtapiDevice d;
    platform::Clock& clock = platform::Current().clock();
    const std::int64_t start = clock.MachineNanos();
    d.DelayPumping(3.0);
    waited = clock.MachineNanos() - start;
  });
  worker.join();
  EXPECT_GE(waited, 3 * kSecond);
  EXPECT_LT(waited, 30 * kSecond);
}

TEST(DelayPumping, EndsWithoutAPerformanceCounter) {
  std::string error;
  auto sim = SimMachine::FromJson(
      R"({"speed": 1000, "os": {"family": "NT", "performanceCounter": false}})", &error);
  ASSERT_NE(sim, nullptr) << error;
  ScopedSimMachine machine(std::move(sim));
  AtapiDevice d;
  ASSERT_TRUE(d.waitTimer.unavailable);
  platform::Clock& clock = platform::Current().clock();
  const std::int64_t start = clock.MachineNanos();
  d.DelayPumping(3.0);
  EXPECT_GE(clock.MachineNanos() - start, 3 * kSecond);
}

}  // namespace
