// What protects a flash, from the first command a run sends to a drive until the completion has
// read the drives again and shown its report: termination requests and a lost display wait for
// it (the application), and the system is kept from sleeping, shutting down and idling away (the
// platform's power service). And the power check before a run: no run starts on a low battery.
#pragma once

#include <cstdint>
#include <string>

// Below this charge, on the battery, a run does not start.
inline constexpr int kLowBatteryPercent = 25;

class FlashProtection {
 public:
  FlashProtection() = default;
  FlashProtection(const FlashProtection&) = delete;
  FlashProtection& operator=(const FlashProtection&) = delete;
  // Releases what is still held.
  ~FlashProtection() { End(); }

  // Holds the system up in the name of `holder` (the window's title) and makes termination
  // requests wait. A second call while held does nothing.
  void Begin(const std::string& holder);
  // Lets the system go, then lets a request that waited be honoured. Does nothing when not held.
  void End();
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

// The protection of the process's update run (one main window, one run at a time). Never
// destroyed: the run ends it, and so do the window's destruction and the entry's last resort.
FlashProtection& RunProtection();

// True when the machine's power allows a run: on the adapter, without a battery, or when the
// charge cannot be read. On the battery below kLowBatteryPercent it shows the warning that asks
// for the power adapter, in the settings' language, and returns false.
bool PowerAllowsRun(std::int32_t language);
