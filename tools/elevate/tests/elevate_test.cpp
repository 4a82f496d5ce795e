// zephyr-elevate as pkexec starts it (as root, PKEXEC_UID naming the caller): it runs a program
// nobody else could have changed, with the display and language of the caller only, and
// refuses anything else without running it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/host/file_trust.h"

namespace {

namespace fs = std::filesystem;

// What one run of the helper left behind. The exit code stays -1 when the process did not end by
// exiting, for example when a signal stopped it.
struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty text.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `argv` with exactly `env` as its environment.
Result RunHelper(const fs::path& dir, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Output goes to files, not pipes, so the parent can wait for the child first and read
    // afterwards without a full pipe blocking it. Both files are truncated, so a run does not see
    // the text of the one before.
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 120 here and 121 after a failed execve mark a run that never reached the helper; the
    // refusals tested below expect 127.
    if (out < 0 || err < 0) ::_exit(120);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // The strings are all in place before pointers to them are taken, since growing the vector
    // later could move them. The map hands the variables over in name order.
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(121);
  }
  Result result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadText(dir / "out");
  result.err = ReadText(dir / "err");
  return result;
}

// The environment pkexec gives the helper: root's basics, the marker, what the caller kept;
// and what must not reach the program even when a helper is started by other means (sudo).
std::map<std::string, std::string> PkexecEnvironment() {
  // The last five entries, from TERM on, are the ones that must be missing from the program's
  // environment in the first test.
  return {{"PKEXEC_UID", "0"},
          {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"HOME", "/root"},
          {"USER", "root"},
          {"LOGNAME", "root"},
          {"SHELL", "/bin/sh"},
          {"DISPLAY", ":5"},
          {"XAUTHORITY", "/run/user/1000/xauth"},
          {"LANG", "zh_TW.Big5"},
          {"LC_ALL", "C"},
          {"TERM", "xterm"},
          {"ZEPHYR_TRACE", "/etc/passwd"},
          {"ZEPHYR_MACHINE", "demo"},
          {"LD_LIBRARY_PATH", "/tmp"},
          {"ZEPHYR_REGISTRY_DIR", "/tmp/registry"}};
}

// Gives each test its own folder with programs to start, and skips where the helper could not
// accept even an unchanged program. Its members are public because the case table calls them from
// lambdas.
class Helper : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    // The process id keeps test processes that run at the same time out of each other's folders.
    base_ = fs::path(ZEPHYR_TEST_BUILD_DIR) / ("elevate-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "bin");
    // Set explicitly because new folders follow the umask: with 002 they would be 0775 and
    // writable by the group.
    fs::permissions(base_, fs::perms(0755));
    fs::permissions(base_ / "bin", fs::perms(0755));
    std::string why;
    // Tries the trust check on a file already in the build tree. If that is refused, the tests
    // would fail because of where the tree lies and not because of the helper.
    if (!platform::host::TrustedFile(ZEPHYR_TEST_BUILD_DIR "/CMakeCache.txt", 0, &why))
      GTEST_SKIP() << "the build tree itself is not trusted: " << why;
  }
  void TearDown() override {
    std::error_code ignored;
    // A case that stops early can leave this folder at 0777. A failed test keeps its files, so the
    // mode is put back before that is decided.
    fs::permissions(base_ / "bin", fs::perms(0755), ignored);
    if (!HasFailure()) fs::remove_all(base_, ignored);
  }
  // A copy of a system program in base/bin, mode 0755.
  fs::path Program(const std::string& from, const std::string& name) {
    const fs::path program = base_ / "bin" / name;
    // Removing the old copy lets copy_file succeed, as it refuses an existing target, and gives a
    // new file that does not inherit the mode or owner set by an earlier case.
    fs::remove(program);
    fs::copy_file(from, program);
    fs::permissions(program, fs::perms(0755));
    return program;
  }
  fs::path base_;
};

