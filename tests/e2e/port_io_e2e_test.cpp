// The built program with a port-I/O package: zephyr-pack writes USE_MTKFLASH 1 into a copy of
// build/zephyr, which deploys its driver on the simulated machine, lists the drives of the IDE
// channels and programs the qualifying drive's flash chip; the final state tells what the chip,
// the controller and the drives ended up with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/machine_config.h"
#include "tests/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::ModelDescription;
using e2e::ReadText;
using e2e::Result;
using e2e::RunProcess;
using e2e::Scratch;
using e2e::Sha256Hex;
using e2e::WriteProgram;
using e2e::WriteText;

// The package: the demo's rules and one image, on the port-I/O path, ending after the run.
Json PortIoDescription() {
  return ModelDescription({{"USE_MTKFLASH", 1}});
}

// Two drives only on the IDE channels: another maker's at the primary master, the package's
// model at the secondary master behind a SiS 5513 controller; `chip` is the model's flash chip.
Json TwoIdeDrives(const std::string& family, const Json& chip) {
  return {
      {"name", "two IDE drives"},
      {"speed", 1000},
      {"os", {{"family", family}}},
      {"drives", Json::array({{{"vendor", "NORVANTA"},
                               {"product", "DVD-ROM NV-1652 "},
                               {"revision", "2.10"},
                               {"ide", {{"slot", 0}}}},
                              {{"vendor", "VELMORA "},
                               {"product", "DVDRW ZQX-7410BX"},
                               {"revision", "KM01"},
                               {"ide",
                                {{"slot", 2},
                                 {"identifyCalls", 4},
                                 {"dma", {{"udmaSupported", "0x3F"}, {"udmaSelected", "0x04"}}},
                                 {"chip", chip}}}}})},
      {"pci",
       {{"hostBridge", {{"vendor", "0x1039"}, {"device", "0x0630"}}},
        {"sis5513", {{"device", 2}, {"register40", "0x11223344"}, {"register44", "0x55667788"}}}}}};
}

struct ProgramRun {
  Result result;
  Json state;
};

ProgramRun Start(const fs::path& dir, const fs::path& program, const Json& machine,
                 const std::string& answers) {
  WriteText(dir / "machine.json", machine.dump(2));
  const fs::path state = dir / "state.json";
  ProgramRun run;
  run.result = RunProcess(dir, {program.string()}, e2e::MachineRunEnv(dir, state), answers);
  run.state = Json::parse(ReadText(state), nullptr, false);
  return run;
}

const Json* Find(const Json& list, const char* key, const Json& value) {
  for (const Json& item : list)
    if (item.contains(key) && item[key] == value) return &item;
  return nullptr;
}

class PortIoProgram : public ::testing::TestWithParam<std::string> {
 protected:
  bool Nt() const { return GetParam() == "NT"; }
  std::string TemporaryCopy() const {
    return Nt() ? "C:\\WINDOWS\\TEMP\\MTK.SYS" : "C:\\WINDOWS\\TEMP\\MTKVXD.VXD";
  }
  std::string DriverPath() const {
    return Nt() ? "C:\\WINDOWS\\system32\\DRIVERS\\MTK.SYS" : "C:\\WINDOWS\\SYSTEM\\MTKVXD.VXD";
  }
};

