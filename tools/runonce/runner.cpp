#include "tools/runonce/runner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/autostart.h"
#include "platform/host/file_trust.h"
#include "platform/host/host_services.h"
#include "tools/runonce/command_line.h"

namespace runonce {
namespace {

void Log(const std::string& text) {
  std::fprintf(stderr, "zephyr-runonce: %s\n", text.c_str());
}

// Starts `args` directly and waits for it; its exit status, or -1.
int Run(const std::vector<std::string>& args, const std::string& registryDir) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (registryDir == platform::host::kMachineRegistryDir) {
      ::unsetenv("ZEPHYR_REGISTRY_DIR");
    } else {
      ::setenv("ZEPHYR_REGISTRY_DIR", registryDir.c_str(), 1);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "zephyr-runonce: cannot start %s: %s\n", args[0].c_str(),
                 std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunnerStep Decide(const RunnerFacts& facts) {
  if (facts.elevated) return facts.hasArguments ? RunnerStep::kRefuse : RunnerStep::kRun;
  if (facts.machineHive && !facts.holdsRights) return RunnerStep::kElevate;
  return RunnerStep::kRun;
}

bool ParseRunnerArguments(int argc, char** argv, RunnerOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--registry-dir" || arg == "--pkexec") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value.empty() || value[0] != '/') {
        *error = arg + " needs an absolute path";
        return false;
      }
      (arg == "--registry-dir" ? options->registryDir : options->pkexec) = value;
    } else {
      *error = "unknown argument " + arg;
      return false;
    }
  }
  return true;
}

bool TrustedHive(const std::string& registryDir, uid_t owner, std::string* why) {
  using platform::host::TrustedEntry;
  if (!TrustedEntry(registryDir, owner, true, why)) return false;
  const std::string hive = registryDir + "/HKEY_LOCAL_MACHINE.reg";
  struct stat info {};
  if (::lstat(hive.c_str(), &info) != 0 && errno == ENOENT) return true;
  return TrustedEntry(hive, owner, false, why);
}

int RunValues(const std::string& registryDir, const std::string& autostartDir, uid_t owner) {
  // The runner only reads and deletes: it installs no entry of its own.
  platform::host::HostRegistry registry(registryDir, registryDir);
  platform::Handle key = platform::kNullHandle;
  std::vector<std::string> names;
  if (registry.OpenKey(platform::Hive::kLocalMachine, platform::host::kRunOnceKeyPath, &key))
    registry.ValueNames(key, &names);
  // The entry goes first: nothing of this start runs again at the next one.
  if (!platform::host::RemoveRunOnceEntry(autostartDir))
    Log("cannot remove the autostart entry in " + autostartDir + ": " + std::strerror(errno));
  int failures = 0;
  for (const std::string& name : names) {
    std::string data;
    if (!registry.GetString(key, name, &data)) continue;
    // Deleted before it runs; a value that cannot be deleted does not run, or it would run
    // at every start.
    if (!registry.DeleteValue(key, name)) {
      Log("cannot delete the value " + name + "; not running it");
      ++failures;
      continue;
    }
    std::vector<std::string> args = SplitCommandLine(data);
    if (args.empty() || args[0].empty()) {
      Log("the value " + name + " names no program");
      ++failures;
      continue;
    }
    // Only a program that no one but root (or `owner`) can change, by its real path: what
    // was checked is what runs.
    std::string why;
    if (!platform::host::TrustedProgram(args[0], owner, &args[0], &why)) {
      Log("refusing to run " + name + ": " + why);
      ++failures;
      continue;
    }
    Log("running " + name + ": " + data);
    const int status = Run(args, registryDir);
    if (status != 0) {
      Log(name + " ended with status " + std::to_string(status));
      ++failures;
    }
  }
  if (key != platform::kNullHandle) registry.CloseKey(key);
  return failures;
}

}  // namespace runonce