TEST_F(Helper, RunsTheProgramWithTheCallersDisplayAndLanguageOnly) {
  const fs::path env = Program("/usr/bin/env", "env");
  // Without arguments env prints its environment, so the output shows exactly what the helper
  // passed on. Comparing the whole text also catches a variable too many.
  Result run = RunHelper(base_, {ZEPHYR_ELEVATE_TOOL, env.string()}, PkexecEnvironment());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "DISPLAY=:5\nHOME=/root\nLANG=zh_TW.Big5\nLC_ALL=C\nLOGNAME=root\nPATH=/usr/sbin:/usr/"
            "bin:/sbin:/bin\nPKEXEC_UID=0\nSHELL=/bin/sh\nUSER=root\nXAUTHORITY=/run/user/1000/"
            "xauth\n");

  // The arguments as given, the program's own status.
  const fs::path echo = Program("/bin/echo", "echo");
  run = RunHelper(base_, {ZEPHYR_ELEVATE_TOOL, echo.string(), "/CVCHECK", "1", "KM 0M"},
                  PkexecEnvironment());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "/CVCHECK 1 KM 0M\n");
  // The helper is replaced by the program it starts, so the 1 from false comes through unchanged.
  const fs::path falseProgram = Program("/bin/false", "false");
  EXPECT_EQ(
      RunHelper(base_, {ZEPHYR_ELEVATE_TOOL, falseProgram.string()}, PkexecEnvironment()).exitCode,
      1);
}

// Each case spoils one thing about an otherwise acceptable start and names the words expected in
// the refusal.
TEST_F(Helper, RefusesWhatOthersCouldHaveChanged) {
  struct Case {
    const char* name;
    // Run just before its own case and not when the table is built, because the cases reuse the
    // same file and folder.
    std::function<std::string(Helper&)> prepare;  // the program's path as handed over
    std::map<std::string, std::string> env;       // on top of pkexec's
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"world-writable program",
       [](Helper& h) {
         const fs::path p = h.Program("/bin/echo", "echo");
         // Adds write permission for others alone; the group still has none.
         fs::permissions(p, fs::perms(0757));
         return p.string();
       },
       {},
       "may be changed by others"},
      {"folder writable by others",
       [](Helper& h) {
         const fs::path p = h.Program("/bin/echo", "echo");
         // The program itself keeps mode 0755. The folder is what lets others put another file in
         // its place.
         fs::permissions(h.base_ / "bin", fs::perms(0777));
         return p.string();
       },
       {},
       "may be changed by others"},
      {"a link",
       [](Helper& h) {
         const fs::path p = h.Program("/bin/echo", "echo");
         fs::remove(h.base_ / "bin" / "link");
         // The link points to an acceptable program, so the link itself is the sole reason to
         // refuse.
         fs::create_symlink(p, h.base_ / "bin" / "link");
         return (h.base_ / "bin" / "link").string();
       },
       {},
       "is a symbolic link"},
      {"another user's program, for root",
       [](Helper& h) {
         const fs::path p = h.Program("/bin/echo", "echo");
         // PKEXEC_UID is 0 here, so root is the caller and 65534 is neither of the two accepted
         // owners. If chown fails, the empty path stops the test at the assertion below.
         if (::chown(p.c_str(), 65534, 65534) != 0) return std::string();
         return p.string();
       },
       {},
       "belongs to another user"},
      {"a relative path",
       [](Helper&) { return std::string("bin/echo"); },
       {},
       "not an absolute path"},
      {"PKEXEC_UID that is no user id",
       [](Helper& h) { return h.Program("/bin/echo", "echo").string(); },
       {{"PKEXEC_UID", "0; rm"}},
       "PKEXEC_UID is not a user id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the 0777 of the folder case, so that later cases are refused for their own reason.
    fs::permissions(base_ / "bin", fs::perms(0755));
    const std::string program = c.prepare(*this);
    ASSERT_FALSE(program.empty());
    std::map<std::string, std::string> env = PkexecEnvironment();
    // Replaces a variable of the same name, as the last case does with PKEXEC_UID.
    for (const auto& [name, value] : c.env) env[name] = value;
    const Result run = RunHelper(base_, {ZEPHYR_ELEVATE_TOOL, program, "ran"}, env);
    // pkexec's "not authorised": the caller shows its access-denied message.
    EXPECT_EQ(run.exitCode, 127);
    // The program would have printed "ran", so empty output shows that it was not started.
    EXPECT_EQ(run.out, "") << "the program ran";
    // The exit code is the same for every refusal, so the message tells whether the intended check
    // was the one that stopped it.
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

TEST_F(Helper, RunsNothingWithoutRoot) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv missing";
  const fs::path echo = Program("/bin/echo", "echo");
  // setpriv gives up root and then starts the helper as user 65534. PKEXEC_UID still says 0, which
  // shows that the helper goes by its effective user and not by that variable.
  const Result run = RunHelper(base_,
                               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups", ZEPHYR_ELEVATE_TOOL, echo.string(), "ran"},
                               PkexecEnvironment());
  EXPECT_EQ(run.exitCode, 127);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("runs programs as root only"), std::string::npos) << run.err;
}

}  // namespace
