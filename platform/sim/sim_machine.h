// The simulated machine: every operating-system service of platform::Machine, bound to the
// simulated hardware of sim/ (optical drives, ASPI manager, machine clock).
//
// Test API for every team:
//
//   std::string error;
//   auto machine = platform::sim::SimMachine::FromJson(R"({"drives": [{"letter": "E"}]})", &error);
//   // or SimMachine::FromFile(path, &error), SimMachine::Demo()
//   platform::sim::ScopedSimMachine installed(std::move(machine));  // current for this scope
//   installed->SetSpeed(1000);                         // machine clock 1000x real time
//   ::sim::Drive* drive = installed->DriveByLetter('E');   // or DriveByAddress(ha, target, lun)
//   drive->InjectFault({.kind = ::sim::FaultKind::kSense, .opcode = 0x3B, .nth = 2,
//                       .sense = {3, 0x0C, 0}});
//   ... run program code ...
//   drive->CommittedFirmware();   // bytes of the last committed image
//   drive->Commands();            // every command received: opcode, CDB, direction, data length
//   drive->Revision();            // what INQUIRY now reports
//   installed->RestartRequests(); installed->StateJson();
//
// Device paths are "\\.\X:" for the optical drives. On the NT family a user who is not an
// administrator is refused a read/write open with error 5. "WNASPI32" loads when the machine
// has an ASPI manager; its entry points reach the manager of the machine that loaded it last.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "sim/aspi.h"
#include "sim/clock.h"
#include "sim/drive.h"
#include "sim/machine_config.h"

namespace platform::sim {

struct RestartRequest {
  std::uint32_t flags = 0;
  std::uint32_t reason = 0;
  bool accepted = false;  // what ExitWindowsEx answered; the restart itself never happens
};

class SimMachine : public Machine {
 public:
  explicit SimMachine(::sim::MachineConfig config);
  ~SimMachine() override;
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // Null, with the reason in `error`, when the description is not valid.
  static std::unique_ptr<SimMachine> FromJson(const std::string& json, std::string* error);
  static std::unique_ptr<SimMachine> FromFile(const std::string& path, std::string* error);
  static std::unique_ptr<SimMachine> Demo();

  Devices& devices() override;
  LogicalDrives& logicalDrives() override;
  Modules& modules() override;
  Clock& clock() override;
  Security& security() override;
  Locale& locale() override;
  Registry& registry() override;
  Files& files() override;
  DosDevices& dosDevices() override;
  ServiceManager& services() override;
  Random& random() override;
  Console& console() override;

  // ---- Test API ----
  const ::sim::MachineConfig& config() const;
  std::size_t DriveCount() const;
  ::sim::Drive* DriveAt(std::size_t index);  // in machine-file order; null past the end
  ::sim::Drive* DriveByLetter(char letter);
  ::sim::Drive* DriveByAddress(int hostAdapter, int target, int lun);
  ::sim::Clock& machineClock();
  void SetSpeed(double speed);
  ::sim::AspiManager* aspiManager();  // null without an ASPI manager
  std::vector<RestartRequest> RestartRequests() const;
  std::map<std::string, std::map<std::string, std::string>> RegistryContents() const;
  std::string ConsoleOutput() const;
  std::size_t OpenDeviceHandles() const;
  // The final state: per drive its revision, committed firmware (SHA-256), boot profile,
  // unlock answer, commands by opcode, tray and disc; restart requests; the registry.
  std::string StateJson() const;
  bool WriteState(const std::string& path) const;

  struct Services;

 private:
  std::unique_ptr<Services> services_;
};

// Installs a simulated machine for the lifetime of this object (for a test) and restores the
// machine that was current before. Owns the machine.
class ScopedSimMachine {
 public:
  explicit ScopedSimMachine(std::unique_ptr<SimMachine> machine);
  ~ScopedSimMachine();
  ScopedSimMachine(const ScopedSimMachine&) = delete;
  ScopedSimMachine& operator=(const ScopedSimMachine&) = delete;
  SimMachine& machine() { return *machine_; }
  SimMachine* operator->() { return machine_.get(); }

 private:
  std::unique_ptr<SimMachine> machine_;
  Machine* previous_;
};

}  // namespace platform::sim
