// A machine clock that never sleeps: a sleep or a wait that times out moves machine time on at
// once. A fuzzer's run then takes no real time in its pauses and retries, and the machine time
// it used is exact, so a target can check a loop's bound. Single-threaded use only.
#pragma once

#include <cstdint>
#include <map>

#include "platform/services.h"
#include "platform/testing/fake_machine.h"

namespace fuzz {

class VirtualClock : public platform::Clock {
 public:
  bool counterPresent = true;
  bool QueryPerformanceFrequency(std::int64_t* frequency) override {
    if (!counterPresent) return false;
    *frequency = 1'000'000'000;
    return true;
  }
  bool QueryPerformanceCounter(std::int64_t* count) override {
    if (!counterPresent) return false;
    *count = now_;
    return true;
  }
  void Sleep(std::uint32_t milliseconds) override {
    now_ += std::int64_t{milliseconds} * 1'000'000;
  }
  platform::Handle CreateEvent(bool manualReset, bool initialState) override {
    const platform::Handle handle = next_++;
    events_[handle] = {manualReset, initialState};
    return handle;
  }
  bool SetEvent(platform::Handle event) override { return Set(event, true); }
  bool ResetEvent(platform::Handle event) override { return Set(event, false); }
  std::uint32_t WaitForSingleObject(platform::Handle event, std::uint32_t milliseconds) override {
    auto it = events_.find(event);
    if (it == events_.end()) return 0xFFFFFFFFu;
    if (it->second.signalled) {
      if (!it->second.manualReset) it->second.signalled = false;
      return 0;
    }
    Sleep(milliseconds == 0xFFFFFFFFu ? 3'600'000u : milliseconds);
    return 258;  // timed out: nothing else can set it meanwhile
  }
  bool CloseEvent(platform::Handle event) override { return events_.erase(event) == 1; }
  std::int64_t MachineNanos() override { return now_; }
  std::int64_t RealNanos(std::int64_t) override { return 0; }

 private:
  struct Event {
    bool manualReset;
    bool signalled;
  };
  bool Set(platform::Handle event, bool value) {
    auto it = events_.find(event);
    if (it == events_.end()) return false;
    it->second.signalled = value;
    return true;
  }
  std::int64_t now_ = 1'000'000'000;
  platform::Handle next_ = 0x1000;
  std::map<platform::Handle, Event> events_;
};

// A test machine whose clock is virtual.
class VirtualMachine : public platform::testing::FakeMachine {
 public:
  platform::Clock& clock() override { return virtualClock; }
  VirtualClock virtualClock;
};

}  // namespace fuzz
