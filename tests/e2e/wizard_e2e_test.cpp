// The wizard edition and the check after the restart, as processes: a package of the wizard
// edition updates the demo machine's drive and registers its check; build/zephyr-machine then
// starts the machine from the final state, runs the check once, and the check shows its
// result; the same entry on Linux is run by build/zephyr-runonce as a session start would. Also
// what the machine start does with run-once values of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/machine_config.h"
#ifdef ZEPHYR_RUNONCE_TOOL
#include "platform/host/autostart.h"
#include "platform/host/host_services.h"
#endif
#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Json;
using e2e::ModelDescription;
using e2e::ReadText;
using e2e::Result;
using e2e::RunProcess;
using e2e::Scratch;
using e2e::Sha256Hex;
using e2e::WriteText;
namespace fs = std::filesystem;

const char* const kRunOnceKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// A copy of build/zephyr with a wizard-edition package for the demo drive (KM01 to KM0M),
// written into a folder whose name has a blank. Returns its path.
fs::path WriteWizardProgram(const fs::path& dir) {
  const fs::path image = dir / "image.bin";
  const Result made = RunProcess(
      dir,
      {ZEPHYR_PACK, "make-image", "--revision", "KM0M", "--size", "1048576", "-o", image.string()},
      {}, "");
  EXPECT_EQ(made.exitCode, 0) << made.err;
  const Json description = ModelDescription({{"VISUAL_STYLE", 2}, {"CLOSEAP", 0}});
  WriteText(dir / "package.json", description.dump(2));
  fs::create_directories(dir / "My Tools");
  const fs::path program = dir / "My Tools" / "upd";
  const Result written =
      RunProcess(dir,
                 {ZEPHYR_PACK, "write", ZEPHYR_EXE, (dir / "package.json").string(), "-o",
                  program.string(), "--seed", "3"},
                 {}, "");
  EXPECT_EQ(written.exitCode, 0) << written.err;
  return program;
}

const Json* RunOnceValues(const Json& machine) {
  if (!machine.contains("registry")) return nullptr;
  const Json& registry = machine["registry"];
  return registry.contains(kRunOnceKey) ? &registry[kRunOnceKey] : nullptr;
}

