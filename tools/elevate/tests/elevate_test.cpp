// zephyr-elevate as pkexec starts it (as root, PKEXEC_UID naming the caller): it runs an updater
// nobody else could have changed, from the bytes it checked, and refuses anything else without
// running it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/host/file_trust.h"
#include "tools/elevate/checked_updater.h"
#include "tools/locate.h"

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

class Helper : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    base_ = fs::path(ZEPHYR_TEST_BUILD_DIR) / ("elevate-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "bin");
    fs::permissions(base_, fs::perms(0755));
    fs::permissions(base_ / "bin", fs::perms(0755));
    std::string why;
    if (!platform::host::TrustedFile(ZEPHYR_TEST_BUILD_DIR "/CMakeCache.txt", 0, &why))
      GTEST_SKIP() << "the build tree itself is not trusted: " << why;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(base_ / "bin", fs::perms(0755), ignored);
    if (!HasFailure()) fs::remove_all(base_, ignored);
  }
  // A copy of a system program in base/bin, mode 0755.
  fs::path Program(const std::string& from, const std::string& name) {
    const fs::path program = base_ / "bin" / name;
    fs::remove(program);
    fs::copy_file(from, program);
    fs::permissions(program, fs::perms(0755));
    return program;
  }
  // Damages the package block in an updater's bytes; false when there is none to damage.
  bool Damage(std::string* bytes) {
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                             bytes->size());
    std::string error;
    const auto block = pack::LocateBlock(view, &error);
    if (!block) return false;
    // Its constraints marker, which every reader of the block finds it by.
    const std::size_t marker = block->offset + offsetof(PackageBlock, constraintsMarker);
    std::fill_n(bytes->begin() + static_cast<std::ptrdiff_t>(marker), 4, 'x');
    return true;
  }
  fs::path base_;
};

