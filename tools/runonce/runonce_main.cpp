// zephyr-runonce [--registry-dir DIR] [--pkexec PROGRAM]: runs the local machine's RunOnce
// values once, at the start of the desktop session (tools/runonce/runner.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/autostart.h"
#include "platform/host/host_services.h"
#include "platform/host/rerun.h"
#include "platform/version.h"
#include "tools/runonce/runner.h"

namespace {

void Say(const std::string& text) {
  std::fprintf(stderr, "zephyr-runonce: %s\n", text.c_str());
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zephyr-runonce %s\n", platform::EngineVersion());
    return 0;
  }
  runonce::RunnerOptions options;
  std::string error;
  if (!runonce::ParseRunnerArguments(argc, argv, &options, &error)) {
    Say(error);
    std::fputs("usage: zephyr-runonce [--registry-dir DIR] [--pkexec PROGRAM]\n", stderr);
    return 2;
  }
  const char* pkexecUid = std::getenv("PKEXEC_UID");
  runonce::RunnerFacts facts;
  facts.elevated = pkexecUid != nullptr && ::geteuid() == 0;
  facts.hasArguments = argc > 1;
  std::string registryDir = platform::host::kMachineRegistryDir;
  if (!facts.elevated) {
    const char* fromEnvironment = std::getenv("ZEPHYR_REGISTRY_DIR");
    if (!options.registryDir.empty()) {
      registryDir = options.registryDir;
    } else if (fromEnvironment != nullptr && fromEnvironment[0] == '/') {
      registryDir = fromEnvironment;
    } else {
      registryDir = platform::host::MachineStateDirectory();
    }
  }
  facts.machineHive = registryDir == platform::host::kMachineRegistryDir;
  facts.holdsRights = platform::host::HoldsRawIo();

  switch (runonce::Decide(facts)) {
    case runonce::RunnerStep::kRefuse:
      Say("started through pkexec, it takes no arguments");
      return 2;
    case runonce::RunnerStep::kElevate: {
      // The installed runner, as the system's policy names it; pkexec keeps the display.
      const std::string runner = platform::host::InstalledRunOnceRunner();
      char* const args[] = {const_cast<char*>(options.pkexec.c_str()),
                            const_cast<char*>(runner.c_str()), nullptr};
      ::execv(args[0], args);
      Say("cannot start " + options.pkexec + ": " + std::strerror(errno));
      return 1;
    }
    case runonce::RunnerStep::kRun:
      break;
  }
  if (facts.elevated) {
    // As root for the session's user: the display cookie only from a file of that user's own,
    // which the programs run next read through the descriptor checked.
    uid_t caller = 0;
    if (!platform::host::PkexecCallingUser(&caller)) {
      Say("PKEXEC_UID is not a user id");
      return 2;
    }
    std::vector<std::string> cookie;
    if (const char* value = std::getenv("XAUTHORITY"))
      cookie.push_back(std::string("XAUTHORITY=") + value);
    platform::host::CheckXauthority(&cookie, caller, &error);
    if (!error.empty()) Say("XAUTHORITY is not passed on: " + error);
    if (cookie.empty()) {
      ::unsetenv("XAUTHORITY");
    } else {
      ::setenv("XAUTHORITY", cookie.front().substr(std::strlen("XAUTHORITY=")).c_str(), 1);
    }
  }

  const std::string autostartDir = facts.machineHive ? platform::host::kSystemAutostartDir
                                                     : platform::host::UserAutostartDirectory();
  if (!Exists(registryDir)) {
    // No registry, nothing to run: only the entry goes.
    platform::host::RemoveRunOnceEntry(autostartDir);
    return 0;
  }
  // An elevated runner trusts only root's registry and programs; otherwise root's or the
  // user's own.
  const uid_t owner = facts.elevated ? 0 : ::geteuid();
  if (!runonce::TrustedHive(registryDir, owner, &error)) {
    Say("refusing to run from " + registryDir + ": " + error);
    return 1;
  }
  return runonce::RunValues(registryDir, autostartDir, owner) == 0 ? 0 : 1;
}
