// This Linux computer as the program's machine.
#pragma once

#include <string>
#include "platform/host/drive_guard.h"
#include "platform/host/host_power.h"
#include "platform/host/host_services.h"

#include "platform/machine.h"

namespace platform::host {

// Gathers one concrete service per platform interface and hands each out by reference, so a
// reference lives only as long as this object. Members are built in declaration order, whatever
// order the constructor lists them in, and destroyed in reverse. The constructor reads stateDir_
// and the address of mtk_ while building later members, so both must stay above their users.
class HostMachine : public Machine {
 public:
  HostMachine() : HostMachine(HostOptions{}) {}
  explicit HostMachine(const HostOptions& options);
  ~HostMachine() override;

  Devices& devices() override { return devices_; }
  LogicalDrives& logicalDrives() override { return drives_; }
  Modules& modules() override { return modules_; }
  Clock& clock() override { return clock_; }
  Security& security() override { return security_; }
  Locale& locale() override { return locale_; }
  Registry& registry() override { return registry_; }
  Files& files() override { return files_; }
  DosDevices& dosDevices() override { return dosDevices_; }
  ServiceManager& services() override { return services_; }
  Random& random() override { return random_; }
  Console& console() override { return console_; }
  DriveGuard& driveGuard() override { return guard_; }
  Power& power() override { return power_; }

 private:
  // Stays first: the driver, the files, the services and the drive guard are all constructed from
  // its value.
  std::string stateDir_;
  MtkHostDriver mtk_;  // before the devices and services that use it
  HostDevices devices_;
  HostLogicalDrives drives_;
  HostModules modules_;
  HostClock clock_;
  HostSecurity security_;
  HostLocale locale_;
  HostRegistry registry_;
  HostFiles files_;
  HostDosDevices dosDevices_;
  HostServiceManager services_;
  HostRandom random_;
  HostConsole console_;
  HostPower power_;
  HostDriveGuard guard_;
};

}  // namespace platform::host