// Start-up only: the driver deployed and opened, both drives listed with the model selected,
// nothing flashed, the CD-ROM devices untouched.
TEST_P(PortIoProgram, ListsAndMatchesTheIdeDrivesAndTouchesNothingBeforeAFlash) {
  Scratch scratch;
  const fs::path program = WriteProgram(scratch.dir(), PortIoDescription(), 1048576);
  ASSERT_FALSE(program.empty());
  const ProgramRun run =
      Start(scratch.dir(), program,
            TwoIdeDrives(GetParam(), {{"maker", "0xBF"}, {"device", "0xD8"}}), "Close\n");
  SCOPED_TRACE("transcript:\n" + run.result.out + "\nerrors:\n" + run.result.err);
  ASSERT_EQ(run.result.exitCode, 2) << "closed without a run";
  EXPECT_NE(run.result.out.find(" 0-0-0-0 NORVANTADVD-ROM NV-1652  2.10"), std::string::npos);
  EXPECT_NE(run.result.out.find(" 1-0-0-0 VELMORA DVDRW ZQX-7410BX KM01"), std::string::npos);
  ASSERT_TRUE(run.state.is_object());
  // The deployed driver file goes with the engine at the program's end; the temporary copy
  // stays, the whole image of the family.
  EXPECT_EQ(Find(run.state["portIo"]["files"], "path", DriverPath()), nullptr);
  const Json* copy = Find(run.state["portIo"]["files"], "path", TemporaryCopy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ((*copy)["driverImage"], GetParam());
  if (Nt()) {
    const Json* service = Find(run.state["portIo"]["services"], "name", "MTK");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ((*service)["state"], "running");
    EXPECT_EQ((*service)["binaryPath"], "System32\\Drivers\\mtk.sys");
  }
  EXPECT_TRUE(run.state["portIo"]["cdromDevices"]["changes"].empty());
  EXPECT_TRUE(run.state["portIo"]["pci"]["writes"].empty());
  const Json* model = Find(run.state["portIo"]["ide"], "slot", 2);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ((*model)["chip"]["programs"], 0);
  EXPECT_EQ((*model)["revision"], "KM01");
}

// The whole flash: the chip holds the image, the drive reports the new revision after its
// reset, the controller's timing and the drive's transfer mode are as they were, the CD-ROM
// devices back on line.
TEST_P(PortIoProgram, UpdatesTheDriveThroughItsChannel) {
  Scratch scratch;
  const fs::path program = WriteProgram(scratch.dir(), PortIoDescription(), 1048576);
  ASSERT_FALSE(program.empty());
  const ProgramRun run =
      Start(scratch.dir(), program,
            TwoIdeDrives(GetParam(), {{"maker", "0xBF"}, {"device", "0xD8"}}), "Update\nOK\n");
  SCOPED_TRACE("transcript:\n" + run.result.out + "\nerrors:\n" + run.result.err);
  ASSERT_EQ(run.result.exitCode, 0);
  for (const char* part : {"WriteCmd ...", "Updating ...", "SetDMAMode ...", "100 %",
                           "Firmware has been updated successfully !"}) {
    EXPECT_NE(run.result.out.find(part), std::string::npos) << part;
  }
  ASSERT_TRUE(run.state.is_object());
  const Json* model = Find(run.state["portIo"]["ide"], "slot", 2);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ((*model)["chip"]["sha256"], Sha256Hex(scratch.dir() / "image.bin"));
  EXPECT_EQ((*model)["revision"], "KM0M");
  EXPECT_EQ((*model)["udmaSelected"], "0x04");
  const Json* other = Find(run.state["portIo"]["ide"], "slot", 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ((*other)["chip"]["programs"], 0);
  // Register 44h (secondary channel) changed for the flash and written back; 40h restored too.
  const Json& pci = run.state["portIo"]["pci"];
  EXPECT_EQ(pci["registers"]["0x80001140"], "0x11223344");
  EXPECT_EQ(pci["registers"]["0x80001144"], "0x55667788");
  ASSERT_FALSE(pci["writes"].empty());
  EXPECT_EQ(pci["writes"][0]["address"], "0x80001144");
  EXPECT_EQ(pci["writes"][0]["value"], "0x55660503");
  for (const Json& device : run.state["portIo"]["cdromDevices"]["devices"]) {
    EXPECT_EQ(device["state"], "started");
  }
  EXPECT_FALSE(run.state["portIo"]["cdromDevices"]["changes"].empty());
}

// A chip of half the image's size: the write is refused before anything is erased or
// programmed, and the run ends in the failure report.
TEST_P(PortIoProgram, AChipSmallerThanTheImageIsNeverWritten) {
  Scratch scratch;
  const fs::path program = WriteProgram(scratch.dir(), PortIoDescription(), 1048576);
  ASSERT_FALSE(program.empty());
  const ProgramRun run =
      Start(scratch.dir(), program,
            TwoIdeDrives(GetParam(), {{"maker", "0xBF"}, {"device", "0xB7"}}), "Update\nOK\n");
  SCOPED_TRACE("transcript:\n" + run.result.out + "\nerrors:\n" + run.result.err);
  ASSERT_EQ(run.result.exitCode, 1) << "the failure report";
  EXPECT_NE(run.result.out.find("Unable to flash firmware. Please contact with your vendor !"),
            std::string::npos);
  EXPECT_EQ(run.result.out.find("updated successfully"), std::string::npos);
  const Json* model = Find(run.state["portIo"]["ide"], "slot", 2);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ((*model)["chip"]["size"], 524288);
  EXPECT_EQ((*model)["chip"]["erases"], 0);
  EXPECT_EQ((*model)["chip"]["programs"], 0);
  EXPECT_EQ((*model)["revision"], "KM01");
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, PortIoProgram, ::testing::Values("NT", "9x"),
                         [](const auto& info) { return info.param == "NT" ? "NT" : "Win9x"; });

// The demo machine's drives also sit on IDE channels: a port-I/O package written from the demo
// description updates its drive as the ATAPI demonstration does.
TEST(PortIoDemo, UpdatesTheDemoDriveThroughTheIdeChannel) {
  Scratch scratch;
  const fs::path program = WriteProgram(scratch.dir(), PortIoDescription(), 1048576);
  ASSERT_FALSE(program.empty());
  Json machine = Json::parse(sim::DemoMachineJson());
  machine["speed"] = 1000;
  const ProgramRun run = Start(scratch.dir(), program, machine, "Update\nOK\n");
  SCOPED_TRACE("transcript:\n" + run.result.out + "\nerrors:\n" + run.result.err);
  ASSERT_EQ(run.result.exitCode, 0);
  EXPECT_NE(run.result.out.find("Firmware has been updated successfully !"), std::string::npos);
  const Json* drive = Find(run.state["portIo"]["ide"], "letter", "D");
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ((*drive)["revision"], "KM0M");
  EXPECT_EQ((*drive)["chip"]["sha256"], Sha256Hex(scratch.dir() / "image.bin"));
  // The same drive through the pass-through reports the new revision as well.
  const Json* atapi = Find(run.state["drives"], "letter", "D");
  ASSERT_NE(atapi, nullptr);
  EXPECT_EQ((*atapi)["revision"], "KM0M");
}

}  // namespace
