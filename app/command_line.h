// The program's command line: none for a person at the window, the wizard's check after the
// restart, and the options of scripted and fleet use (a listing, an unattended update). Every
// argument is either understood or refused: a wrong command line never runs the program.
//
//   const CommandLine command = ParseCommandLine({"zephyr", "--list", "--json"});
//   if (!command.error.empty()) { /* usage, exit status kExitUsage */ }
#pragma once

#include <string>
#include <vector>

// The process's exit statuses (zephyr(1), EXIT STATUS).
inline constexpr int kExitUpdated = 0;        // every drive the run took was updated
inline constexpr int kExitFailed = 1;         // the failure report was shown
inline constexpr int kExitNothingDone = 2;    // no drive taken: none matched, declined, closed
inline constexpr int kExitStopped = 3;        // stopped at start-up: rights, package, drive access
inline constexpr int kExitUsage = 64;         // a wrong command line
inline constexpr int kExitOutputFailed = 74;  // standard output could not be written in full

enum class RunMode {
  kWindow,   // the program as a person uses it (also the wizard's "/CVCHECK INDEX REVISION")
  kHelp,     // --help: the usage on standard output
  kList,     // --list [--json]: the drives and what the package would do with them
  kUpdate,   // --update --yes [--restart] [--all | --device NAME] [--json]: the update without
             // asking
  kVersion,  // --version [--json]: the engine's version and the package's model and firmware
};

struct CommandLine {
  RunMode mode = RunMode::kWindow;
  bool json = false;     // --list --json, --update --yes --json, --version --json
  bool restart = false;  // --update --yes --restart: the restart question answered "restart"
  bool all = false;      // --update --yes --all: every qualifying drive
  std::string device;    // --update --yes --device NAME: that drive only ("sr1", "D:")
  std::string error;     // why the command line is wrong; empty when it is right
};

// Parses `args` (args[0] is the program). The wizard's check is exactly "/CVCHECK" followed by
// two arguments, as its run-once entry writes it.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text, for `program` (the name it was started by).
std::string UsageText(const std::string& program);

// The command line of this process (set once by the entry; the window program by default).
const CommandLine& ProgramCommandLine();
void SetProgramCommandLine(const CommandLine& command);

// The modes as the program's units ask for them.
inline bool ListingOnly() {
  return ProgramCommandLine().mode == RunMode::kList;
}
inline bool UnattendedUpdate() {
  return ProgramCommandLine().mode == RunMode::kUpdate;
}
inline bool VersionOnly() {
  return ProgramCommandLine().mode == RunMode::kVersion;
}
// True unless an unattended update was started without --restart.
inline bool RestartAllowed() {
  return !UnattendedUpdate() || ProgramCommandLine().restart;
}

// Records the outcome of an update run in the application's exit status. A failure is never
// masked by a later outcome, and an updated drive not by a later run that took none.
void RecordRunOutcome(int status);
