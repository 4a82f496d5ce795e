// The current machine, the per-thread last error and the work done at the process's end.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/machine.h"
#include "platform/power.h"
#include "platform/process_end.h"
#include "platform/types.h"

namespace platform {
namespace {
// Holds the process-wide state behind the platform calls: the installed machine, one error code
// per thread, a table of power services keyed by machine, and a short list of exit functions.
// Install swaps the machine and returns the previous one, so a caller can put it back; Current
// aborts while none is installed. CurrentPower looks up the installed machine through PowerOf,
// which falls back to a built-in service when none was given.
thread_local std::uint32_t tLastError = 0;
Machine* gMachine = nullptr;

// Keeps no state: Hold succeeds with the same handle 1 each time, so Release has nothing to look
// up.
class OpenDriveGuard : public DriveGuard {
 public:
  bool MountedAt(const char*, std::string*) override { return false; }
  Handle Hold(const char*) override {
    SetLastError(kErrorSuccess);
    return 1;
  }
  bool Release(Handle) override { return true; }
  bool PortFlashAvailable() override { return true; }
};
}  // namespace

namespace {

class UnknownPower : public Power {
 public:
  std::uint32_t SetThreadExecutionState(std::uint32_t) override {
    SetLastError(kErrorNotSupported);
    return 0;
  }
  bool GetSystemPowerStatus(SystemPowerStatus* status) override {
    if (status == nullptr) return false;
    *status = {kAcLineUnknown, kBatteryFlagUnknown, kBatteryPercentUnknown, 0,
               0xFFFFFFFFu,    0xFFFFFFFFu};
    return true;
  }
};

}  // namespace

DriveGuard& Machine::driveGuard() {
  static OpenDriveGuard guard;
  return guard;
}

Power& Machine::power() {
  static UnknownPower unknown;
  return unknown;
}

std::uint32_t LastError() {
  return tLastError;
}
void SetLastError(std::uint32_t code) {
  tLastError = code;
}

Machine& Current() {
  if (gMachine == nullptr) {
    std::fputs("zephyr: no machine installed\n", stderr);
    std::abort();
  }
  return *gMachine;
}

Machine* Install(Machine* machine) {
  Machine* previous = gMachine;
  gMachine = machine;
  return previous;
}

bool Installed() {
  return gMachine != nullptr;
}

namespace {

constexpr int kProcessEndSlots = 8;
void (*gProcessEnd[kProcessEndSlots])() = {};
std::atomic<int> gProcessEndCount{0};
std::atomic<bool> gProcessEndRan{false};

}  // namespace

void AtProcessEnd(void (*function)()) {
  if (function == nullptr) return;
  const int slot = gProcessEndCount.load();
  if (slot >= kProcessEndSlots) return;
  // Filled before the count grows, so RunProcessEnd finds a function in each slot it counts.
  gProcessEnd[slot] = function;
  gProcessEndCount.store(slot + 1);
  if (slot == 0) std::atexit(RunProcessEnd);
}

void RunProcessEnd() {
  // Lets one caller through: after a direct call, the one made by atexit returns here.
  if (gProcessEndRan.exchange(true)) return;
  // In the order given.
  for (int i = 0; i < gProcessEndCount.load(); ++i) gProcessEnd[i]();
}

}  // namespace platform
