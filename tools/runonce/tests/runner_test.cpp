// Run-once on Linux, in a temporary home and configuration folder: the autostart entry a
// registry write installs, the runner's decisions, what it runs (deleted first, split without a
// shell, the entry gone before anything runs) and what it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host/autostart.h"
#include "platform/host/file_trust.h"
#include "platform/host/host_services.h"
#include "tests/e2e/e2e_support.h"
#include "tools/runonce/command_line.h"
#include "tools/runonce/runner.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadText;
using e2e::Result;
using e2e::RunProcess;
using e2e::Scratch;
using platform::Handle;
using platform::Hive;
using platform::kNullHandle;
using platform::host::HostRegistry;
using platform::host::RunOnceAutostart;

const std::string kRunOnce = platform::host::kRunOnceKeyPath;

// Writes `values` under the local machine's RunOnce key of the registry in `registryDir`, with
// the autostart entry installed in `autostartDir` as the program's write does.
void WriteRunOnce(const fs::path& registryDir, const fs::path& autostartDir,
                  const std::vector<std::pair<std::string, std::string>>& values) {
  RunOnceAutostart place{autostartDir.string(), ZEPHYR_RUNONCE_TOOL, registryDir.string()};
  HostRegistry registry(registryDir.string(), registryDir.string(), place);
  Handle key = kNullHandle;
  ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, kRunOnce, &key));
  for (const auto& [name, data] : values) ASSERT_TRUE(registry.SetString(key, name, data));
  registry.CloseKey(key);
}

std::vector<std::string> RunOnceNames(const fs::path& registryDir) {
  HostRegistry registry(registryDir.string(), registryDir.string());
  Handle key = kNullHandle;
  std::vector<std::string> names;
  if (registry.OpenKey(Hive::kLocalMachine, kRunOnce, &key)) registry.ValueNames(key, &names);
  return names;
}

