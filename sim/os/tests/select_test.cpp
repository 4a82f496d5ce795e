// The choice of machine at process start, run in child processes since it lasts for the
// process: machine file, demo, Linux host, a bad file; the trace; the state written at exit.
#include "sim/os/select.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/machine.h"
#include "platform/scsi.h"
#include "sim/os/sim_machine.h"
#include "sim/tests/machine_fixture.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

using ::sim::testing::MachineFixture;

// A file that cannot be opened gives an empty string, not an error, so a missing trace fails the
// emptiness check and a missing state file makes the JSON parse throw.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A null argument unsets its variable instead of leaving it alone, so a value inherited from the
// shell running the tests cannot decide which machine is chosen. It is called inside the child
// process, which keeps the parent's environment unchanged.
void Environment(const char* machine, const char* state, const char* trace) {
  auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  };
  set("ZEPHYR_MACHINE", machine);
  set("ZEPHYR_MACHINE_STATE", state);
  set("ZEPHYR_TRACE", trace);
}

// Opens drive E of the chosen machine and asks it to eject, through whatever was installed;
// the power-on unit attention comes first and is answered once.
bool EjectE() {
  Handle h = Current().devices().CreateFile("\\\\.\\E:", kGenericRead | kGenericWrite,
                                            kFileShareRead | kFileShareWrite, kOpenExisting, 0);
  if (h == kInvalidHandle) return false;
  PassThroughBlock block{};
  block.sptd.Length = sizeof(ScsiPassThroughDirect);
  block.sptd.CdbLength = 12;
  block.sptd.SenseInfoLength = 24;
  block.sptd.DataIn = kScsiDataUnspecified;
  block.sptd.TimeOutValue = 60;
  block.sptd.SenseInfoOffset = offsetof(PassThroughBlock, sense);
  // START STOP UNIT with the load/eject bit set and the start bit clear, which opens the tray.
  block.sptd.Cdb[0] = 0x1B;
  block.sptd.Cdb[4] = 0x02;
  // The call writes its results over the block it is given, so the first attempt uses a copy and
  // the second starts from an unused request. The first must come back as CHECK CONDITION (2) with
  // sense key 6, unit attention; only then is the command repeated.
  PassThroughBlock first = block;
  bool ok = Current().devices().DeviceIoControl(h, kIoctlScsiPassThroughDirect, &first,
                                                sizeof first, &first, sizeof first, nullptr) &&
            first.sptd.ScsiStatus == 2 && first.sense[2] == 6 &&
            Current().devices().DeviceIoControl(h, kIoctlScsiPassThroughDirect, &block,
                                                sizeof block, &block, sizeof block, nullptr);
  Current().devices().CloseHandle(h);
  return ok && block.sptd.ScsiStatus == 0;
}

class SelectTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary again from the start of the test, so the lines
  // before EXPECT_EXIT execute in both processes, while those after it run in the parent alone.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SelectTest, MachineFileIsInstalledAndItsStateWrittenAtExit) {
  const std::string state = ::testing::TempDir() + "/select_state.json";
  const std::string trace = ::testing::TempDir() + "/select_trace.txt";
  // Leftovers of an earlier run would otherwise satisfy the checks below.
  std::remove(state.c_str());
  std::remove(trace.c_str());
  const std::string machine = MachineFixture("nt_two_drives.json");
  // Each exit code names the step that failed: 3 first install, 4 repeated install, 5 eject. The
  // files can be read only once the child has ended.
  EXPECT_EXIT(
      {
        Environment(machine.c_str(), state.c_str(), trace.c_str());
        if (!InstallFromEnvironment()) std::exit(3);
        if (!InstallFromEnvironment()) std::exit(4);  // a second call changes nothing
        std::exit(EjectE() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  const nlohmann::json s = nlohmann::json::parse(ReadFile(state));
  EXPECT_EQ(s["machine"], "NT, two drives, sped up");
  EXPECT_EQ(s["drives"][0]["letter"], "E");
  EXPECT_EQ(s["drives"][0]["trayOpen"], true);
  // The attempt refused with unit attention counts too, hence two.
  EXPECT_EQ(s["drives"][0]["commands"]["0x1B"], 2);
  EXPECT_FALSE(ReadFile(trace).empty());
  std::remove(state.c_str());
  std::remove(trace.c_str());
}

TEST_F(SelectTest, DemoMachineAndLinuxHost) {
  EXPECT_EXIT(
      {
        Environment("demo", nullptr, nullptr);
        if (!InstallFromEnvironment()) std::exit(3);
        auto* simulated = dynamic_cast<sim::os::SimMachine*>(&Current());
        if (simulated == nullptr) std::exit(4);
        std::exit(simulated->DriveByLetter('D')->Revision() == "KM01" ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  // With no variable set the install must still succeed, yet the current machine must not be a
  // simulated one.
  EXPECT_EXIT(
      {
        Environment(nullptr, nullptr, nullptr);
        if (!InstallFromEnvironment()) std::exit(3);
        std::exit(dynamic_cast<sim::os::SimMachine*>(&Current()) == nullptr ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// The pattern is matched against the child's standard error, so the message must name both the
// variable and the file.
TEST_F(SelectTest, BadMachineFileInstallsNothing) {
  const std::string missing = MachineFixture("no_such_machine.json");
  EXPECT_EXIT(
      {
        Environment(missing.c_str(), nullptr, nullptr);
        const bool installed = InstallFromEnvironment();
        std::exit(!installed && !Installed() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "ZEPHYR_MACHINE: cannot read machine file .*no_such_machine");
}

}  // namespace
}  // namespace sim::os
