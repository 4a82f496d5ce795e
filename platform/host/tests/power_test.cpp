// The power supply as sysfs describes it, read into the status the update run decides by.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/host/host_power.h"
#include "platform/host/tests/fixtures.h"
#include "platform/services.h"

namespace {

using platform::host::HostPower;
using platform::host::testing::ScratchDir;

// One supply: its attribute files (type, online, present, capacity, status, scope).
using Supply = std::map<std::string, std::string>;

// One row of the table: the files to write and the three status fields expected back. The test
// builds a scratch sysfs tree from supplies, points HostPower at it and compares ac, flag and
// percent with what it reports.
struct SupplyCase {
  const char* name;
  std::map<std::string, Supply> supplies;  // by the supply's directory name; none: no class dir
  std::uint8_t ac;
  std::uint8_t flag;
  // 255 stands where no charge is known: no battery, one that is ignored or absent, or a capacity
  // that is not a number.
  std::uint8_t percent;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the case name instead of
// the struct's raw bytes.
void PrintTo(const SupplyCase& c, std::ostream* out) {
  *out << c.name;
}

// Rows at 10, 15, 20 and 24 percent expect flag 2, and the row at 80 expects 1 plus the charging
// bit. "Not charging" must not set that bit, although the word appears in it. Two batteries give
// one truncated mean: (40 + 9) / 2 = 24.5, expected as 24.
const SupplyCase kCases[] = {
    {"NoPowerSupplyClass", {}, platform::kAcLineUnknown, platform::kBatteryFlagNoBattery, 255},
    {"DesktopOnMains",
     {{"AC", {{"type", "Mains"}, {"online", "1"}}}},
     platform::kAcLineOnline,
     platform::kBatteryFlagNoBattery,
     255},
    {"LaptopOnBatteryAt20",
     {{"AC", {{"type", "Mains"}, {"online", "0"}}},
      {"BAT0",
       {{"type", "Battery"}, {"present", "1"}, {"capacity", "20"}, {"status", "Discharging"}}}},
     platform::kAcLineOffline,
     2,
     20},
    {"LaptopChargingAt80",
     {{"ADP1", {{"type", "Mains"}, {"online", "1"}}},
      {"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Charging"}}}},
     platform::kAcLineOnline,
     1 | platform::kBatteryFlagCharging,
     80},
    // No adapter in sysfs at all: a discharging battery says the machine runs on it.
    {"BatteryOnlyDischarging",
     {{"BAT1", {{"type", "Battery"}, {"capacity", "15"}, {"status", "Discharging"}}}},
     platform::kAcLineOffline,
     2,
     15},
    {"UsbPowerOnline",
     {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
      {"BAT0", {{"type", "Battery"}, {"capacity", "10"}, {"status", "Not charging"}}}},
     platform::kAcLineOnline,
     2,
     10},
    // A mouse's battery does not power the computer.
    {"DeviceBatteryIgnored",
     {{"AC", {{"type", "Mains"}, {"online", "0"}}},
      {"hidpp_battery_0",
       {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}, {"status", "Discharging"}}}},
     platform::kAcLineOffline,
     platform::kBatteryFlagNoBattery,
     255},
    {"BatteryNotPresent",
     {{"AC", {{"type", "Mains"}, {"online", "0"}}},
      {"BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "3"}}}},
     platform::kAcLineOffline,
     platform::kBatteryFlagNoBattery,
     255},
    {"ChargeUnreadable",
     {{"AC", {{"type", "Mains"}, {"online", "0"}}},
      {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "unknown"}}}},
     platform::kAcLineOffline,
     platform::kBatteryFlagUnknown,
     255},
    {"TwoBatteriesAveraged",
     {{"AC", {{"type", "Mains"}, {"online", "0"}}},
      {"BAT0", {{"type", "Battery"}, {"capacity", "40"}, {"status", "Discharging"}}},
      {"BAT1", {{"type", "Battery"}, {"capacity", "9"}, {"status", "Discharging"}}}},
     platform::kAcLineOffline,
     2,
     24},
};

class HostPowerStatus : public ::testing::TestWithParam<SupplyCase> {};

TEST_P(HostPowerStatus, ReadsTheSuppliesOfSysfs) {
  const SupplyCase& c = GetParam();
  ScratchDir sys;
  // A row without supplies writes nothing, so the power_supply directory never exists for it.
  // Values end in a newline, as sysfs attributes do, so the reader has to cope with it.
  for (const auto& [name, attributes] : c.supplies)
    for (const auto& [attribute, value] : attributes)
      sys.Write("class/power_supply/" + name + "/" + attribute, value + "\n");
  HostPower power(sys.path());
  platform::SystemPowerStatus status{};
  // A missing class directory or an unreadable charge must still return success, with the unknown
  // values in the fields. A failed call ends the case here, before the zeroed status is compared.
  ASSERT_TRUE(power.GetSystemPowerStatus(&status));
  EXPECT_EQ(status.ACLineStatus, c.ac);
  EXPECT_EQ(status.BatteryFlag, c.flag);
  EXPECT_EQ(status.BatteryLifePercent, c.percent);
}

// The row's name becomes the test name suffix, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Supplies, HostPowerStatus, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
