// Power: keeping the system up while a flash runs (SetThreadExecutionState), and the power
// supply's state (GetSystemPowerStatus). A machine's service, as the others are
// (Machine::power()).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::uint32_t kEsSystemRequired = 0x00000001;
inline constexpr std::uint32_t kEsContinuous = 0x80000000u;
// SYSTEM_POWER_STATUS values.
inline constexpr std::uint8_t kAcLineOffline = 0;
inline constexpr std::uint8_t kAcLineOnline = 1;
inline constexpr std::uint8_t kAcLineUnknown = 255;
inline constexpr std::uint8_t kBatteryFlagCharging = 8;
inline constexpr std::uint8_t kBatteryFlagNoBattery = 128;
inline constexpr std::uint8_t kBatteryFlagUnknown = 255;
inline constexpr std::uint8_t kBatteryPercentUnknown = 255;

struct SystemPowerStatus {
  std::uint8_t ACLineStatus;        // kAcLineOffline, kAcLineOnline, kAcLineUnknown
  std::uint8_t BatteryFlag;         // bits: 1 high, 2 low, 4 critical, 8 charging; 128 none
  std::uint8_t BatteryLifePercent;  // 0 .. 100, or kBatteryPercentUnknown
  std::uint8_t SystemStatusFlag;
  std::uint32_t BatteryLifeTime;      // seconds, 0xFFFFFFFF unknown
  std::uint32_t BatteryFullLifeTime;  // seconds, 0xFFFFFFFF unknown
};
static_assert(sizeof(SystemPowerStatus) == 12);

// The battery flag of a known charge: high above 66 %, low below 33 %, critical below 5 %.
inline std::uint8_t BatteryFlagFor(int percent, bool charging) {
  const int level = percent > 66 ? 1 : percent < 5 ? 4 : percent < 33 ? 2 : 0;
  return static_cast<std::uint8_t>(level | (charging ? kBatteryFlagCharging : 0));
}

class Power {
 public:
  virtual ~Power() = default;
  // kEsContinuous | kEsSystemRequired keeps the system from sleeping, shutting down or idling
  // away until a call with kEsContinuous alone lets it go. Returns the previous state, 0 when
  // the system cannot be held (LastError() tells why).
  virtual std::uint32_t SetThreadExecutionState(std::uint32_t flags) = 0;
  // The power supply's state; false when it cannot be read at all.
  virtual bool GetSystemPowerStatus(SystemPowerStatus* status) = 0;
  // Who holds the system up, as the system shows it (the window's title). Windows has no such
  // name; the Linux hold carries one.
  virtual void SetHolderName(const std::string& name) { (void)name; }
};

}  // namespace platform