// The environment of a session of the test's own: home, configuration and state folders.
std::map<std::string, std::string> Session(const fs::path& dir) {
  return {{"HOME", (dir / "home").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_STATE_HOME", (dir / "state").string()}};
}

TEST(RunOnceRunner, DecidesByRightsAndRegistry) {
  struct Case {
    bool elevated, hasArguments, machineHive, holdsRights;
    runonce::RunnerStep step;
  };
  using runonce::RunnerStep;
  const Case cases[] = {
      // A session without the right and the machine's registry: pkexec.
      {false, false, true, false, RunnerStep::kElevate},
      {false, true, true, false, RunnerStep::kElevate},
      // With the right (a root session), or the user's own registry: here, as it is.
      {false, false, true, true, RunnerStep::kRun},
      {false, true, false, false, RunnerStep::kRun},
      {false, false, false, true, RunnerStep::kRun},
      // Through pkexec: the machine's registry only, nothing from the caller.
      {true, false, true, true, RunnerStep::kRun},
      {true, true, true, true, RunnerStep::kRefuse},
      {true, true, false, true, RunnerStep::kRefuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.elevated << c.hasArguments << c.machineHive << c.holdsRights);
    EXPECT_EQ(runonce::Decide({c.elevated, c.hasArguments, c.machineHive, c.holdsRights}), c.step);
  }
}

TEST(RunOnceRunner, ParsesItsCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string registryDir;
    std::string pkexec;
  };
  const Case cases[] = {
      {{}, true, "", "/usr/bin/pkexec"},
      {{"--registry-dir", "/tmp/r"}, true, "/tmp/r", "/usr/bin/pkexec"},
      {{"--pkexec", "/bin/echo", "--registry-dir", "/a b"}, true, "/a b", "/bin/echo"},
      {{"--registry-dir"}, false, "", ""},
      {{"--registry-dir", "relative"}, false, "", ""},
      {{"--pkexec", "pkexec"}, false, "", ""},
      {{"/CVCHECK"}, false, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("zephyr-runonce")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    runonce::RunnerOptions options;
    std::string error;
    const bool ok =
        runonce::ParseRunnerArguments(static_cast<int>(argv.size()), argv.data(), &options, &error);
    EXPECT_EQ(ok, c.ok) << ::testing::PrintToString(c.args) << ": " << error;
    if (ok) {
      EXPECT_EQ(options.registryDir, c.registryDir);
      EXPECT_EQ(options.pkexec, c.pkexec);
    }
  }
}

TEST(RunOnceEntry, ExecArgumentsAreQuotedAsTheDesktopReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/libexec/zephyr/zephyr-runonce", "/usr/libexec/zephyr/zephyr-runonce"},
      {"/home/a b/state", "\"/home/a b/state\""},
      {"/x/$HOME;`id`", "\"/x/\\$HOME;\\`id\\`\""},
      {"/x/q\"uote\\d", "\"/x/q\\\"uote\\\\d\""},
      {"/x/100%", "/x/100%%"},
      {"/x/100% y", "\"/x/100%% y\""},
      {"", "\"\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(platform::host::ExecArgument(arg), quoted);
}

TEST(RunOnceEntry, RegistryWriteInstallsTheEntryForItsRegistry) {
  Scratch scratch;
  const fs::path dir = scratch.dir();
  const fs::path registryDir = dir / "my state $1";
  const fs::path autostart = dir / "config" / "autostart";
  RunOnceAutostart place{autostart.string(), "/opt/Zephyr Tools/zephyr-runonce",
                         registryDir.string()};
  HostRegistry registry(registryDir.string(), registryDir.string(), place);
  Handle other = kNullHandle;
  // Other keys and the current user's RunOnce install nothing.
  ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, "SOFTWARE\\Zephyr", &other));
  ASSERT_TRUE(registry.SetString(other, "x", "y"));
  ASSERT_TRUE(registry.CreateKey(Hive::kCurrentUser, kRunOnce, &other));
  ASSERT_TRUE(registry.SetString(other, "x", "y"));
  EXPECT_FALSE(fs::exists(autostart / platform::host::kRunOnceEntryName));

  Handle key = kNullHandle;
  ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine,
                                 "software\\microsoft\\windows\\currentversion\\runonce", &key));
  // The value names a program only root may change, as registration requires.
  ASSERT_TRUE(registry.SetString(key, "CVFWUpdate", "/bin/true /CVCHECK 0 KM0M"));
  const std::string entry = ReadText(autostart / platform::host::kRunOnceEntryName);
  EXPECT_EQ(entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zephyr firmware check\n"
            "Comment=Runs the firmware updater's check once, after the restart\n"
            "TryExec=/opt/Zephyr Tools/zephyr-runonce\n"
            "Exec=\"/opt/Zephyr Tools/zephyr-runonce\" --registry-dir \"" +
                dir.string() +
                "/my state \\\\$1\"\n"
                "Terminal=false\n"
                "NoDisplay=true\n"
                "X-GNOME-Autostart-enabled=true\n");
  struct stat info {};
  ASSERT_EQ(::stat((autostart / platform::host::kRunOnceEntryName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(RunOnceEntry, NoEntryNoValue) {
  Scratch scratch;
  const fs::path dir = scratch.dir();
  // A file where the autostart folder should be, and no runner at all.
  e2e::WriteText(dir / "blocked", "");
  const RunOnceAutostart places[] = {
      {(dir / "blocked" / "autostart").string(), "/usr/bin/true", dir.string()},
      {(dir / "autostart").string(), "", dir.string()},
  };
  for (const RunOnceAutostart& place : places) {
    HostRegistry registry(dir.string(), dir.string(), place);
    Handle key = kNullHandle;
    ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, kRunOnce, &key));
    EXPECT_FALSE(registry.SetString(key, "CVFWUpdate", "/upd /CVCHECK 0 KM0M"));
    std::string value;
    EXPECT_FALSE(registry.GetString(key, "CVFWUpdate", &value)) << "stored without its entry";
  }
}

TEST(RunOnceEntry, PlacesByRegistry) {
  Scratch scratch;
  const fs::path config = scratch.dir() / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const RunOnceAutostart machine = platform::host::RunOnceAutostartFor("/var/lib/zephyr");
  const RunOnceAutostart user = platform::host::RunOnceAutostartFor("/home/u/.local/state/zephyr");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(machine.autostartDir, "/etc/xdg/autostart");
  // Every session runs the system's entries: only a runner root installed may be named.
  EXPECT_TRUE(machine.runner.empty() || machine.runner == platform::host::InstalledRunOnceRunner());
  EXPECT_EQ(user.autostartDir, (config / "autostart").string());
  EXPECT_EQ(user.registryDir, "/home/u/.local/state/zephyr");
  // Without an installed one, the runner beside this program (there is none beside a test).
  EXPECT_TRUE(user.runner.empty() || user.runner == platform::host::InstalledRunOnceRunner());
  // The machine's entry names its registry too: it starts in a user's session, where the
  // runner would otherwise read that user's own registry.
  RunOnceAutostart named = machine;
  named.runner = "/usr/libexec/zephyr/zephyr-runonce";
  EXPECT_THAT(
      platform::host::RunOnceEntryText(named),
      ::testing::HasSubstr("\nTryExec=/usr/libexec/zephyr/zephyr-runonce\nExec=/usr/libexec/"
                           "zephyr/zephyr-runonce --registry-dir /var/lib/zephyr\n"));
}

// What the runner does, as a process in a session of the test's own.
TEST(RunOnceRunner, RunsEachValueOnceAfterRemovingItAndTheEntry) {
  Scratch scratch;
  const fs::path dir = scratch.dir();
  const fs::path state = dir / "state" / "zephyr";
  const fs::path autostart = dir / "config" / "autostart";
  const fs::path hive = state / "HKEY_LOCAL_MACHINE.reg";
  fs::create_directories(dir / "home");
  WriteRunOnce(state, autostart,
               {{"a-hive", "/bin/cat \"" + hive.string() + "\""},
                {"b-entry", "/bin/ls -A \"" + autostart.string() + "\""},
                {"c-args", "/usr/bin/printf [%s] \"x y\" $HOME;true \"\" a\\\"b"},
                {"d-env", "/usr/bin/printenv ZEPHYR_REGISTRY_DIR"},
                {"e-fails", "/bin/false"}});
  ASSERT_TRUE(fs::exists(autostart / platform::host::kRunOnceEntryName));

  // As the desktop starts it: the entry's arguments.
  const Result run =
      RunProcess(dir, {ZEPHYR_RUNONCE_TOOL, "--registry-dir", state.string()}, Session(dir), "");
  SCOPED_TRACE("output:\n" + run.out + "\nerrors:\n" + run.err);
  EXPECT_EQ(run.exitCode, 1);  // one value ended with a status other than 0
  // The first value ran after it was deleted; the rest were still there.
  const std::size_t shown = run.out.find("# zephyr registry");
  ASSERT_NE(shown, std::string::npos);
  const std::string during = run.out.substr(shown, run.out.find("[x y]") - shown);
  EXPECT_EQ(during.find("a-hive"), std::string::npos);
  EXPECT_NE(during.find("b-entry"), std::string::npos);
  EXPECT_NE(during.find("e-fails"), std::string::npos);
  // The entry was gone before anything ran (ls printed nothing), the arguments were split
  // without a shell, the program got the registry's folder.
  EXPECT_NE(run.out.find("[x y][$HOME;true][][a\"b]" + state.string() + "\n"), std::string::npos);
  EXPECT_NE(run.err.find("e-fails ended with status 1"), std::string::npos);
  EXPECT_TRUE(RunOnceNames(state).empty());
  EXPECT_FALSE(fs::exists(autostart / platform::host::kRunOnceEntryName));

  // The next start finds nothing to run.
  const Result again =
      RunProcess(dir, {ZEPHYR_RUNONCE_TOOL, "--registry-dir", state.string()}, Session(dir), "");
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, "");
}

