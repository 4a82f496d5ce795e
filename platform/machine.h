// The machine the program runs on: one object per process that hands out each service.
// Chosen once at process start (Linux host, the demo machine or a machine file) and never
// changed while the program runs.
#pragma once

#include "platform/devices.h"
#include "platform/drive_guard.h"
#include "platform/power.h"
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
  // A machine without a power service keeps one that cannot hold the system up (error 50) and
  // knows nothing of the supply.
  virtual Power& power();
};

// A machine that hands out another machine's services; wrappers (the trace, tests' and
// benchmarks' instrumented machines) derive from it and override only what they change.
class ForwardingMachine : public Machine {
 public:
  explicit ForwardingMachine(Machine& inner) : inner_(inner) {}
  Devices& devices() override { return inner_.devices(); }
  LogicalDrives& logicalDrives() override { return inner_.logicalDrives(); }
  Modules& modules() override { return inner_.modules(); }
  Clock& clock() override { return inner_.clock(); }
  Security& security() override { return inner_.security(); }
  Locale& locale() override { return inner_.locale(); }
  Registry& registry() override { return inner_.registry(); }
  Files& files() override { return inner_.files(); }
  DosDevices& dosDevices() override { return inner_.dosDevices(); }
  ServiceManager& services() override { return inner_.services(); }
  Random& random() override { return inner_.random(); }
  Console& console() override { return inner_.console(); }
  DriveGuard& driveGuard() override { return inner_.driveGuard(); }
  Power& power() override { return inner_.power(); }

 protected:
  Machine& inner() { return inner_; }

 private:
  Machine& inner_;
};

// The machine of this process. Install() is called once, before the program starts; tests
// install their own machine for the length of a test and restore the previous one.
Machine& Current();
// Makes `machine` current and returns the previous one (may be null). Not thread-safe: call it
// before any thread of the program uses the machine.
Machine* Install(Machine* machine);
bool Installed();

}  // namespace platform
