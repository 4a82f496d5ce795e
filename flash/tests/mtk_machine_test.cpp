// The port-I/O engine's driver control on simulated machines that are not kind to it: the
// driver file and the service deployed by InstallDriver over a read-only leftover, a planted
// link, missing directories and a service left by an earlier run; and the system's CD-ROM
// devices taken off line and back around a flash.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "data/driver_images.h"
#include "flash/mtk_driver.h"
#include "platform/setupapi.h"
#include "sim/os/sim_machine.h"

namespace {

using Json = nlohmann::json;
using sim::os::ScopedSimMachine;
using sim::os::SimMachine;

constexpr const char* kWinIni = "C:\\WINDOWS\\win.ini";

// A machine of `family` with one drive of the model on the primary channel; `extra` members
// are merged in.
std::unique_ptr<ScopedSimMachine> Machine(const std::string& family, const Json& extra) {
  Json json = {{"os", {{"family", family}}},
               {"drives",
                {{{"vendor", "VELMORA "},
                  {"product", "DVDRW ZQX-7410BX"},
                  {"revision", "KM01"},
                  {"ide", {{"slot", 0}, {"chip", {{"maker", "0xBF"}, {"device", "0xD8"}}}}}}}}};
  json.merge_patch(extra);
  std::string error;
  auto machine = SimMachine::FromJson(json.dump(), &error);
  EXPECT_NE(machine, nullptr) << error;
  if (machine == nullptr) return nullptr;
  machine->machineClock().SetInstantSleeps(true);
  return std::make_unique<ScopedSimMachine>(std::move(machine));
}

// The CD-ROM devices still on line when the flash starts writing the chip.
SimMachine* gWatched = nullptr;
int gOnLineWhileWriting = -1;
void WatchDevices(const char* text) {
  if (gWatched == nullptr || std::string(text) != "Updating ...") return;
  gOnLineWhileWriting = 0;
  for (const sim::os::CdromDevice& device : gWatched->CdromDevices())
    gOnLineWhileWriting += device.stopped ? 0 : 1;
}

std::string WholeImage(bool nt) {
  const auto image = data::DriverImage(nt ? data::DriverFamily::kNt : data::DriverFamily::k9x);
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// InstallDriver deploys a whole image of the family at the deployed path whatever it finds
// there, writes its temporary copy without following a link planted at its name, falls back
// from the temporary directory to the Windows directory and to "C:\", and replaces a service
// left by an earlier run, saying so on the console.
TEST(MtkInstall, DeploysTheDriverOnHostileMachines) {
  struct Case {
    const char* name;
    const char* family;
    Json machine;          // members merged into the machine
    const char* tempCopy;  // where the temporary copy is written
    bool deployed;         // the whole image at the deployed path
    const char* console;   // what the console shows; null: not checked
  };
  const Json ntLeftover = {{"driverImage", "NT"}, {"size", 4096}, {"readOnly", true}};
  const Json vxdLeftover = {{"driverImage", "9x"}, {"size", 4096}, {"readOnly", true}};
  const Json planted = {{"linkTo", kWinIni}};
  const auto failing = [](const std::vector<std::string>& calls) {
    return Json{{"fileSystem", {{"failing", calls}}}};
  };
  const Case cases[] = {
      {"NT, a clean machine", "NT", Json::object(), "C:\\WINDOWS\\TEMP\\MTK.SYS", true, ""},
      {"NT, a read-only leftover at the deployed path",
       "NT",
       {{"files", {{"C:\\WINDOWS\\system32\\DRIVERS\\MTK.SYS", ntLeftover}}}},
       "C:\\WINDOWS\\TEMP\\MTK.SYS",
       true,
       ""},
      {"NT, a link planted at the temporary copy's name",
       "NT",
       {{"files", {{"C:\\WINDOWS\\TEMP\\MTK.SYS", planted}, {kWinIni, "[windows]"}}}},
       "C:\\WINDOWS\\TEMP\\MTK.SYS",
       true,
       ""},
      {"NT, a service left by an earlier run",
       "NT",
       {{"services", {{{"name", "MTK"}, {"state", "running"}}}}},
       "C:\\WINDOWS\\TEMP\\MTK.SYS",
       true,
       "Unstalling.\nService installed.\n"},
      // The Windows directory comes without a closing backslash, and the name follows it as it is.
      {"NT, no temporary directory", "NT", failing({"GetTempPath"}), "C:\\WINDOWSMTK.SYS", true,
       ""},
      {"NT, neither a temporary nor a Windows directory", "NT",
       failing({"GetTempPath", "GetWindowsDirectory"}), "C:\\MTK.SYS", true, ""},
      {"NT, no system directory: nothing deployed", "NT", failing({"GetSystemDirectory"}),
       "C:\\WINDOWS\\TEMP\\MTK.SYS", false, nullptr},
      {"9x, a clean machine", "9x", Json::object(), "C:\\WINDOWS\\TEMP\\MTKVXD.VXD", true, ""},
      {"9x, a read-only leftover at the deployed path",
       "9x",
       {{"files", {{"C:\\WINDOWS\\SYSTEM\\MTKVXD.VXD", vxdLeftover}}}},
       "C:\\WINDOWS\\TEMP\\MTKVXD.VXD",
       true,
       ""},
      {"9x, a link planted at the temporary copy's name",
       "9x",
       {{"files", {{"C:\\WINDOWS\\TEMP\\MTKVXD.VXD", planted}, {kWinIni, "[windows]"}}}},
       "C:\\WINDOWS\\TEMP\\MTKVXD.VXD",
       true,
       ""},
      {"9x, neither a temporary nor a Windows directory", "9x",
       failing({"GetTempPath", "GetWindowsDirectory"}), "C:\\MTKVXD.VXD", true, ""},
      {"9x, no system directory: nothing deployed", "9x", failing({"GetSystemDirectory"}),
       "C:\\WINDOWS\\TEMP\\MTKVXD.VXD", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool nt = std::string(c.family) == "NT";
    auto scoped = Machine(c.family, c.machine);
    ASSERT_NE(scoped, nullptr);
    SimMachine& machine = scoped->machine();
    const std::string image = WholeImage(nt);
    const std::string deployedPath =
        nt ? "C:\\WINDOWS\\system32\\DRIVERS\\MTK.SYS" : "C:\\WINDOWS\\SYSTEM\\MTKVXD.VXD";

    MtkDriver engine;
    engine.InstallDriver();

    EXPECT_EQ(engine.tempDriverFile, c.tempCopy);
    // Each row reports on its own: nothing here ends the table early.
    const std::optional<sim::os::FileEntry> copy = machine.FileAt(c.tempCopy);
    EXPECT_TRUE(copy.has_value()) << "no temporary copy";
    if (copy) {
      EXPECT_TRUE(copy->linkTo.empty()) << "a file of its own, not a link";
      EXPECT_TRUE(copy->content == image) << "the temporary copy holds the whole image";
    }
    if (machine.FileAt(kWinIni)) {
      EXPECT_TRUE(machine.FileAt(kWinIni)->content == "[windows]") << "what the link points at";
    }
    const std::optional<sim::os::FileEntry> deployed = machine.FileAt(deployedPath);
    if (c.deployed) {
      EXPECT_TRUE(deployed && deployed->content == image) << "the whole image at the deployed path";
    } else {
      EXPECT_FALSE(deployed.has_value());
    }
    // Only a deployed driver opens, and then the drive is found.
    EXPECT_EQ(engine.driver != platform::kInvalidHandle, c.deployed);
    EXPECT_EQ(engine.DriveCount(), c.deployed ? 1 : 0);
    if (c.console != nullptr) {
      EXPECT_EQ(machine.ConsoleOutput(), c.console);
    }
    if (nt && c.deployed) {
      const std::vector<sim::os::ServiceState> services = machine.ServiceStates();
      EXPECT_EQ(services.size(), 1u);
      if (services.size() == 1) {
        EXPECT_EQ(services[0].name, "MTK");
        EXPECT_EQ(services[0].binaryPath, "System32\\Drivers\\mtk.sys");
        EXPECT_TRUE(services[0].running);
      }
    }
  }
}

// The NT family's CD-ROM devices through the engine: at most eight are found and taken off
// line, each in the current hardware profile only; a device asking for a restart makes the stop
// and the start report failure.
TEST(MtkCdromDevices, AtMostEightGoOffLineInTheCurrentProfile) {
  struct Case {
    const char* name;
    int devices;
    int askingForRestart;  // the device that asks for a restart on a change; -1: none
    int found;
    bool stopped, started;  // what StopCdromDevices and StartCdromDevices return
  };
  const Case cases[] = {
      {"nine devices: the ninth stays on line", 9, -1, 8, true, true},
      {"one device asks for a restart", 3, 1, 3, false, false},
      {"no device", 0, -1, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json devices = Json::array();
    for (int i = 0; i < c.devices; ++i) {
      devices.push_back({{"name", "CdRom" + std::to_string(i)}});
      if (i == c.askingForRestart) devices.back()["needReboot"] = true;
    }
    auto scoped = Machine("NT", {{"setupApi", {{"cdromDevices", devices}}}});
    ASSERT_NE(scoped, nullptr);
    SimMachine& machine = scoped->machine();
    MtkDriver engine;
    engine.InstallDriver();
    ASSERT_NE(engine.driver, platform::kInvalidHandle);

    EXPECT_TRUE(engine.FindCdromDevices());
    EXPECT_EQ(engine.cdromCount, c.found);
    EXPECT_EQ(engine.StopCdromDevices(), c.stopped);
    std::vector<sim::os::CdromDevice> state = machine.CdromDevices();
    ASSERT_EQ(state.size(), static_cast<std::size_t>(c.devices));
    for (int i = 0; i < c.devices; ++i) EXPECT_EQ(state[i].stopped, i < c.found) << i;
    EXPECT_EQ(engine.StartCdromDevices(), c.started);
    for (const sim::os::CdromDevice& device : machine.CdromDevices())
      EXPECT_FALSE(device.stopped) << device.name;

    const std::vector<sim::os::CdromChange> changes = machine.CdromChanges();
    EXPECT_EQ(changes.size(), static_cast<std::size_t>(2 * c.found));
    for (int i = 0; i < 2 * c.found && i < static_cast<int>(changes.size()); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(changes[i].device, i % c.found);
      EXPECT_EQ(changes[i].stateChange, i < c.found ? platform::kDicsStop : platform::kDicsStart);
      EXPECT_EQ(changes[i].scope, platform::kDicsFlagConfigSpecific);
      EXPECT_TRUE(changes[i].ok);
    }
  }
}

// A flash keeps the devices off line from its first step to its last, also when a device asks
// for a restart (the sequence goes on).
TEST(MtkCdromDevices, AFlashRunsWithTheDevicesOffLine) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a device asks for a restart" : "plain devices");
    Json devices = Json::array();
    for (int i = 0; i < 9; ++i) devices.push_back({{"name", "CdRom" + std::to_string(i)}});
    devices[4]["needReboot"] = restart;
    auto scoped = Machine("NT", {{"setupApi", {{"cdromDevices", devices}}}});
    ASSERT_NE(scoped, nullptr);
    SimMachine& machine = scoped->machine();
    MtkDriver engine;
    engine.InstallDriver();
    ASSERT_TRUE(engine.SelectDrive(0));
    std::vector<std::uint8_t> image(4096, 0x5A);
    MTKFLASH_PARAMETER parameter;
    parameter.image = image.data();
    parameter.imageSize = static_cast<std::int32_t>(image.size());
    parameter.write = 1;
    parameter.onMessage = WatchDevices;
    engine.SetParameter(parameter);
    gWatched = &machine;
    gOnLineWhileWriting = -1;
    engine.RunFlash();
    gWatched = nullptr;
    EXPECT_EQ(engine.flashResult, 0);
    EXPECT_EQ(gOnLineWhileWriting, 1)
        << "only the ninth device is on line while the chip is written";

    std::string order;
    for (const sim::os::CdromChange& change : machine.CdromChanges())
      order += (change.stateChange == platform::kDicsStop ? "-" : "+") +
               std::to_string(change.device) + " ";
    EXPECT_EQ(order, "-0 -1 -2 -3 -4 -5 -6 -7 +0 +1 +2 +3 +4 +5 +6 +7 ");
    for (const sim::os::CdromDevice& device : machine.CdromDevices())
      EXPECT_FALSE(device.stopped) << device.name;
  }
}

}  // namespace
