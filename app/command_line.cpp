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
    if (args.size() == 4) return command;
    return Refused("/CVCHECK takes a drive index and a revision");
  }
  std::set<std::string> seen;
  std::string device;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    static const std::set<std::string> kKnown = {"--help",    "--version", "--list",
                                                 "--json",    "--update",  "--yes",
                                                 "--restart", "--all",     "--device"};
    if (kKnown.count(option) == 0) {
      return Refused(option.rfind("-", 0) == 0 ? "unknown option " + option
                                               : "unexpected argument " + option);
    }
    if (!seen.insert(option).second) return Refused(option + " is given twice");
    if (option == "--device") {
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0)
        return Refused("--device takes a drive: its kernel name (sr1) or its letter (D:)");
      device = args[++i];
    }
  }
  const auto has = [&](const char* option) { return seen.count(option) != 0; };
  if (has("--help")) {
    if (seen.size() != 1) return Refused("--help takes no other option");
    command.mode = RunMode::kHelp;
    return command;
  }
  if (has("--version")) {
    if (seen.size() != (has("--json") ? 2u : 1u)) return Refused("--version takes only --json");
    command.mode = RunMode::kVersion;
    command.json = has("--json");
    return command;
  }
  if (has("--list") && has("--update")) return Refused("--list and --update exclude each other");
  if (has("--list")) {
    if (has("--yes") || has("--restart") || has("--all") || has("--device"))
      return Refused("--yes, --restart, --all and --device go with --update");
    command.mode = RunMode::kList;
    command.json = has("--json");
    return command;
  }
  if (!has("--update")) {
    if (has("--json")) return Refused("--json goes with --list, --update or --version");
    return Refused("--yes, --restart, --all and --device go with --update");
  }
  if (!has("--yes")) return Refused("--update runs without asking only with --yes");
  if (has("--all") && has("--device")) return Refused("--all and --device exclude each other");
  command.mode = RunMode::kUpdate;
  command.restart = has("--restart");
  command.json = has("--json");
  command.all = has("--all");
  command.device = device;
  return command;
}

std::string UsageText(const std::string& program) {
  return "usage: " + program +
         " [--list [--json] | --update --yes [--restart] [--all | --device NAME] [--json] |\n"
         "        --version [--json] | --help]\n"
         "  (no option)               the updater's window (the terminal without a display)\n"
         "  --list                    the optical drives: qualifies or not, from -> to revision\n"
         "  --list --json             the same as one JSON document\n"
         "  --update --yes            update the drive the window would select (every qualifying\n"
         "                            drive with the package's AUTOMODE) without asking\n"
         "  --update --yes --all      update every qualifying drive\n"
         "  --update --yes --device NAME  update that drive only: kernel name (sr1) or letter "
         "(D:)\n"
         "  --update --yes --json     the outcome of each drive as one JSON document\n"
         "  --update --yes --restart  the same, then restart as the package's restart question "
         "offers\n"
         "  --version [--json]        the engine's version, the package's model and firmware\n"
         "exit status: 0 updated, 1 failed, 2 nothing done, 3 stopped at start-up, 64 wrong "
         "command line,\n"
         "  74 standard output not written, 128+n ended by signal n after the flash\n";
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