TEST(RunOnceRunner, RefusesARegistryOthersMayChangeAndArgumentsThroughPkexec) {
  Scratch scratch;
  const fs::path dir = scratch.dir();
  const fs::path state = dir / "state";
  const fs::path autostart = dir / "config" / "autostart";
  const fs::path marker = dir / "ran";
  fs::create_directories(dir / "home");
  WriteRunOnce(state, autostart, {{"touch", "/usr/bin/touch \"" + marker.string() + "\""}});

  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: not possible here (skipped)
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exitCode;
    const char* message;
  };
  const std::string hive = (state / "HKEY_LOCAL_MACHINE.reg").string();
  const Case cases[] = {
      {"folder others may write",
       [&] { return ::chmod(state.c_str(), 0777) == 0; },
       {"--registry-dir", state.string()},
       {},
       1,
       "may be changed by others"},
      {"hive others may write",
       [&] { return ::chmod(state.c_str(), 0700) == 0 && ::chmod(hive.c_str(), 0666) == 0; },
       {"--registry-dir", state.string()},
       {},
       1,
       "may be changed by others"},
      {"hive of another user",
       [&] {
         return ::geteuid() == 0 && ::chmod(hive.c_str(), 0600) == 0 &&
                ::chown(hive.c_str(), 65534, 65534) == 0;
       },
       {"--registry-dir", state.string()},
       {},
       1,
       "belongs to another user"},
      {"arguments through pkexec",
       [] { return ::geteuid() == 0; },
       {"--registry-dir", state.string()},
       {{"PKEXEC_UID", "1000"}},
       2,
       "takes no arguments"},
      {"unknown argument", [] { return true; }, {"--shell"}, {}, 2, "unknown argument --shell"},
      {"registry folder that is a link",
       [&] {
         std::error_code ignored;
         fs::create_directory_symlink(state, dir / "state-link", ignored);
         return ::chmod(hive.c_str(), 0600) == 0 &&
                ::chown(hive.c_str(), ::geteuid(), ::getegid()) == 0;
       },
       {"--registry-dir", (dir / "state-link").string()},
       {},
       1,
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.prepare()) {
      std::printf("skipped: %s\n", c.name);
      continue;
    }
    std::vector<std::string> argv = {ZEPHYR_RUNONCE_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = Session(dir);
    env.insert(c.env.begin(), c.env.end());
    const Result run = RunProcess(dir, argv, env, "");
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Nothing ran, nothing was taken away.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(RunOnceNames(state), std::vector<std::string>{"touch"});
    EXPECT_TRUE(fs::exists(autostart / platform::host::kRunOnceEntryName));
  }
}

