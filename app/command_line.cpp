// The command line: parsing, the usage text and the recorded outcome of a run.
#include "app/command_line.h"

#include <set>

#include "ui/application.h"

namespace {

// One copy serves the whole process. It starts default-constructed in window mode, so ListingOnly,
// UnattendedUpdate and RestartAllowed answer as for a plain start until SetProgramCommandLine
// stores a parsed line.
CommandLine processCommand;

// A refusal starts from a fresh CommandLine, so it carries the reason and the default window mode.
// Callers have to test error before they look at mode.
CommandLine Refused(const std::string& why) {
  CommandLine command;
  command.error = why;
  return command;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine command;
  if (args.size() <= 1) return command;
  // The wizard's check after the restart: its three arguments go to the wizard as they are.
  if (args[1] == "/CVCHECK") {
    // Four entries are the program, the switch and its two arguments. The mode stays kWindow.
    if (args.size() == 4) return command;
    return Refused("/CVCHECK takes a drive index and a revision");
  }
  // The set catches duplicates on insertion and then answers the combination checks below, so the
  // order of the options does not matter.
  std::set<std::string> seen;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    static const std::set<std::string> kKnown = {"--help",   "--list", "--json",
                                                 "--update", "--yes",  "--restart"};
    if (kKnown.count(option) == 0) {
      // rfind at position 0 is a starts-with test: "--foo" is an unknown option, while "foo", or
      // /CVCHECK after the first place, is an unexpected argument.
      return Refused(option.rfind("-", 0) == 0 ? "unknown option " + option
                                               : "unexpected argument " + option);
    }
    if (!seen.insert(option).second) return Refused(option + " is given twice");
  }
  const auto has = [&](const char* option) { return seen.count(option) != 0; };
  if (has("--help")) {
    if (seen.size() != 1) return Refused("--help takes no other option");
    command.mode = RunMode::kHelp;
    return command;
  }
  if (has("--list") && has("--update")) return Refused("--list and --update exclude each other");
  if (has("--list")) {
    if (has("--yes") || has("--restart")) return Refused("--yes and --restart go with --update");
    command.mode = RunMode::kList;
    command.json = has("--json");
    return command;
  }
  if (has("--json")) return Refused("--json goes with --list");
  // At this point --help, --list and --json are ruled out and seen is not empty, so without
  // --update it can hold only --yes or --restart.
  if (!has("--update")) return Refused("--yes and --restart go with --update");
  if (!has("--yes")) return Refused("--update runs without asking only with --yes");
  command.mode = RunMode::kUpdate;
  command.restart = has("--restart");
  return command;
}

std::string UsageText(const std::string& program) {
  return "usage: " + program +
         " [--list [--json] | --update --yes [--restart] | --help]\n"
         "  (no option)               the updater's window (the terminal without a display)\n"
         "  --list                    the optical drives: qualifies or not, from -> to revision\n"
         "  --list --json             the same as one JSON document\n"
         "  --update --yes            update the qualifying drives without asking\n"
         "  --update --yes --restart  the same, then restart as the package's restart question "
         "offers\n"
         "exit status: 0 updated, 1 failed, 2 nothing done, 3 stopped at start-up, 64 wrong "
         "command line\n";
}

const CommandLine& ProgramCommandLine() {
  return processCommand;
}

void SetProgramCommandLine(const CommandLine& command) {
  processCommand = command;
}

void RecordRunOutcome(int status) {
  int& exitCode = ui::App().ExitCode;
  if (exitCode == kExitFailed) return;
  // Other statuses leave the code alone: kExitNothingDone after a recorded 0 keeps the 0.
  if (status == kExitFailed || status == kExitUpdated) exitCode = status;
}
