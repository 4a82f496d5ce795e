// A program started on this computer without the right to flash. Started from the desktop (a
// display, no terminal) it asks through pkexec, here a stand-in that records what it was given,
// and the re-run's status is the program's; from a terminal, without a display, as the re-run
// itself, or when the asking fails, it shows its access-denied message as before.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_services.h"
#include "platform/host/rerun.h"
#include "tests/e2e/e2e_support.h"
#include "ui/testing/x_display.h"

namespace {

using namespace e2e;

constexpr const char* kAccessDenied =
    "Access denied ! You must have administrator privilege to flash drives.";
constexpr const char* kSudoHint = "run the program with sudo, or give it just that capability";

// How a test process starts the program.
struct Start {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // the whole environment
  std::string input;
  bool dropRight = true;  // without CAP_SYS_RAWIO (a root test process loses it)
  bool terminal = false;  // standard output on a terminal
};

// Starts `start`; standard output and error go to dir/stdout and dir/stderr (or a terminal).
pid_t Spawn(const fs::path& dir, const Start& start, int* terminalSide) {
  WriteText(dir / "stdin", start.input);
  int master = -1;
  std::string slaveName;
  if (start.terminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    slaveName = ::ptsname(master);
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open((dir / "stdin").c_str(), O_RDONLY);
    const int out = start.terminal
                        ? ::open(slaveName.c_str(), O_WRONLY | O_NOCTTY)
                        : ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(120);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // Root started with a bounding set without CAP_SYS_RAWIO does not get it at the exec.
    if (start.dropRight && ::geteuid() == 0 &&
        ::prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0)
      ::_exit(121);
    std::vector<std::string> entries;
    for (const auto& [name, value] : start.env) entries.push_back(name + "=" + value);
    std::vector<char*> env;
    for (std::string& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : start.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execve(args[0], args.data(), env.data());
    ::_exit(122);
  }
  *terminalSide = master;
  return pid;
}

// The exit status of `pid` (128 + signal when a signal ended it); -1 when it did not end in
// `seconds` (it is killed then).
int WaitFor(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// What a terminal received so far.
std::string DrainTerminal(int master) {
  std::string text;
  const int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(master, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The stand-in pkexec: writes its arguments (one a line) to dir/pkexec-args and the
// environment it was started with to dir/pkexec-env, then runs `then` (a shell command).
void WriteStandIn(const fs::path& dir, const std::string& then) {
  const fs::path script = dir / "pkexec";
  WriteText(script,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > '" +
                (dir / "pkexec-args").string() + "'\n" +
                "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > '" + (dir / "pkexec-env").string() +
                "'\n" + then + "\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The environment of a desktop session as the program sees it: the display and language that
// go on, and what must stay behind.
std::map<std::string, std::string> Session(const fs::path& dir, const std::string& display) {
  return {{"DISPLAY", display},
          {"XAUTHORITY", (dir / "Xauthority").string()},
          {"LANG", "ja_JP.UTF-8"},
          {"LANGUAGE", "ja:en"},
          {"LC_MESSAGES", "C"},
          {"PATH", "/usr/bin:/bin"},
          {"HOME", dir.string()},
          {"ZEPHYR_UI", "text"},
          {"ZEPHYR_TRACE", (dir / "trace.txt").string()},
          {"ZEPHYR_REGISTRY_DIR", (dir / "registry").string()},
          {"ZEPHYR_PKEXEC", (dir / "pkexec").string()},
          {"SOMETHING_ELSE", "1"}};
}

// The environment entries that reach pkexec from Session().
std::vector<std::string> KeptSession(const fs::path& dir, const std::string& display) {
  std::vector<std::string> kept = {"DISPLAY=" + display, "LANG=ja_JP.UTF-8", "LANGUAGE=ja:en",
                                   "LC_MESSAGES=C", "XAUTHORITY=" + (dir / "Xauthority").string()};
  return kept;
}

// Each test works in a folder of the build tree: the program asks only for a file that nobody
// but root and its user can change, which rules out the world-writable temporary folder.
class DesktopRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 && platform::host::HoldsRawIo())
      GTEST_SKIP() << "a process that is not root cannot give CAP_SYS_RAWIO away here";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(ZEPHYR_EXE).parent_path() /
           ("desktop-rights-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0755));
    program_ = WriteProgram(dir_, ModelDescription(), 65536);
    ASSERT_FALSE(program_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }
  fs::path dir_;
  fs::path program_;
};

// The re-run decision, whole: each start against the stand-in pkexec.
TEST_F(DesktopRights, DesktopStartAsksTerminalAndOthersDoNot) {
  const fs::path dir = this->dir();
  struct Case {
    const char* name;
    bool dropRight;
    bool display;
    bool terminal;
    bool rerun;           // PKEXEC_UID set, as in the re-run
    std::string standIn;  // what the stand-in does after recording; empty: no stand-in at all
    bool asked;           // the stand-in was started
    int exitCode;         // -2: whatever the program's own end is
    bool accessDenied;    // the access-denied message was shown
    const char* error;    // expected on standard error ("" : nothing in particular)
  };
  const std::vector<Case> cases = {
      {"right held: no question", false, true, false, false, "exit 0", false, -2, false, ""},
      {"desktop start: asks, the re-run's status is the program's", true, true, false, false,
       "exit 3", true, 3, false, ""},
      {"no display: no question", true, false, false, false, "exit 0", false, -2, true, kSudoHint},
      {"terminal: no question", true, true, true, false, "exit 0", false, -2, true, kSudoHint},
      {"the re-run does not ask again", true, true, false, true, "exit 0", false, -2, true, ""},
      {"dialog dismissed", true, true, false, false, "exit 126", true, -2, true, "dismissed"},
      {"not authorised", true, true, false, false, "exit 127", true, -2, true,
       "the right to flash was not given"},
      {"polkit missing", true, true, false, false, "", false, -2, true,
       "polkit's pkexec is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.dropRight && !platform::host::HoldsRawIo()) {
      std::printf("skipped (this process has no CAP_SYS_RAWIO): %s\n", c.name);
      continue;
    }
    fs::remove(dir / "pkexec");
    fs::remove(dir / "pkexec-args");
    fs::remove(dir / "pkexec-env");
    if (!c.standIn.empty()) WriteStandIn(dir, c.standIn);
    Start start;
    start.argv = {program_.string(), "/CVCHECK", "1", "KM0M"};
    start.env = Session(dir, ":77");
    if (!c.display) start.env.erase("DISPLAY");
    if (c.rerun) start.env["PKEXEC_UID"] = std::to_string(::getuid());
    start.input = "OK\n";
    start.dropRight = c.dropRight;
    start.terminal = c.terminal;
    int terminal = -1;
    const pid_t pid = Spawn(dir, start, &terminal);
    ASSERT_GT(pid, 0);
    const int exitCode = WaitFor(pid, 60);
    const std::string out = c.terminal ? DrainTerminal(terminal) : ReadText(dir / "stdout");
    if (terminal >= 0) ::close(terminal);
    const std::string err = ReadText(dir / "stderr");
    SCOPED_TRACE("output:\n" + out + "\nerrors:\n" + err);

    EXPECT_NE(exitCode, -1) << "did not end";
    if (c.exitCode != -2) {
      EXPECT_EQ(exitCode, c.exitCode);
    }
    EXPECT_EQ(out.find(kAccessDenied) != std::string::npos, c.accessDenied);
    if (*c.error != '\0') {
      EXPECT_NE(err.find(c.error), std::string::npos);
    }
    EXPECT_EQ(fs::exists(dir / "pkexec-args"), c.asked);
    if (!c.asked || !fs::exists(dir / "pkexec-args")) continue;

    // pkexec runs the installed helper with this program and its arguments ...
    EXPECT_EQ(Lines(ReadText(dir / "pkexec-args")),
              (std::vector<std::string>{platform::host::InstalledElevateHelper(), program_.string(),
                                        "/CVCHECK", "1", "KM0M"}));
    // ... and gets the display and the language, nothing else.
    std::vector<std::string> env = Lines(ReadText(dir / "pkexec-env"));
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, KeptSession(dir, ":77"));
  }
}

// The desktop start end to end: the stand-in runs the program as pkexec and the helper would
// (here on a simulated machine with the model's drive, since the test cannot give the right),
// and the program's window opens on the display with the drive list.
TEST_F(DesktopRights, ReRunOpensTheWindowWithTheDriveList) {
  if (!ui::testing::EnsureXDisplay()) GTEST_SKIP() << "no X display and no Xvfb";
  const std::string display = std::getenv("DISPLAY");
  const fs::path dir = this->dir();
  const fs::path machine = dir / "machine.json";
  WriteText(machine, Json{{"os", {{"family", "NT"}, {"administrator", true}}},
                          {"drives", Json::array({ModelDrive("D", 0, "KM01")})}}
                         .dump(2));
  const fs::path shots = dir / "shots";
  fs::create_directories(shots);
  // As the helper would: the program with its arguments, PKEXEC_UID marking the re-run.
  WriteStandIn(dir, "echo $$ > '" + (dir / "pkexec-pid").string() + "'\nshift\nexec /usr/bin/env" +
                        " PKEXEC_UID=0 ZEPHYR_MACHINE='" + machine.string() +
                        "' ZEPHYR_SCREENSHOTS='" + shots.string() + "' ZEPHYR_TRACE='" +
                        (dir / "rerun-trace.txt").string() + "' \"$@\"");
  Start start;
  start.argv = {program_.string()};
  start.env = Session(dir, display);
  start.env.erase("ZEPHYR_UI");  // the window, as from the desktop's menu
  start.env.erase("XAUTHORITY");
  if (const char* xauthority = std::getenv("XAUTHORITY")) start.env["XAUTHORITY"] = xauthority;
  int terminal = -1;
  const pid_t pid = Spawn(dir, start, &terminal);
  ASSERT_GT(pid, 0);

  // The main window's picture is written once it is shown.
  const fs::path picture = shots / "ZephyrMain.png";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(picture) && std::chrono::steady_clock::now() < deadline &&
         ::waitpid(pid, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool shown = fs::exists(picture) && fs::file_size(picture) > 0;
  const std::string rerunPid = ReadText(dir / "pkexec-pid");
  if (!rerunPid.empty()) ::kill(std::stoi(rerunPid), SIGKILL);
  const int exitCode = WaitFor(pid, 30);
  const std::string err = ReadText(dir / "stderr");
  SCOPED_TRACE("errors:\n" + err);

  EXPECT_TRUE(shown) << "no main window on " << display;
  EXPECT_EQ(exitCode, 128 + SIGKILL) << "the re-run's end is the program's";
  EXPECT_EQ(ReadText(dir / "stdout").find(kAccessDenied), std::string::npos);
  // The window had the display it was given, and the drive list was filled from the drive.
  const std::string trace = ReadText(dir / "rerun-trace.txt");
  EXPECT_NE(trace.find("LOGICAL-DRIVES -> C:\\ D:\\"), std::string::npos) << trace;
  // The drive's INQUIRY answer, "VELMORA DVDRW ZQX-7410BX" and KM01, read for the list.
  EXPECT_NE(trace.find("56454c4d4f5241204456445257205a51582d3734313042584b4d3031"),
            std::string::npos)
      << trace;
  std::vector<std::string> env = Lines(ReadText(dir / "pkexec-env"));
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=" + display), env.end());
}

}  // namespace
