// zephyr-runonce, the run-once runner on Linux: started by the autostart entry at the next
// session start, it runs each value of the local machine's RunOnce key once. Through pkexec it
// gets the rights a program of the machine's registry needs; docs/linux-machine.md describes
// the whole path.
#pragma once

#include <sys/types.h>

#include <string>

namespace runonce {

// What the runner decides by.
struct RunnerFacts {
  bool elevated = false;      // started through pkexec: PKEXEC_UID set, effective user root
  bool hasArguments = false;  // anything on its command line
  bool machineHive = false;   // the registry is the machine's (/var/lib/zephyr)
  bool holdsRights = false;   // CAP_SYS_RAWIO, the right the program's start-up checks
};

enum class RunnerStep {
  kRun,      // run the values here, with these rights
  kElevate,  // hand over to pkexec, which starts the installed runner as root
  kRefuse,   // an elevated runner takes nothing from its caller's command line
};

RunnerStep Decide(const RunnerFacts& facts);

// The command line: [--registry-dir DIR] [--pkexec PROGRAM]. False with a message for anything
// else.
struct RunnerOptions {
  std::string registryDir;  // empty: $ZEPHYR_REGISTRY_DIR, else the program's default
  std::string pkexec = "/usr/bin/pkexec";
};
bool ParseRunnerArguments(int argc, char** argv, RunnerOptions* options, std::string* error);

// Whether the registry in `registryDir` may be run from: the folder and its local machine hive
// (when there is one) are no symbolic links, belong to root or to `owner`, and no one else may
// write them. False with the reason.
bool TrustedHive(const std::string& registryDir, uid_t owner, std::string* why);

// Runs the local machine's RunOnce values of the registry in `registryDir`: the autostart entry
// in `autostartDir` is removed first, then each value is deleted and its command line, split by
// the Windows rules, is started directly (no shell) and waited for. A program runs only when it
// and every folder above it belong to root or `owner` and no one else may write them
// (platform::host::TrustedProgram); its real path is what runs. The programs get
// ZEPHYR_REGISTRY_DIR=registryDir unless it is the machine's registry. Returns the number of
// values that could not be run, were refused or ended with a status other than 0.
int RunValues(const std::string& registryDir, const std::string& autostartDir, uid_t owner);

}  // namespace runonce