TEST(WizardProgram, UpdatesRegistersTheCheckAndTheNextStartVerifiesIt) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = WriteWizardProgram(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The update on the demo machine, sped up: welcome, select, confirm, complete, Shut Down.
  Json demo = Json::parse(sim::DemoMachineJson());
  demo["speed"] = 200;
  WriteText(dir / "demo.json", demo.dump(2));
  const fs::path state = dir / "state.json";
  const Result run = RunProcess(dir, {program.string()},
                                {{"ZEPHYR_MACHINE", (dir / "demo.json").string()},
                                 {"ZEPHYR_UI", "text"},
                                 {"ZEPHYR_MACHINE_STATE", state.string()}},
                                "Next>\nNext>\nYes\nShut Down\n");
  {
    SCOPED_TRACE("update transcript:\n" + run.out + "\nerrors:\n" + run.err);
    ASSERT_EQ(run.exitCode, 0);
    for (const char* part : {"Welcome to the Corvane firmware update program.",
                             "Waiting for the update operation to complete.",
                             "Firmware update complete.", "> Shut Down"})
      EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
  const Json updated = Json::parse(ReadText(state));
  EXPECT_EQ(updated["drives"][0]["revision"], "KM0M");
  ASSERT_EQ(updated["restartRequests"].size(), 1u);
  EXPECT_EQ(updated["restartRequests"][0]["flags"], 6);
  EXPECT_EQ(updated["restartRequests"][0]["accepted"], true);
  const Json* entry = RunOnceValues(updated);
  ASSERT_NE(entry, nullptr);
  // The program's path has a blank: it is quoted, so that the next start runs this program.
  EXPECT_EQ((*entry)["CVFWUpdate"], "\"" + program.string() + "\" /CVCHECK 0 KM0M");

  struct Check {
    const char* name;
    const char* revision;  // what the drive reports after the restart
    std::vector<std::string> shown;
    int status;  // the machine start's: 1 when the check ended with another status than 0
  };
  const Check checks[] = {
      {"new firmware", "KM0M", {"imgCheck: picture", "The firmware update was successful."}, 0},
      {"old firmware",
       "KM01",
       {"imgRedx: picture", "Firmware update failed.",
        "| The firmware version reported by the drive KM01 does",
        "| not match the expected version(KM0M)."},
       1},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(check.name);
    // The machine as the update left it; for the second check its drive kept the old revision.
    Json machine = updated;
    machine["drives"][0]["revision"] = check.revision;
    const fs::path file = dir / (std::string("restart-") + check.revision + ".json");
    WriteText(file, machine.dump(2));
    const Result started = RunProcess(dir, {ZEPHYR_MACHINE_TOOL, "start", file.string()},
                                      {{"ZEPHYR_UI", "text"}}, "Finished\n");
    SCOPED_TRACE("check transcript:\n" + started.out + "\nerrors:\n" + started.err);
    EXPECT_EQ(started.exitCode, check.status);
    // The check's own status (1: another revision) is what the machine start reports.
    EXPECT_EQ(started.err.find("ended with status 1") != std::string::npos, check.status == 1);
    // Straight to the result: the verification runs as the wizard is created.
    EXPECT_EQ(started.out.find("Welcome to the Corvane"), std::string::npos);
    for (const std::string& part : check.shown)
      EXPECT_NE(started.out.find(part), std::string::npos) << part;
    EXPECT_NE(started.out.find("> Finished"), std::string::npos);
    // The entry ran once: it is gone, and the check left the drive as it found it.
    const Json after = Json::parse(ReadText(file));
    const Json* left = RunOnceValues(after);
    EXPECT_TRUE(left == nullptr || !left->contains("CVFWUpdate"));
    EXPECT_EQ(after["drives"][0]["revision"], check.revision);
    EXPECT_EQ(after["drives"][0]["firmware"]["commits"], 0);
    EXPECT_TRUE(after["restartRequests"].empty());
  }

#ifdef ZEPHYR_RUNONCE_TOOL
  // The same entry on Linux: written to the registry of a session of the test's own, it
  // installs the autostart entry; the runner the entry names runs the check once (here on the
  // simulated machine the program is pointed at).
  SCOPED_TRACE("Linux");
  const fs::path registryDir = dir / "registry";
  const fs::path autostart = dir / "config" / "autostart";
  // The runner runs only a program no one else can change; here a copy in the build tree.
  const fs::path installed = fs::path(ZEPHYR_DEMO).parent_path() /
                             ("e2e-wizard-" + std::to_string(::getpid())) / "My Tools";
  fs::create_directories(installed);
  fs::permissions(installed.parent_path(), fs::perms(0755));
  fs::permissions(installed, fs::perms(0755));
  fs::copy_file(program, installed / "upd", fs::copy_options::overwrite_existing);
  struct RemoveInstalled {
    fs::path dir;
    ~RemoveInstalled() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } removeInstalled{installed.parent_path()};
  {
    platform::host::HostRegistry registry(
        registryDir.string(), registryDir.string(),
        platform::host::RunOnceAutostart{autostart.string(), ZEPHYR_RUNONCE_TOOL,
                                         registryDir.string()});
    platform::Handle key = platform::kNullHandle;
    ASSERT_TRUE(
        registry.CreateKey(platform::Hive::kLocalMachine, platform::host::kRunOnceKeyPath, &key));
    // Not while anyone may change the folder that holds it.
    fs::permissions(dir / "My Tools", fs::perms(0777));
    EXPECT_FALSE(registry.SetString(key, "CVFWUpdate", (*entry)["CVFWUpdate"].get<std::string>()))
        << "a program in a folder anyone may write is registered";
    fs::permissions(dir / "My Tools", fs::perms(0755));
    ASSERT_TRUE(registry.SetString(key, "CVFWUpdate",
                                   "\"" + (installed / "upd").string() + "\" /CVCHECK 0 KM0M"));
    registry.CloseKey(key);
  }
  const fs::path desktop = autostart / platform::host::kRunOnceEntryName;
  const std::string text = ReadText(desktop);
  const std::size_t exec = text.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << text;
  const std::string line = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
  ASSERT_EQ(line.find('"'), std::string::npos) << "the scratch paths need no quoting: " << line;
  std::vector<std::string> command;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t blank = std::min(line.find(' ', at), line.size());
    command.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  ASSERT_EQ(command.front(), ZEPHYR_RUNONCE_TOOL);
  const std::map<std::string, std::string> session = {
      {"HOME", dir.string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"ZEPHYR_UI", "text"},
      {"ZEPHYR_MACHINE", (dir / "restart-KM0M.json").string()}};
  const Result started = RunProcess(dir, command, session, "Finished\n");
  SCOPED_TRACE("session start:\n" + started.out + "\nerrors:\n" + started.err);
  EXPECT_EQ(started.exitCode, 0);
  EXPECT_NE(started.out.find("The firmware update was successful."), std::string::npos);
  EXPECT_FALSE(fs::exists(desktop));
  // Once only: the next session start runs nothing.
  const Result next = RunProcess(dir, command, session, "");
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(next.out, "");
#endif
}

// The machine start on values of its own: each runs once, deleted before it runs, its command
// line split without a shell.
TEST(MachineStart, RunsEachValueOnceDeletedFirstWithoutAShell) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path file = dir / "machine.json";
  const Json machine = {
      {"name", "start"},
      {"registry",
       {{"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
         {{"a-show", "/bin/cat " + file.string()},
          {"b-args", "/usr/bin/printf [%s] \"x y\" z\\\"w $HOME;true \"\""}}},
        {"HKLM\\SOFTWARE\\Other", {{"keep", "/bin/false"}}}}}};
  WriteText(file, machine.dump(2));
  const Result started = RunProcess(dir, {ZEPHYR_MACHINE_TOOL, "start", file.string()}, {}, "");
  SCOPED_TRACE("output:\n" + started.out + "\nerrors:\n" + started.err);
  EXPECT_EQ(started.exitCode, 0);
  // While the first ran, the file no longer held it but still held the second.
  const std::size_t shown = started.out.find("\"name\": \"start\"");
  ASSERT_NE(shown, std::string::npos);
  const std::string during = started.out.substr(shown);
  EXPECT_EQ(during.find("a-show"), std::string::npos);
  EXPECT_NE(during.find("b-args"), std::string::npos);
  // The second: its arguments as the Windows rules split them, nothing expanded.
  EXPECT_NE(started.out.find("[x y][z\"w][$HOME;true][]"), std::string::npos);
  const Json after = Json::parse(ReadText(file));
  EXPECT_TRUE(after["registry"]["HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion"
                                "\\RunOnce"]
                  .empty());
  EXPECT_EQ(after["registry"]["HKLM\\SOFTWARE\\Other"]["keep"], "/bin/false");
}

TEST(MachineStart, RefusesWhatIsNoMachine) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  WriteText(dir / "bad.json", R"({"drives": [{"letter": "E", "colour": "red"}]})");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {{"start", (dir / "bad.json").string()}, 1, "drives[0].colour: unknown key"},
      {{"start", (dir / "missing.json").string()}, 1, "cannot read"},
      {{"start"}, 2, "usage: zephyr-machine start FILE"},
      {{"boot", (dir / "bad.json").string()}, 2, "usage: zephyr-machine start FILE"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ZEPHYR_MACHINE_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result result = RunProcess(dir, argv, {}, "");
    SCOPED_TRACE(c.message);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

}  // namespace
