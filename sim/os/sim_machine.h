// The simulated machine: every operating-system service of platform::Machine, bound to the
// simulated hardware of sim/ (optical drives, ASPI manager, machine clock).
//
// Test API for every team:
//
//   std::string error;
//   auto machine = sim::os::SimMachine::FromJson(R"({"drives": [{"letter": "E"}]})", &error);
//   // or SimMachine::FromFile(path, &error), SimMachine::Demo()
//   sim::os::ScopedSimMachine installed(std::move(machine));  // current for this scope
//   installed->SetSpeed(1000);                         // machine clock 1000x real time
//   ::sim::Drive* drive = installed->DriveByLetter('E');   // or DriveByAddress(ha, target, lun)
//   drive->InjectFault({.kind = ::sim::FaultKind::kSense, .opcode = 0x3B, .nth = 2,
//                       .sense = {3, 0x0C, 0}});
//   ... run program code ...
//   drive->CommittedFirmware();   // bytes of the last committed image
//   drive->Commands();            // every command received: opcode, CDB, direction, data length
//   drive->Revision();            // what INQUIRY now reports
//   installed->RestartRequests(); installed->StateJson();
//   // The port-I/O path:
//   ::sim::IdeDevice* ide = installed->IdeDeviceAt(3);   // slot 3; ->chip(), ->MwdmaSelected()
//   installed->pciSpace().Writes(); installed->CdromChanges(); installed->ServiceLog();
//   installed->FileAt("C:\\WINDOWS\\TEMP\\MTK.SYS"); installed->DriverCallCounts();
//
// Device paths are "\\.\X:" for the optical drives. On the NT family a user who is not an
// administrator is refused a read/write open with error 5. "WNASPI32" loads when the machine
// has an ASPI manager; its entry points reach the manager of the machine that loaded it last,
// as do those of "setupapi.dll". The port-I/O driver's device and services are described in
// docs/machine-format.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "sim/aspi.h"
#include "sim/clock.h"
#include "sim/drive.h"
#include "sim/ide_channel.h"
#include "sim/machine_config.h"
#include "sim/pci_space.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;

struct RestartRequest {
  std::uint32_t flags = 0;
  std::uint32_t reason = 0;
  bool accepted = false;  // what ExitWindowsEx answered; the restart itself never happens
};

// A file of the machine's file system: content, or a link to another path.
struct FileEntry {
  std::string path;
  std::string content;
  std::string linkTo;            // non-empty: a link
  std::uint32_t attributes = 0;  // the entry's own (read-only ...), 0 for a normal file
};

struct ServiceState {
  std::string name;
  std::string displayName;
  std::string binaryPath;
  bool running = false;
  bool markedForDelete = false;  // deleted; goes once stopped and its last handle is closed
};

// One call of the service manager on a named service, in order.
struct ServiceEvent {
  std::string call;  // "CreateService", "OpenService", "StartService", "Stop", "DeleteService"
  std::string name;
  bool ok = false;
  std::uint32_t error = 0;
};

struct CdromDevice {
  std::string name;
  bool stopped = false;
  bool needReboot = false;  // the install parameters carry the need-reboot flag now
};

// A state change of the CD-ROM devices: through the setup library's class installer (one
// device), or through the 9x driver's StopCdrom / RestartCdrom (device -1: all of them).
struct CdromChange {
  int device = -1;
  std::uint32_t stateChange = 0;  // 5 stop, 4 start (the property-change values)
  std::uint32_t scope = 0;
  bool ok = false;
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
  platform::Clock& clock() override;
  Security& security() override;
  Locale& locale() override;
  Registry& registry() override;
  Files& files() override;
  DosDevices& dosDevices() override;
  ServiceManager& services() override;
  Random& random() override;
  Console& console() override;
  Power& power() override;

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
  // The port-I/O path.
  ::sim::IdeDevice* IdeDeviceAt(int slot);  // null for an empty place; ->chip() is its flash chip
  ::sim::PciSpace& pciSpace();
  std::vector<CdromDevice> CdromDevices() const;
  std::vector<CdromChange> CdromChanges() const;
  std::vector<ServiceState> ServiceStates() const;
  std::vector<ServiceEvent> ServiceLog() const;
  std::vector<FileEntry> FileEntries() const;  // in path order
  std::optional<FileEntry> FileAt(
      const std::string& path) const;  // the entry itself, no link followed
  // The port-I/O driver's control calls by operation name ("SelectDevice"; an unknown code as
  // "0x95002500").
  std::map<std::string, std::uint32_t> DriverCallCounts() const;
  void InjectPortFault(const ::sim::PortFault& fault);
  // The final state: per drive its revision, committed firmware (SHA-256), boot profile,
  // unlock answer, commands by opcode, tray and disc; restart requests; the registry; the
  // files, services, CD-ROM devices, PCI writes and registers, IDE devices (DMA selection,
  // chip) and the port-I/O driver's calls.
  std::string StateJson() const;
  bool WriteState(const std::string& path) const;
  // For drives with recorded answers (a replayed command trace): per drive, how many recorded
  // commands were answered in order and by the trace's timeline, where the replay first left
  // the recorded order and why, each command answered from outside it, recorded commands never
  // asked, data that could not be reproduced. Lines start with "replay: "; empty without
  // recorded answers.
  std::string ReplayReportText() const;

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

}  // namespace sim::os
