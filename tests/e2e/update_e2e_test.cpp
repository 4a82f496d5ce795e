// The built program as a user runs it: zephyr-pack writes a package into a copy of
// build/zephyr, the copy runs on a machine file with the terminal front-end and answers on its
// standard input, and the machine's final state tells what the drives ended up with.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/machine_config.h"
#include "tests/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::ModelDescription;
using e2e::ModelDrive;
using e2e::ReadText;
using e2e::Result;
using e2e::RunProcess;
using e2e::Scratch;
using e2e::Sha256Hex;
using e2e::WriteProgram;
using e2e::WriteText;

struct E2eCase {
  const char* name;
  Json settings;                   // package settings on top of the defaults below
  int imageSize;                   // 131072 takes the vendor download path, others WRITE BUFFER
  Json drives;                     // the machine's optical drives
  std::string answers;             // standard input
  std::vector<std::string> shown;  // parts of the transcript
  std::map<std::string, bool> flashed;  // drive letter: flashed with the image, or left as it was
  int codePage;        // the machine's ANSI code page, in which the transcript's texts are read
  int exitStatus = 0;  // 0 updated, 1 the failure report
};

void PrintTo(const E2eCase& c, std::ostream* out) {
  *out << c.name;
}

const E2eCase kCases[] = {
    {"WriteBufferImage",
     Json::object(),
     1048576,
     Json::array({ModelDrive("D", 0, "KM01")}),
     "Update\nOK\n",
     {"pbar: 0 % (0/360)", "Inquiry ...", "Firmware has been updated successfully !"},
     {{"D", true}},
     1252},
    {"VendorDownloadImage",
     Json::object(),
     131072,
     Json::array({ModelDrive("D", 0, "KM01")}),
     "Update\nOK\n",
     {"Firmware has been updated successfully !"},
     {{"D", true}},
     1252},
    {"DiscTakenOutFirst",
     {{"CHKDISC", 1}},
     1048576,
     Json::array({ModelDrive("D", 0, "KM01", {{"disc", true}, {"removeDiscOnEject", true}})}),
     "Update\nOK\nOK\n",
     {"Tray Out ...", "Please remove the disc.", "Firmware has been updated successfully !"},
     {{"D", true}},
     1252},
    {"AutomodeTwoDrivesInJapanese",
     {{"AUTOMODE", 1}, {"LANGUAGE", 2}},
     1048576,
     Json::array({ModelDrive("D", 0, "KM01"), ModelDrive("E", 1, "KM02")}),
     "OK\n",
     {"ファームウェアのアップデートが正常に終了しました。"},
     {{"D", true}, {"E", true}},
     932},
    {"FailingDriveReportsFailure",
     Json::object(),
     1048576,
     Json::array({ModelDrive(
         "D", 0, "KM01",
         {{"faults",
           Json::array(
               {{{"kind", "sense"}, {"opcode", "0x3B"}, {"count", 0}, {"sense", "03/0C/00"}}})}})}),
     "Update\nOK\n",
     {"Unable to flash firmware. Please contact with your vendor !"},
     {{"D", false}},
     1252,
     1},
};

class UpdateProgram : public ::testing::TestWithParam<E2eCase> {};

TEST_P(UpdateProgram, WritesThePackagedImageOrReportsTheFailure) {
  const E2eCase& c = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();

  // The image and the package written into a copy of the program.
  const fs::path program = WriteProgram(dir, ModelDescription(c.settings), c.imageSize);
  ASSERT_FALSE(program.empty());
  const fs::path image = dir / "image.bin";

  // The machine, fast, and the run.
  const Json machine = {{"name", c.name},
                        {"speed", 200},
                        {"os", {{"ansiCodePage", c.codePage}}},
                        {"drives", c.drives}};
  WriteText(dir / "machine.json", machine.dump(2));
  const fs::path state = dir / "state.json";
  const Result run = RunProcess(dir, {program.string()}, e2e::MachineRunEnv(dir, state), c.answers);
  SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
  ASSERT_EQ(run.exitCode, c.exitStatus);
  for (const std::string& part : c.shown) EXPECT_NE(run.out.find(part), std::string::npos) << part;
  EXPECT_NE(run.out.find("== end"), std::string::npos);

  const Json final = Json::parse(ReadText(state));
  const std::string imageHash = Sha256Hex(image);
  for (const auto& [letter, flashed] : c.flashed) {
    SCOPED_TRACE("drive " + letter);
    const Json* found = nullptr;
    for (const Json& d : final["drives"])
      if (d["letter"] == letter) found = &d;
    ASSERT_NE(found, nullptr);
    const Json& drive = *found;
    if (flashed) {
      EXPECT_EQ(drive["firmware"]["sha256"], imageHash);
      EXPECT_EQ(drive["firmware"]["commits"], 1);
      EXPECT_EQ(drive["revision"], "KM0M");
    } else {
      EXPECT_TRUE(drive["firmware"]["sha256"].is_null());
      EXPECT_EQ(drive["firmware"]["commits"], 0);
      EXPECT_NE(drive["revision"], "KM0M");
    }
  }
  EXPECT_TRUE(final["restartRequests"].empty());
}

