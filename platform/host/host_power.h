// Power on Linux. Keeping the system up is a logind inhibitor lock (sleep, shutdown, idle and
// the lid and power keys, mode block) taken over the system bus; the bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the system's. Without a bus or logind the call fails and
// the trace says why. The power supply is read from <sysRoot>/class/power_supply: a Mains or
// USB supply online, the system batteries' capacity and status.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/power.h"

namespace platform::host {

class HostPower : public Power {
 public:
  explicit HostPower(std::string sysRoot);
  ~HostPower() override;
  HostPower(const HostPower&) = delete;
  HostPower& operator=(const HostPower&) = delete;

  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override;
  bool GetSystemPowerStatus(SystemPowerStatus* status) override;
  void SetHolderName(const std::string& name) override;

 private:
  bool TakeLock(std::string* why);
  void Release();

  const std::string sysRoot_;
  std::mutex mutex_;
  std::string holder_;
  std::uint32_t state_ = kEsContinuous;
  int lockFd_ = -1;  // the inhibitor lock: held while open
};

}  // namespace platform::host