// A session without the right hands the machine's registry over to pkexec, naming only the
// installed runner; here a stand-in pkexec prints what it was given.
TEST(RunOnceRunner, SessionWithoutTheRightElevatesThroughPkexec) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv missing";
  Scratch scratch;
  const fs::path dir = scratch.dir();
  fs::permissions(dir, fs::perms::all);  // reachable for the other user
  const Result run =
      RunProcess(dir,
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  "--inh-caps=-all", "--bounding-set=-all", ZEPHYR_RUNONCE_TOOL, "--registry-dir",
                  "/var/lib/zephyr", "--pkexec", "/bin/echo"},
                 Session(dir), "");
  SCOPED_TRACE("errors:\n" + run.err);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, platform::host::InstalledRunOnceRunner() + "\n");
}

// The registration checks the program the runner will start: both read argument 0 alike.
TEST(RunOnceEntry, RegistrationReadsTheProgramAsTheRunnerSplitsIt) {
  for (const char* line : {"/opt/upd /CVCHECK 0 KM0M", "\"/opt/My Tools/upd\" /CVCHECK 1 KM0M",
                           "  /a\tb", "/opt/a\" \"b/upd x", "\"/opt/back\\slash\\\" y",
                           "/opt/\"\"q", "\"unclosed quote", "\t\"/x y\"z w"}) {
    SCOPED_TRACE(line);
    const std::vector<std::string> args = runonce::SplitCommandLine(line);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(platform::host::RunOnceProgram(line), args[0]);
  }
}