INSTANTIATE_TEST_SUITE_P(Packages, UpdateProgram, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<E2eCase>& info) {
                           return std::string(info.param.name);
                         });

// The demonstration the README starts: the demo package on the demo machine's drives (sped
// up), with its notice, the update, the success box and the restart question.
TEST(DemoProgram, MovesTheDemoDriveToTheNewRevision) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  Json machine = Json::parse(sim::DemoMachineJson());
  machine["speed"] = 200;
  WriteText(dir / "demo.json", machine.dump(2));
  const fs::path state = dir / "state.json";
  const Result run = RunProcess(dir, {ZEPHYR_DEMO},
                                {{"ZEPHYR_MACHINE", (dir / "demo.json").string()},
                                 {"ZEPHYR_UI", "text"},
                                 {"ZEPHYR_MACHINE_STATE", state.string()}},
                                "Yes\nUpdate\nOK\nLater\n");
  SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
  ASSERT_EQ(run.exitCode, 0);
  for (const char* part : {"KM01", "pbar: 0 % (0/360)", "Firmware has been updated successfully !",
                           "Your computer needs to be rebooted."})
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  const Json final = Json::parse(ReadText(state));
  EXPECT_EQ(final["drives"][0]["revision"], "KM0M");
  EXPECT_EQ(final["drives"][0]["firmware"]["sha256"], Sha256Hex(ZEPHYR_DEMO_IMAGE));
  // The other maker's drive is left alone; Later restarts nothing.
  EXPECT_EQ(final["drives"][1]["revision"], "2.10");
  EXPECT_TRUE(final["drives"][1]["firmware"]["sha256"].is_null());
  EXPECT_TRUE(final["restartRequests"].empty());
}

// A link another user planted where the trace or the machine state goes, to a file the test
// owns: the linked file is left as it was, one line says why, and the run ends as it would
// without the trace or the state.
TEST(DemoProgram, PlantedLinksAreNotFollowed) {
  struct Case {
    const char* name;
    bool traceLink;  // else the state's path is the link
    const char* message;
  };
  const Case cases[] = {
      {"trace", true, "zephyr: not writing the trace to {link}: is a symbolic link\n"},
      {"state", false, "zephyr: cannot write the machine state to {link}: it is a symbolic link\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const fs::path& dir = scratch.dir();
    Json machine = Json::parse(sim::DemoMachineJson());
    machine["speed"] = 200;
    WriteText(dir / "demo.json", machine.dump(2));
    const std::string precious = "a file of the test's own\n";
    WriteText(dir / "precious.txt", precious);
    const fs::path link = dir / (c.traceLink ? "zephyr-trace.txt" : "state.json");
    fs::create_symlink(dir / "precious.txt", link);
    const fs::path state = c.traceLink ? dir / "state.json" : link;
    const Result run = RunProcess(dir, {ZEPHYR_DEMO},
                                  {{"ZEPHYR_MACHINE", (dir / "demo.json").string()},
                                   {"ZEPHYR_UI", "text"},
                                   {"ZEPHYR_MACHINE_STATE", state.string()},
                                   {"ZEPHYR_TRACE", c.traceLink ? link.string() : ""}},
                                  "Yes\nUpdate\nOK\nLater\n");
    SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("Firmware has been updated successfully !"), std::string::npos);
    std::string message = c.message;
    message.replace(message.find("{link}"), 6, link.string());
    EXPECT_NE(run.err.find(message), std::string::npos);
    EXPECT_EQ(ReadText(dir / "precious.txt"), precious);
    EXPECT_TRUE(fs::is_symlink(link));
    if (c.traceLink) {
      EXPECT_EQ(Json::parse(ReadText(state))["drives"][0]["revision"], "KM0M");
    }
  }
}

}  // namespace
