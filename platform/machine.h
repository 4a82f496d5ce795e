// The machine the program runs on: one object per process that hands out each service.
// Chosen once at process start (Linux host, the demo machine or a machine file) and never
// changed while the program runs.
#pragma once

#include "platform/devices.h"
#include "platform/drive_guard.h"
#include "platform/services.h"

namespace platform {

class Machine {
 public:
  virtual ~Machine() = default;
  virtual Devices& devices() = 0;
  virtual LogicalDrives& logicalDrives() = 0;
  virtual Modules& modules() = 0;
  virtual Clock& clock() = 0;
  virtual Security& security() = 0;
  virtual Locale& locale() = 0;
  virtual Registry& registry() = 0;
  virtual Files& files() = 0;
  virtual DosDevices& dosDevices() = 0;
  virtual ServiceManager& services() = 0;
  virtual Random& random() = 0;
  virtual Console& console() = 0;
  // A machine that mounts nothing and polls no drive keeps this one: nothing mounted, every
  // hold granted, the port-I/O flash available.
  virtual DriveGuard& driveGuard();
};

// The machine of this process. Install() is called once, before the program starts; tests
// install their own machine for the length of a test and restore the previous one.
Machine& Current();
// Makes `machine` current and returns the previous one (may be null). Not thread-safe: call it
// before any thread of the program uses the machine.
Machine* Install(Machine* machine);
bool Installed();

}  // namespace platform