ino_t Inode(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The wizard registers its check again every second while its complete page shows: the value
// stays registered, but an unchanged value rewrites (and flushes) nothing.
TEST(RunOnceEntry, AnUnchangedValueIsNotWrittenAgain) {
  Scratch scratch;
  const fs::path dir = scratch.dir();
  const fs::path state = dir / "state";
  const fs::path autostart = dir / "config" / "autostart";
  const fs::path hive = state / "HKEY_LOCAL_MACHINE.reg";
  const fs::path entry = autostart / platform::host::kRunOnceEntryName;
  RunOnceAutostart place{autostart.string(), ZEPHYR_RUNONCE_TOOL, state.string()};
  HostRegistry registry(state.string(), state.string(), place);
  Handle key = kNullHandle;
  ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, kRunOnce, &key));
  const std::string value = "/bin/true /CVCHECK 0 KM0M";
  ASSERT_TRUE(registry.SetString(key, "CVFWUpdate", value));
  const ino_t hiveBefore = Inode(hive);
  const ino_t entryBefore = Inode(entry);
  ASSERT_NE(hiveBefore, 0u);
  ASSERT_NE(entryBefore, 0u);
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, kRunOnce, &key));
    ASSERT_TRUE(registry.SetString(key, "CVFWUpdate", value));
  }
  EXPECT_EQ(Inode(hive), hiveBefore) << "the hive was rewritten";
  EXPECT_EQ(Inode(entry), entryBefore) << "the autostart entry was rewritten";
  EXPECT_EQ(RunOnceNames(state), std::vector<std::string>{"CVFWUpdate"});

  // Still registered: an entry that went away comes back, a new value is written.
  fs::remove(entry);
  ASSERT_TRUE(registry.SetString(key, "CVFWUpdate", value));
  EXPECT_TRUE(fs::exists(entry));
  ASSERT_TRUE(registry.SetString(key, "CVFWUpdate", "/bin/true /CVCHECK 1 KM0M"));
  EXPECT_NE(Inode(hive), hiveBefore);
  std::string stored;
  ASSERT_TRUE(registry.GetString(key, "CVFWUpdate", &stored));
  EXPECT_EQ(stored, "/bin/true /CVCHECK 1 KM0M");
}

