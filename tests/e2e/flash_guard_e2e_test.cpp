// A flash runs to its end, whatever the computer around it does: the built program on the demo
// machine (sped up) gets a termination signal at each moment of a run, its display is taken
// away in the middle of a flash, and the machine's battery is low. The flash ends as it would
// have, then the program ends as the request asked, and the machine's final state is written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine_config.h"
#include "tests/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::ExecWith;
using e2e::Json;
using e2e::MachineRunEnv;
using e2e::ModelDescription;
using e2e::ReadText;
using e2e::Scratch;
using e2e::WriteProgram;
using e2e::WriteText;

constexpr int kImageSize = 262144;  // 128 WRITE BUFFER chunks of 2048 bytes
constexpr int kChunks = kImageSize / 2048;
constexpr auto kPatience = std::chrono::seconds(60);

// The demo machine, sped up (the download's commands take longer than their machine time), its
// drive D with a disc that the tray procedure takes out.
Json DemoMachine(const std::string& name, const Json& power = nullptr, double commitBusy = 8.0) {
  Json machine = Json::parse(sim::DemoMachineJson());
  machine["name"] = name;
  machine["speed"] = 50;
  Json& d = machine["drives"][0];
  d["disc"] = true;
  d["removeDiscOnEject"] = true;
  d["timings"]["commitBusy"] = commitBusy;
  if (!power.is_null()) machine["power"] = power;
  return machine;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The lines of a trace that are WRITE BUFFER commands: with image data (2048 bytes), or the
// activation (no data).
std::size_t WriteBuffers(const std::string& trace, const char* kind) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    if (line.find("cdb=3b") != std::string::npos && line.find(kind) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

std::size_t DataWrites(const std::string& trace) {
  return WriteBuffers(trace, "dir=out length=2048");
}

bool Activated(const std::string& trace) {
  return WriteBuffers(trace, "dir=none") > 0;
}

// The program as a process the test talks to while it runs: answers written on a pipe, the
// transcript and errors in files, signals sent at chosen moments.
class Program {
 public:
  Program(const fs::path& dir, const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& env)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      const int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (outFd < 0 || errFd < 0) ::_exit(126);
      ::dup2(fds[0], STDIN_FILENO);
      ::dup2(outFd, STDOUT_FILENO);
      ::dup2(errFd, STDERR_FILENO);
      ::setpgid(0, 0);  // a terminal's Ctrl+C would reach the test, not the program
      ExecWith(argv, env);
    }
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~Program() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void Answer(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  std::string Out() const { return ReadText(out_); }
  std::string Err() const { return ReadText(err_); }

  // Polls `condition` until it holds; false when the program ended first or time ran out.
  bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      if (Ended(false)) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Waits for the end (or a stop, with `stops`); false when it did not come in time.
  bool Ended(bool wait, bool stops = false) {
    if (ended_) return true;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
      const pid_t done = ::waitpid(pid_, &status_, WNOHANG | (stops ? WUNTRACED : 0));
      if (done == pid_) {
        if (!WIFSTOPPED(status_)) ended_ = true;
        return true;
      }
      if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (wait && std::chrono::steady_clock::now() < deadline);
    return false;
  }
  int status() const { return status_; }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFSTOPPED(status)) return "stopped by signal " + std::to_string(WSTOPSIG(status));
  return "status " + std::to_string(status);
}

// The package of these tests: the demo drive's rule, a 1 MiB image (WRITE BUFFER), the disc
// and tray procedure, ending after the report.
fs::path Package(const fs::path& dir, const Json& settings = Json::object()) {
  Json all = {{"CHKDISC", 1}};
  all.update(settings);
  return WriteProgram(dir, ModelDescription(all), kImageSize);
}

// The main window's title, as the transcript shows it.
std::string WindowTitle(const std::string& transcript) {
  const std::string head = "== form ZephyrMain: ";
  const std::size_t at = transcript.find(head);
  if (at == std::string::npos) return "";
  const std::size_t start = at + head.size();
  return transcript.substr(start, transcript.find('\n', start) - start);
}

enum class Moment { kBeforeUpdate, kDiscAndTray, kDownload, kActivation, kCompletion };

struct SignalCase {
  const char* name;
  int signal;
  Moment moment;
  int second = 0;  // another request right after the first: it changes nothing
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

const SignalCase kSignalCases[] = {
    {"TermBeforeUpdate", SIGTERM, Moment::kBeforeUpdate},
    {"HupBeforeUpdate", SIGHUP, Moment::kBeforeUpdate},
    {"IntBeforeUpdate", SIGINT, Moment::kBeforeUpdate},
    {"TermInDiscAndTrayCheck", SIGTERM, Moment::kDiscAndTray},
    {"HupInDiscAndTrayCheck", SIGHUP, Moment::kDiscAndTray},
    {"IntInDiscAndTrayCheck", SIGINT, Moment::kDiscAndTray},
    {"TermInDownload", SIGTERM, Moment::kDownload, SIGINT},
    {"HupInDownload", SIGHUP, Moment::kDownload},
    {"IntInDownload", SIGINT, Moment::kDownload, SIGTERM},
    {"QuitInDownload", SIGQUIT, Moment::kDownload},
    {"TermInActivation", SIGTERM, Moment::kActivation},
    {"HupInActivation", SIGHUP, Moment::kActivation},
    {"IntInActivation", SIGINT, Moment::kActivation},
    {"TermInCompletion", SIGTERM, Moment::kCompletion},
    {"HupInCompletion", SIGHUP, Moment::kCompletion},
    {"IntInCompletion", SIGINT, Moment::kCompletion},
};

constexpr const char* kSuccess = "Firmware has been updated successfully !";
constexpr const char* kWaitLine = "received during a firmware flash";

class FlashGuardProgram : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FlashGuardProgram, SignalWaitsForTheFlashThenEndsTheProgram) {
  const SignalCase& c = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = Package(dir);
  ASSERT_FALSE(program.empty());
  // The completion waits that much longer for the drive after its activation: the request
  // comes while it reads the drive again.
  const double busy = c.moment == Moment::kCompletion ? 25.0 : 8.0;
  WriteText(dir / "machine.json", DemoMachine(c.name, nullptr, busy).dump(2));
  const fs::path state = dir / "state.json", trace = dir / "trace.txt";
  Program run(dir, {program.string()}, MachineRunEnv(dir, state, trace));
  ASSERT_TRUE(run.started());
  SCOPED_TRACE("transcript:\n" + run.Out() + "\nerrors:\n" + run.Err());

  // The main window waits for the user.
  ASSERT_TRUE(run.WaitUntil([&] { return run.Out().find("[Update]") != std::string::npos; }));
  const auto send = [&] {
    run.Signal(c.signal);
    if (c.second != 0) {
      // The first request is read before the second is sent: the order is the test's own.
      run.WaitUntil([&] { return run.Err().find(kWaitLine) != std::string::npos; });
      run.Signal(c.second);
    }
  };

  if (c.moment == Moment::kBeforeUpdate) {
    run.Signal(c.signal);
    ASSERT_TRUE(run.Ended(true));
    // As the system ends a process on this signal, with the final state written.
    EXPECT_TRUE(WIFSIGNALED(run.status()) && WTERMSIG(run.status()) == c.signal)
        << Describe(run.status());
    const Json final = Json::parse(ReadText(state));
    EXPECT_EQ(final["drives"][0]["revision"], "KM01");
    EXPECT_FALSE(final["drives"][0]["commands"].contains("0x3B"));
    EXPECT_EQ(run.Err().find(kWaitLine), std::string::npos);
    return;
  }

  run.Answer("Update");
  ASSERT_TRUE(run.WaitUntil(
      [&] { return run.Out().find("Please remove the disc.") != std::string::npos; }));
  if (c.moment == Moment::kDiscAndTray) {
    send();
    // The request is read while the check waits for the user.
    ASSERT_TRUE(run.WaitUntil([&] { return run.Err().find(kWaitLine) != std::string::npos; }));
  }
  run.Answer("OK");
  if (c.moment == Moment::kDownload) {
    ASSERT_TRUE(run.WaitUntil([&] { return DataWrites(ReadText(trace)) >= 16; }));
    const std::size_t written = DataWrites(ReadText(trace));
    send();
    EXPECT_LT(written, static_cast<std::size_t>(kChunks)) << "the download had already ended";
  } else if (c.moment == Moment::kActivation) {
    ASSERT_TRUE(run.WaitUntil([&] { return Activated(ReadText(trace)); }));
    send();
  } else if (c.moment == Moment::kCompletion) {
    ASSERT_TRUE(run.WaitUntil([&] { return run.Out().find("Inquiry ...") != std::string::npos; }));
    send();
  }

  // Nobody answers the report: the program ends by itself once it is shown.
  ASSERT_TRUE(run.Ended(true)) << "the program did not end after the flash";
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 128 + c.signal)
      << Describe(run.status());
  const std::string out = run.Out();
  EXPECT_NE(out.find(kSuccess), std::string::npos);
  EXPECT_EQ(Count(run.Err(), kWaitLine), 1u) << run.Err();
  const Json final = Json::parse(ReadText(state));
  const Json& drive = final["drives"][0];
  EXPECT_EQ(drive["revision"], "KM0M");
  EXPECT_EQ(drive["firmware"]["commits"], 1);
  EXPECT_EQ(drive["firmware"]["sha256"], e2e::Sha256Hex(dir / "image.bin"));
  // The system was held up from before the first drive command and let go at the report.
  const Json& holds = final["systemKeptUp"];
  ASSERT_EQ(holds.size(), 2u) << holds.dump();
  EXPECT_TRUE(holds[0]["held"].get<bool>());
  EXPECT_EQ(holds[0]["holder"], WindowTitle(out));
  EXPECT_FALSE(holds[1]["held"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(AtEachMoment, FlashGuardProgram, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same run without a signal: the report the signalled runs must show, and an answered
// report ends with status 0.
TEST(FlashGuardProgramReference, RunWithoutSignalEndsNormally) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = Package(dir);
  ASSERT_FALSE(program.empty());
  WriteText(dir / "machine.json", DemoMachine("reference").dump(2));
  const fs::path state = dir / "state.json";
  const e2e::Result run =
      e2e::RunProcess(dir, {program.string()}, MachineRunEnv(dir, state), "Update\nOK\nOK\n");
  SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find(kSuccess), std::string::npos);
  const Json final = Json::parse(ReadText(state));
  EXPECT_EQ(final["drives"][0]["revision"], "KM0M");
  EXPECT_EQ(final["systemKeptUp"].size(), 2u);
}

// Ctrl+Z during the flash stops the program only after it: the report is shown, the process
// stops; continued, it goes on as if nothing had happened.
TEST(FlashGuardProgramStop, StopRequestWaitsForTheFlash) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = Package(dir);
  ASSERT_FALSE(program.empty());
  WriteText(dir / "machine.json", DemoMachine("stop").dump(2));
  const fs::path state = dir / "state.json", trace = dir / "trace.txt";
  Program run(dir, {program.string()}, MachineRunEnv(dir, state, trace));
  ASSERT_TRUE(run.started());
  SCOPED_TRACE("transcript:\n" + run.Out() + "\nerrors:\n" + run.Err());
  ASSERT_TRUE(run.WaitUntil([&] { return run.Out().find("[Update]") != std::string::npos; }));
  run.Answer("Update");
  ASSERT_TRUE(run.WaitUntil(
      [&] { return run.Out().find("Please remove the disc.") != std::string::npos; }));
  run.Answer("OK");
  ASSERT_TRUE(run.WaitUntil([&] { return DataWrites(ReadText(trace)) >= 16; }));
  run.Signal(SIGTSTP);
  ASSERT_TRUE(run.Ended(true, true));
  ASSERT_TRUE(WIFSTOPPED(run.status())) << Describe(run.status());
  // Stopped only once the flash was done and its report shown.
  EXPECT_NE(run.Out().find(kSuccess), std::string::npos);
  EXPECT_EQ(DataWrites(ReadText(trace)), static_cast<std::size_t>(kChunks));
  run.Signal(SIGCONT);
  run.Answer("OK");
  ASSERT_TRUE(run.Ended(true));
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << Describe(run.status());
  EXPECT_EQ(Json::parse(ReadText(state))["drives"][0]["revision"], "KM0M");
}

// ---- Power ----

struct PowerCase {
  const char* name;
  Json power;
  bool runs;
};

void PrintTo(const PowerCase& c, std::ostream* out) {
  *out << c.name;
}

const PowerCase kPowerCases[] = {
    {"BatteryAt20", {{"adapterOnline", false}, {"batteryPercent", 20}}, false},
    {"BatteryAt24", {{"adapterOnline", false}, {"batteryPercent", 24}}, false},
    {"BatteryAt25", {{"adapterOnline", false}, {"batteryPercent", 25}}, true},
    {"BatteryAt30", {{"adapterOnline", false}, {"batteryPercent", 30}}, true},
    {"AdapterWithBatteryAt5", {{"adapterOnline", true}, {"batteryPercent", 5}}, true},
    {"NoBattery", {{"adapterOnline", true}}, true},
    {"BatteryChargeUnknown", {{"adapterOnline", false}, {"batteryPercent", nullptr}}, true},
    {"AdapterUnknownBatteryAt10", {{"adapterOnline", nullptr}, {"batteryPercent", 10}}, true},
};

// The refusal in each language, as the transcript shows it (UTF-8).
struct Language {
  int setting;
  const char* refusal;
};
const Language kLanguages[] = {
    {0, "The battery is low. Please connect the power adapter before updating the firmware."},
    {1, "電池電量不足 ! 請先接上電源變壓器再更新韌體 !"},
    {2,
     "バッテリーの残量が少なくなっています。ファームウェアをアップデートする前に、"
     "ACアダプターを接続してください。"},
};

class PowerProgram : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerProgram, LowBatteryRefusesTheRunBeforeAnyDriveCommand) {
  const PowerCase& c = GetParam();
  for (const Language& language : kLanguages) {
    // A refusal is checked in every language; a run that goes on once.
    if (c.runs && language.setting != 0) continue;
    SCOPED_TRACE("LANGUAGE " + std::to_string(language.setting));
    Scratch scratch;
    const fs::path& dir = scratch.dir();
    const fs::path program = WriteProgram(
        dir, ModelDescription({{"LANGUAGE", language.setting}, {"CLOSEAP", 1}}), kImageSize);
    ASSERT_FALSE(program.empty());
    Json machine = DemoMachine(c.name, c.power);
    machine["drives"][0]["disc"] = false;
    machine["os"]["ansiCodePage"] = language.setting == 1   ? 950
                                    : language.setting == 2 ? 932
                                                            : 1252;
    WriteText(dir / "machine.json", machine.dump(2));
    const fs::path state = dir / "state.json";
    const e2e::Result run =
        e2e::RunProcess(dir, {program.string()}, MachineRunEnv(dir, state), "cmdUpdate\n\n");
    SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
    const Json final = Json::parse(ReadText(state));
    const Json& drive = final["drives"][0];
    if (!c.runs) {
      EXPECT_NE(run.out.find(language.refusal), std::string::npos);
      EXPECT_EQ(drive["revision"], "KM01");
      // Nothing for the flash reached the drive: no tray, no stop, no write, no hold.
      for (const char* opcode : {"0x1B", "0x3B", "0x3C", "0x4A", "0x51", "0x5B"})
        EXPECT_FALSE(drive["commands"].contains(opcode)) << opcode;
      EXPECT_TRUE(final["systemKeptUp"].empty());
    } else {
      EXPECT_EQ(run.out.find(kLanguages[0].refusal), std::string::npos);
      EXPECT_EQ(drive["revision"], "KM0M");
      EXPECT_EQ(run.exitCode, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Supplies, PowerProgram, ::testing::ValuesIn(kPowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A lost display ----

// An Xvfb server of this test's own, to be killed in the middle of a flash.
class OwnXServer {
 public:
  OwnXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch;
    while (pid_ > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXServer() { Kill(); }
  const std::string& display() const { return display_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(FlashGuardDisplay, LostDisplayLetsTheFlashFinish) {
  OwnXServer server;
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb";
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  // The run starts by itself when the window is first shown: nobody needs to press Update.
  const fs::path program = WriteProgram(dir, ModelDescription({{"AUTOMODE", 1}}), kImageSize);
  ASSERT_FALSE(program.empty());
  Json machine = DemoMachine("lost display");
  machine["drives"][0]["disc"] = false;
  WriteText(dir / "machine.json", machine.dump(2));
  const fs::path state = dir / "state.json", trace = dir / "trace.txt";
  std::map<std::string, std::string> env = MachineRunEnv(dir, state, trace, "window");
  env["DISPLAY"] = server.display();
  Program run(dir, {program.string()}, env);
  ASSERT_TRUE(run.started());
  SCOPED_TRACE("errors:\n" + run.Err());
  ASSERT_TRUE(run.WaitUntil([&] { return DataWrites(ReadText(trace)) >= 16; }));
  const std::size_t written = DataWrites(ReadText(trace));
  server.Kill();
  EXPECT_LT(written, static_cast<std::size_t>(kChunks)) << "the download had already ended";

  ASSERT_TRUE(run.Ended(true));
  // The flash succeeded, so the status says so, though no report could be shown.
  EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << Describe(run.status());
  EXPECT_NE(run.Err().find("the display went away during a firmware flash"), std::string::npos);
  const std::string t = ReadText(trace);
  EXPECT_EQ(DataWrites(t), static_cast<std::size_t>(kChunks));
  const Json final = Json::parse(ReadText(state));
  const Json& drive = final["drives"][0];
  EXPECT_EQ(drive["revision"], "KM0M");
  EXPECT_EQ(drive["firmware"]["commits"], 1);
  // The completion read the drive again after the activation: INQUIRY after the last WRITE
  // BUFFER.
  EXPECT_GT(t.rfind("cdb=12 "), t.rfind("cdb=3b")) << "no INQUIRY after the activation";
  const Json& holds = final["systemKeptUp"];
  ASSERT_EQ(holds.size(), 2u) << holds.dump();
  EXPECT_FALSE(holds[1]["held"].get<bool>());
}

}  // namespace
