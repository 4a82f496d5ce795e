// The built program as a user runs it: zephyr-pack writes a package into a copy of
// build/zephyr, the copy runs on a machine file with the terminal front-end and answers on its
// standard input, and the machine's final state tells what the drives ended up with.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "data/sha256.h"
#include "sim/machine_config.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kTimeoutSeconds = 240;

struct Result {
  int exitCode = -1;  // -1: killed or did not end in time
  std::string out;
  std::string err;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Sha256Hex(const fs::path& path) {
  const std::string bytes = ReadText(path);
  digest::Sha256 hash;
  hash.Update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest::Hex(hash.Finish());
}

// A scratch folder of this test's own.
class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("zephyr-e2e-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Runs `argv` with `env` added to the environment and `input` on its standard input; its
// standard output and error are collected. Killed after kTimeoutSeconds.
Result RunProcess(const fs::path& dir, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& input) {
  const fs::path in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
  WriteText(in, input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int inFd = ::open(in.c_str(), O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (inFd < 0 || outFd < 0 || errFd < 0) ::_exit(126);
    ::dup2(inFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::unsetenv("ZEPHYR_TRACE");
    ::unsetenv("DISPLAY");
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Result result;
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.out = ReadText(out);
  result.err = ReadText(err);
  return result;
}

// A drive of the package's model on the simulated machine; `extra` adds JSON members.
Json ModelDrive(const std::string& letter, int target, const std::string& revision,
                const Json& extra = Json::object()) {
  Json drive = {{"letter", letter},
                {"vendor", "VELMORA "},
                {"product", "DVDRW ZQX-7410BX"},
                {"revision", revision},
                {"flashId", "BF D6 00 01"},
                {"address", {{"hostAdapter", 1}, {"target", target}}}};
  drive.update(extra);
  return drive;
}

struct E2eCase {
  const char* name;
  Json settings;                   // package settings on top of the defaults below
  int imageSize;                   // 131072 takes the vendor download path, others WRITE BUFFER
  Json drives;                     // the machine's optical drives
  std::string answers;             // standard input
  std::vector<std::string> shown;  // parts of the transcript
  std::map<std::string, bool> flashed;  // drive letter: flashed with the image, or left as it was
  int codePage;  // the machine's ANSI code page, in which the transcript's texts are read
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
     1252},
};

class UpdateProgram : public ::testing::TestWithParam<E2eCase> {};

TEST_P(UpdateProgram, WritesThePackagedImageOrReportsTheFailure) {
  const E2eCase& c = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();

  // The image and the package written into a copy of the program.
  const fs::path image = dir / "image.bin";
  Result made = RunProcess(dir,
                           {ZEPHYR_PACK, "make-image", "--revision", "KM0M", "--size",
                            std::to_string(c.imageSize), "-o", image.string()},
                           {}, "");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Json description = {
      {"WARNING", 0},
      {"REBOOT", 0},
      {"CLOSEAP", 1},
      {"constraints", Json::array({Json::array({{{"fromVersion", "KM01"},
                                                 {"toVersion", "KM0M"},
                                                 {"vendor", "VELMORA "},
                                                 {"product", "DVDRW ZQX-7410BX"}}})})},
      {"images", Json::array({{{"file", "image.bin"}, {"newVersion", "KM0M"}}})}};
  description.update(c.settings);
  WriteText(dir / "package.json", description.dump(2));
  const fs::path program = dir / "zephyr-test";
  Result written = RunProcess(dir,
                              {ZEPHYR_PACK, "write", ZEPHYR_EXE, (dir / "package.json").string(),
                               "-o", program.string(), "--seed", "7"},
                              {}, "");
  ASSERT_EQ(written.exitCode, 0) << written.err;

  // The machine, fast, and the run.
  const Json machine = {{"name", c.name},
                        {"speed", 200},
                        {"os", {{"ansiCodePage", c.codePage}}},
                        {"drives", c.drives}};
  WriteText(dir / "machine.json", machine.dump(2));
  const fs::path state = dir / "state.json";
  const Result run = RunProcess(dir, {program.string()},
                                {{"ZEPHYR_MACHINE", (dir / "machine.json").string()},
                                 {"ZEPHYR_UI", "text"},
                                 {"ZEPHYR_MACHINE_STATE", state.string()}},
                                c.answers);
  SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
  ASSERT_EQ(run.exitCode, 0);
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

}  // namespace