// A folder for programs the runner may run: in the build tree, whose folders no one else may
// write (the temporary folder is everyone's). Removed afterwards.
class TrustedScratch {
 public:
  TrustedScratch() {
    std::string pattern = std::string(ZEPHYR_TEST_TRUSTED_DIR) + "/runonce-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    if (!dir_.empty()) ::chmod(dir_.c_str(), 0755);
  }
  ~TrustedScratch() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  // Whether the folder and those above it are fit for the runner (not so in a build tree
  // under a folder that others may write).
  bool Usable() const {
    std::string resolved, why;
    e2e::WriteText(dir_ / "probe", "#!/bin/sh\n");
    ::chmod((dir_ / "probe").c_str(), 0755);
    return !dir_.empty() &&
           platform::host::TrustedProgram((dir_ / "probe").string(), ::geteuid(), &resolved, &why);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A program at `trusted`/bin/upd that leaves a mark in `marker` when it runs, as an
// administrator's installed updater would be; a case may then make it, or the way to it,
// changeable by others. Returns the path the run-once value names; false when the case
// cannot be set up here.
struct ProgramCase {
  const char* name;
  std::function<bool(const fs::path& trusted, const fs::path& open, std::string* program)> prepare;
  const char* refusal;  // empty: registered and run
};

bool InstallProgram(const fs::path& folder, const fs::path& marker) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  e2e::WriteText(folder / "upd", "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\n");
  return ::chmod((folder / "upd").c_str(), 0755) == 0;
}

const ProgramCase kProgramCases[] = {
    {"program only root may change",
     [](const fs::path& trusted, const fs::path&, std::string* program) {
       *program = (trusted / "bin" / "upd").string();
       return true;
     },
     ""},
    {"link to it from a folder only root may change",
     [](const fs::path& trusted, const fs::path&, std::string* program) {
       fs::create_symlink(trusted / "bin" / "upd", trusted / "upd-link");
       *program = (trusted / "upd-link").string();
       return true;
     },
     ""},
    {"program others may write",
     [](const fs::path& trusted, const fs::path&, std::string* program) {
       *program = (trusted / "bin" / "upd").string();
       return ::chmod(program->c_str(), 0757) == 0;
     },
     "upd may be changed by others"},
    {"folder others may write",
     [](const fs::path& trusted, const fs::path&, std::string* program) {
       *program = (trusted / "bin" / "upd").string();
       return ::chmod((trusted / "bin").c_str(), 0777) == 0;
     },
     "bin may be changed by others"},
    {"program in a folder anyone may write",
     [](const fs::path&, const fs::path& open, std::string* program) {
       *program = (open / "upd").string();
       return ::chmod(open.c_str(), 0777) == 0;
     },
     "may be changed by others"},
    {"link to it from a folder anyone may write",
     [](const fs::path& trusted, const fs::path& open, std::string* program) {
       fs::create_symlink(trusted / "bin" / "upd", open / "upd-link");
       *program = (open / "upd-link").string();
       return ::chmod(open.c_str(), 0777) == 0;
     },
     "may be changed by others"},
    // As in /tmp: there only an entry's owner may rename or remove it.
    {"the user's program in a sticky folder anyone may write",
     [](const fs::path&, const fs::path& open, std::string* program) {
       *program = (open / "upd").string();
       return ::chmod(open.c_str(), 01777) == 0;
     },
     ""},
    {"program of another user",
     [](const fs::path& trusted, const fs::path&, std::string* program) {
       *program = (trusted / "bin" / "upd").string();
       return ::geteuid() == 0 && ::chown(program->c_str(), 65534, 65534) == 0;
     },
     "upd belongs to another user"},
    {"folder of another user",
     [](const fs::path& trusted, const fs::path&, std::string* program) {
       *program = (trusted / "bin" / "upd").string();
       return ::geteuid() == 0 && ::chown((trusted / "bin").c_str(), 65534, 65534) == 0;
     },
     "bin belongs to another user"},
    {"relative path",
     [](const fs::path&, const fs::path&, std::string* program) {
       *program = "bin/upd";
       return true;
     },
     "is no full path"},
};

// Root runs what the value names: registering it and running it both refuse a program that
// anyone but root (or the registry's user) could have replaced, or a way to it through a
// folder others may write.
TEST(RunOnceProgram, RegisteredAndRunOnlyWhenNoOneElseCanChangeIt) {
  for (const ProgramCase& c : kProgramCases) {
    SCOPED_TRACE(c.name);
    for (const bool atRun : {false, true}) {
      SCOPED_TRACE(atRun ? "at run" : "at registration");
      TrustedScratch trusted;
      if (!trusted.Usable()) GTEST_SKIP() << "the build tree lies in a folder others may write";
      Scratch scratch;
      const fs::path dir = scratch.dir();
      const fs::path state = dir / "state";
      const fs::path autostart = dir / "config" / "autostart";
      const fs::path marker = dir / "ran";
      fs::create_directories(dir / "home");
      ASSERT_TRUE(InstallProgram(trusted.dir() / "bin", marker));
      ASSERT_TRUE(InstallProgram(dir, marker));  // dir/upd, in the temporary folder
      std::string program;
      if (!c.prepare(trusted.dir(), dir, &program)) {
        std::printf("skipped: %s\n", c.name);
        continue;
      }
      const std::string value = "\"" + program + "\" /CVCHECK 0 KM0M";
      const bool accepted = c.refusal[0] == '\0';
      if (!atRun) {
        RunOnceAutostart place{autostart.string(), ZEPHYR_RUNONCE_TOOL, state.string()};
        HostRegistry registry(state.string(), state.string(), place);
        Handle key = kNullHandle;
        ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, kRunOnce, &key));
        EXPECT_EQ(registry.SetString(key, "CVFWUpdate", value), accepted);
        if (!accepted) {
          EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
          EXPECT_TRUE(RunOnceNames(state).empty()) << "stored although refused";
          EXPECT_FALSE(fs::exists(autostart / platform::host::kRunOnceEntryName));
        }
        continue;
      }
      // A value already in the registry (written before the program was changed): the runner
      // refuses it when it would run it.
      {
        HostRegistry registry(state.string(), state.string());
        Handle key = kNullHandle;
        ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, kRunOnce, &key));
        ASSERT_TRUE(registry.SetString(key, "CVFWUpdate", value));
      }
      const Result run = RunProcess(dir, {ZEPHYR_RUNONCE_TOOL, "--registry-dir", state.string()},
                                    Session(dir), "");
      SCOPED_TRACE("errors:\n" + run.err);
      EXPECT_EQ(run.exitCode, accepted ? 0 : 1);
      EXPECT_EQ(fs::exists(marker), accepted);
      if (accepted) {
        EXPECT_EQ(ReadText(marker), "/CVCHECK 0 KM0M\n");
      } else {
        EXPECT_NE(run.err.find("refusing to run CVFWUpdate: "), std::string::npos);
        EXPECT_NE(run.err.find(c.refusal), std::string::npos);
      }
      // Taken away either way: a refused value would be refused at every start.
      EXPECT_TRUE(RunOnceNames(state).empty());
    }
  }
}

