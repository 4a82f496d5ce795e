// A test machine whose clock never waits: a sleep moves machine time on at once and is written
// down (and into a timeline, when the test keeps one), so a retry loop of thousands of pauses
// takes no real time and a test sees where each pause fell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/fake_machine.h"

namespace mtktest {

class InstantClock : public platform::Clock {
 public:
  std::vector<std::uint32_t> sleeps;  // every pause asked for, in milliseconds
  std::vector<std::string>* timeline = nullptr;

  bool QueryPerformanceFrequency(std::int64_t* frequency) override {
    *frequency = 1'000'000'000;
    return true;
  }
  bool QueryPerformanceCounter(std::int64_t* count) override {
    *count = nanos_ + 1;
    return true;
  }
  void Sleep(std::uint32_t milliseconds) override {
    nanos_ += static_cast<std::int64_t>(milliseconds) * 1'000'000;
    sleeps.push_back(milliseconds);
    if (timeline != nullptr) timeline->push_back("sleep " + std::to_string(milliseconds));
  }
  // The engine waits on no event.
  platform::Handle CreateEvent(bool, bool) override { return platform::kNullHandle; }
  bool SetEvent(platform::Handle) override { return false; }
  bool ResetEvent(platform::Handle) override { return false; }
  std::uint32_t WaitForSingleObject(platform::Handle, std::uint32_t) override {
    return platform::kWaitFailed;
  }
  bool CloseEvent(platform::Handle) override { return false; }
  std::int64_t MachineNanos() override { return nanos_; }
  std::int64_t RealNanos(std::int64_t) override { return 0; }

 private:
  std::int64_t nanos_ = 0;
};

class InstantMachine : public platform::testing::FakeMachine {
 public:
  platform::Clock& clock() override { return instant; }
  InstantClock instant;
};

}  // namespace mtktest
