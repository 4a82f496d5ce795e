// The current machine and the per-thread last error.
#include <cstdio>
#include <cstdlib>

#include "platform/machine.h"
#include "platform/types.h"

namespace platform {
namespace {
thread_local std::uint32_t tLastError = 0;
Machine* gMachine = nullptr;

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

DriveGuard& Machine::driveGuard() {
  static OpenDriveGuard guard;
  return guard;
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

}  // namespace platform