// The runner beside the program is named in the entry only when no one else can change it.
TEST(RunOnceEntry, RunnerBesideTheProgramOnlyWhenNoOneElseCanChangeIt) {
  if (fs::exists(platform::host::InstalledRunOnceRunner()))
    GTEST_SKIP() << "an installed runner is chosen first";
  struct Case {
    const char* name;
    std::function<bool(const fs::path& folder)> prepare;
    bool trustedFolder;  // in the build tree, else in the temporary folder
    bool chosen;
  };
  const Case cases[] = {
      {"executable only root may change", [](const fs::path&) { return true; }, true, true},
      {"executable others may write",
       [](const fs::path& f) { return ::chmod((f / "zephyr-runonce").c_str(), 0777) == 0; }, true,
       false},
      {"folder others may write", [](const fs::path& f) { return ::chmod(f.c_str(), 0777) == 0; },
       true, false},
      {"in a folder anyone may write",
       [](const fs::path& f) { return ::chmod(f.parent_path().c_str(), 0777) == 0; }, false, false},
      {"in a sticky folder anyone may write, the user's own",
       [](const fs::path& f) { return ::chmod(f.parent_path().c_str(), 01777) == 0; }, false, true},
      {"link to a runner in a folder anyone may write",
       [](const fs::path& f) {
         const fs::path open = fs::temp_directory_path() / "zephyr-runonce-open";
         fs::create_directories(open);
         fs::remove(f / "zephyr-runonce");
         fs::create_symlink(open / "planted", f / "zephyr-runonce");
         e2e::WriteText(open / "planted", "#!/bin/sh\n");
         return ::chmod((open / "planted").c_str(), 0755) == 0 && ::chmod(open.c_str(), 0777) == 0;
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedScratch trusted;
    if (!trusted.Usable()) GTEST_SKIP() << "the build tree lies in a folder others may write";
    Scratch scratch;
    const fs::path folder = (c.trustedFolder ? trusted.dir() : scratch.dir()) / "program";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    fs::copy_file(ZEPHYR_RUNONCE_TOOL, folder / "zephyr-runonce");
    ::chmod((folder / "zephyr-runonce").c_str(), 0755);
    ASSERT_TRUE(c.prepare(folder));
    const RunOnceAutostart place =
        platform::host::RunOnceAutostartFor(scratch.dir().string(), folder.string());
    EXPECT_EQ(place.runner, c.chosen ? (folder / "zephyr-runonce").string() : "");
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / "zephyr-runonce-open", ignored);
  }
}

TEST(RunOnceRunner, TrustsOnlyARegistryOfRootOrItsUser) {
  Scratch scratch;
  const fs::path registry = scratch.dir() / "registry";
  fs::create_directories(registry);
  ::chmod(registry.c_str(), 0700);
  e2e::WriteText(registry / "HKEY_LOCAL_MACHINE.reg", "# zephyr registry\n");
  ::chmod((registry / "HKEY_LOCAL_MACHINE.reg").c_str(), 0600);
  fs::create_directory_symlink(registry, scratch.dir() / "link");
  struct Case {
    const char* name;
    std::function<bool()> prepare;
    std::string dir;
    uid_t owner;
    const char* refusal;  // empty: trusted
  };
  const uid_t me = ::geteuid();
  const Case cases[] = {
      {"own registry", [] { return true; }, registry.string(), me, ""},
      {"the folder as a link", [] { return true; }, (scratch.dir() / "link").string(), me,
       "is a symbolic link"},
      {"another user's registry for root",
       [&] { return me == 0 && ::chown(registry.c_str(), 65534, 65534) == 0; }, registry.string(),
       0, "belongs to another user"},
      {"the same registry for its user", [&] { return me == 0; }, registry.string(), 65534, ""},
      {"hive of another user for root",
       [&] {
         return me == 0 && ::chown(registry.c_str(), 0, 0) == 0 &&
                ::chown((registry / "HKEY_LOCAL_MACHINE.reg").c_str(), 65534, 65534) == 0;
       },
       registry.string(), 0, "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.prepare()) {
      std::printf("skipped: %s\n", c.name);
      continue;
    }
    std::string why;
    EXPECT_EQ(runonce::TrustedHive(c.dir, c.owner, &why), c.refusal[0] == '\0') << why;
    if (c.refusal[0] != '\0') {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

}  // namespace