// A copy of the demo updater, the help or a wrong option, for root and for a caller who owns
// the copy (which then runs from a sealed copy of the bytes checked): the arguments as given and
// the program's own status.
TEST_F(Helper, RunsAnUpdaterWithItsArgumentsAndStatus) {
  struct Case {
    const char* name;
    uid_t owner;  // of the copy, and the caller
    std::vector<std::string> args;
    int status;
    std::string out;  // found in standard output
    std::string err;  // found in standard error
  };
  const fs::path demo = Program(ZEPHYR_DEMO, "upd");
  const Case cases[] = {
      {"root's updater, --help", 0, {"--help"}, 0, "usage: " + demo.string(), ""},
      {"root's updater, a wrong option", 0, {"--bogus"}, 64, "", "unknown option --bogus"},
      {"the caller's updater, --help", 1000, {"--help"}, 0, "usage: " + demo.string(), ""},
      {"the caller's updater, a wrong option", 1000, {"--bogus"}, 64, "", "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(demo.c_str(), c.owner, c.owner), 0);
    std::map<std::string, std::string> env = PkexecEnvironment();
    env["PKEXEC_UID"] = std::to_string(c.owner);
    std::vector<std::string> argv = {ZEPHYR_ELEVATE_TOOL, demo.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result run = RunHelper(base_, argv, env);
    EXPECT_EQ(run.exitCode, c.status) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // The test's XAUTHORITY names no file of the caller's: it is dropped, and said so.
    EXPECT_NE(run.err.find("XAUTHORITY is not passed on"), std::string::npos) << run.err;
  }
}

TEST_F(Helper, RefusesWhatIsNoUpdaterOrWhatOthersCouldHaveChanged) {
  struct Case {
    const char* name;
    std::function<std::string(Helper&)> prepare;  // the program's path as handed over
    std::map<std::string, std::string> env;       // on top of pkexec's
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a shell",
       [](Helper& h) { return h.Program("/bin/sh", "sh").string(); },
       {},
       "it is no Zephyr updater: no package block"},
      {"the system's shell itself",
       [](Helper&) { return std::string("/usr/bin/bash"); },
       {},
       "it is no Zephyr updater"},
      {"a script",
       [](Helper& h) {
         const fs::path p = h.base_ / "bin" / "script";
         std::ofstream(p) << "#!/bin/sh\necho ran\n";
         fs::permissions(p, fs::perms(0755));
         return p.string();
       },
       {},
       "no ELF header"},
      {"the package tool, which holds a package block",
       [](Helper& h) { return h.Program(ZEPHYR_TEST_BUILD_DIR "/zephyr-pack", "pack").string(); },
       {},
       "not an updater's program"},
      {"an updater whose package block is damaged",
       [](Helper& h) {
         const fs::path p = h.Program(ZEPHYR_DEMO, "damaged");
         std::string bytes = ReadText(p);
         if (!h.Damage(&bytes)) return std::string();
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
         return p.string();
       },
       {},
       "it is no Zephyr updater"},
      {"world-writable updater",
       [](Helper& h) {
         const fs::path p = h.Program(ZEPHYR_DEMO, "upd");
         fs::permissions(p, fs::perms(0757));
         return p.string();
       },
       {},
       "may be changed by others"},
      {"folder writable by others",
       [](Helper& h) {
         const fs::path p = h.Program(ZEPHYR_DEMO, "upd");
         fs::permissions(h.base_ / "bin", fs::perms(0777));
         return p.string();
       },
       {},
       "may be changed by others"},
      {"a link",
       [](Helper& h) {
         const fs::path p = h.Program(ZEPHYR_DEMO, "upd");
         fs::remove(h.base_ / "bin" / "link");
         fs::create_symlink(p, h.base_ / "bin" / "link");
         return (h.base_ / "bin" / "link").string();
       },
       {},
       "is a symbolic link"},
      {"another user's updater, for root",
       [](Helper& h) {
         const fs::path p = h.Program(ZEPHYR_DEMO, "upd");
         if (::chown(p.c_str(), 65534, 65534) != 0) return std::string();
         return p.string();
       },
       {},
       "belongs to another user"},
      {"a relative path",
       [](Helper&) { return std::string("bin/upd"); },
       {},
       "not an absolute path"},
      {"PKEXEC_UID that is no user id",
       [](Helper& h) { return h.Program(ZEPHYR_DEMO, "upd").string(); },
       {{"PKEXEC_UID", "0; rm"}},
       "PKEXEC_UID is not a user id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(base_ / "bin", fs::perms(0755));
    const std::string program = c.prepare(*this);
    ASSERT_FALSE(program.empty());
    std::map<std::string, std::string> env = PkexecEnvironment();
    for (const auto& [name, value] : c.env) env[name] = value;
    const Result run = RunHelper(base_, {ZEPHYR_ELEVATE_TOOL, program, "--help"}, env);
    // pkexec's "not authorised": the caller shows its access-denied message.
    EXPECT_EQ(run.exitCode, 127);
    EXPECT_EQ(run.out, "") << "the program ran";
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

// What runs is what was checked: a caller's updater rewritten after the check (here, replaced
// by a shell) leaves the descriptor to run as it was, and no one can write that descriptor;
// root's own updater runs from the file itself, which keeps its name.
TEST_F(Helper, RunsTheBytesItChecked) {
  const fs::path upd = Program(ZEPHYR_DEMO, "upd");
  const std::string checked = ReadText(upd);
  ASSERT_EQ(::chown(upd.c_str(), 1000, 1000), 0);
  std::string why;
  const int fd = elevate::OpenCheckedUpdater(upd.string(), 1000, &why);
  ASSERT_GE(fd, 0) << why;
  fs::remove(upd);
  fs::copy_file("/bin/sh", upd);
  std::string seen;
  char buffer[1 << 16];
  ssize_t n = 0;
  while ((n = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(seen.size()))) > 0)
    seen.append(buffer, static_cast<std::size_t>(n));
  EXPECT_TRUE(seen == checked) << "the bytes to run changed with the file";
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  ::close(fd);

  const fs::path root = Program(ZEPHYR_DEMO, "root-upd");
  const int own = elevate::OpenCheckedUpdater(root.string(), 1000, &why);
  ASSERT_GE(own, 0) << why;
  struct stat opened {};
  struct stat named {};
  ASSERT_EQ(::fstat(own, &opened), 0);
  ASSERT_EQ(::stat(root.c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  ::close(own);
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
