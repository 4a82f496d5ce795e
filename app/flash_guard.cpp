// The protection of a flash and the power check before a run.
#include "app/flash_guard.h"

#include "app/texts.h"
#include "platform/machine.h"
#include "platform/power.h"
#include "ui/dialogs.h"
#include "ui/termination.h"

void FlashProtection::Begin(const std::string& holder) {
  if (held_) return;
  held_ = true;
  // Without a system bus or logind the hold fails; the flash goes on, and the trace says why.
  platform::Power& power = platform::Current().power();
  power.SetHolderName(holder);
  power.SetThreadExecutionState(platform::kEsContinuous | platform::kEsSystemRequired);
  ui::BeginFlash();
}

void FlashProtection::End() {
  if (!held_) return;
  held_ = false;
  platform::Current().power().SetThreadExecutionState(platform::kEsContinuous);
  ui::EndFlash();
}

FlashProtection& RunProtection() {
  static auto* protection = new FlashProtection;
  return *protection;
}

bool PowerAllowsRun(std::int32_t language) {
  platform::SystemPowerStatus status{};
  if (!platform::Current().power().GetSystemPowerStatus(&status)) return true;
  const bool onBattery = status.ACLineStatus == platform::kAcLineOffline;
  const bool battery = status.BatteryFlag != platform::kBatteryFlagNoBattery &&
                       status.BatteryFlag != platform::kBatteryFlagUnknown;
  const bool known = status.BatteryLifePercent <= 100;
  if (!onBattery || !battery || !known || status.BatteryLifePercent >= kLowBatteryPercent)
    return true;
  ui::MessageDlg(kLowBatteryText[TextSlot(language)], ui::MsgDlgType::kWarning, ui::MsgDlgBtn::kOk);
  return false;
}
