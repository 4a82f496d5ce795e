// The command line: what each one runs, and every wrong one refused with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

// Runs a table of command lines through ParseCommandLine and compares each result with what its
// row expects. A row either runs, and then its mode and two flags are compared, or is refused, and
// then only the refusal text is searched. The drive selection, which the rows have no fields for,
// is checked by two separate calls after the loop.
struct LineCase {
  std::vector<std::string> args;  // after the program
  // Compared only when error is null; the refused rows carry kWindow and false flags as mere
  // fillers.
  RunMode mode;
  bool json;
  bool restart;
  // Matched as a substring, so a row may quote just the telling part, such as "go with --update".
  const char* error;  // part of the refusal; null for a command line that runs
};

// Order matters for /CVCHECK but not for the options. As first argument it takes exactly two more,
// and even "--list" then passes as the revision; after "--list" it is an unexpected argument.
// "--json --list" and "--list --json" give the same result.
const LineCase kLines[] = {
    {{}, RunMode::kWindow, false, false, nullptr},
    {{"/CVCHECK", "0", "KM0M"}, RunMode::kWindow, false, false, nullptr},
    {{"/CVCHECK", "1", "--list"}, RunMode::kWindow, false, false, nullptr},
    {{"--help"}, RunMode::kHelp, false, false, nullptr},
    {{"--list"}, RunMode::kList, false, false, nullptr},
    {{"--list", "--json"}, RunMode::kList, true, false, nullptr},
    {{"--json", "--list"}, RunMode::kList, true, false, nullptr},
    {{"--update", "--yes"}, RunMode::kUpdate, false, false, nullptr},
    {{"--yes", "--restart", "--update"}, RunMode::kUpdate, false, true, nullptr},
    {{"/CVCHECK"}, RunMode::kWindow, false, false, "/CVCHECK takes a drive index and a revision"},
    {{"/CVCHECK", "0"}, RunMode::kWindow, false, false, "/CVCHECK takes"},
    {{"/CVCHECK", "0", "KM0M", "x"}, RunMode::kWindow, false, false, "/CVCHECK takes"},
    {{"/cvcheck", "0", "KM0M"}, RunMode::kWindow, false, false, "unexpected argument /cvcheck"},
    {{"--list", "/CVCHECK"}, RunMode::kWindow, false, false, "unexpected argument /CVCHECK"},
    {{"--verbose"}, RunMode::kWindow, false, false, "unknown option --verbose"},
    {{"-l"}, RunMode::kWindow, false, false, "unknown option -l"},
    {{"--list=json"}, RunMode::kWindow, false, false, "unknown option --list=json"},
    {{""}, RunMode::kWindow, false, false, "unexpected argument"},
    {{"--update"}, RunMode::kWindow, false, false, "--update runs without asking only with --yes"},
    {{"--update", "--restart"}, RunMode::kWindow, false, false, "only with --yes"},
    {{"--yes"},
     RunMode::kWindow,
     false,
     false,
     "--yes, --restart, --all and --device go with --update"},
    {{"--restart"}, RunMode::kWindow, false, false, "go with --update"},
    {{"--json"}, RunMode::kWindow, false, false, "--json goes with --list, --update or --version"},
    {{"--json", "--update", "--yes"}, RunMode::kUpdate, true, false, nullptr},
    {{"--version"}, RunMode::kVersion, false, false, nullptr},
    {{"--json", "--version"}, RunMode::kVersion, true, false, nullptr},
    {{"--update", "--yes", "--all"}, RunMode::kUpdate, false, false, nullptr},
    {{"--update", "--yes", "--device", "sr1"}, RunMode::kUpdate, false, false, nullptr},
    {{"--update", "--yes", "--device"}, RunMode::kWindow, false, false, "--device takes a drive"},
    {{"--update", "--yes", "--device", "--all"},
     RunMode::kWindow,
     false,
     false,
     "--device takes a drive"},
    {{"--update", "--yes", "--all", "--device", "D:"},
     RunMode::kWindow,
     false,
     false,
     "--all and --device exclude each other"},
    {{"--list", "--all"}, RunMode::kWindow, false, false, "go with --update"},
    {{"--version", "--list"}, RunMode::kWindow, false, false, "--version takes only --json"},
    {{"--all"}, RunMode::kWindow, false, false, "go with --update"},
    {{"--list", "--yes"}, RunMode::kWindow, false, false, "go with --update"},
    {{"--list", "--update", "--yes"}, RunMode::kWindow, false, false, "exclude each other"},
    {{"--list", "--list"}, RunMode::kWindow, false, false, "--list is given twice"},
    {{"--help", "--list"}, RunMode::kWindow, false, false, "--help takes no other option"},
};

TEST(CommandLine, RunsWhatItNamesAndRefusesEverythingElse) {
  for (const LineCase& c : kLines) {
    // Element 0 stands for the program, as in argv, so the row's own arguments begin at index 1.
    std::vector<std::string> args = {"zephyr-test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    // The brackets make an empty argument visible: the row {""} is traced as " []", the row
    // without arguments as nothing.
    for (const std::string& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    const CommandLine command = ParseCommandLine(args);
    if (c.error != nullptr) {
      EXPECT_NE(command.error.find(c.error), std::string::npos) << command.error;
      // A refused line has no mode or flags worth comparing, so the checks below are left to the
      // lines that run.
      continue;
    }
    EXPECT_EQ(command.error, "");
    EXPECT_EQ(command.mode, c.mode);
    EXPECT_EQ(command.json, c.json);
    EXPECT_EQ(command.restart, c.restart);
  }
  // The drives a run takes.
  const CommandLine all = ParseCommandLine({"zephyr-test", "--update", "--yes", "--all"});
  EXPECT_TRUE(all.all);
  EXPECT_EQ(all.device, "");
  // --device comes before --update here, so its value must be kept whatever the order of the
  // options.
  const CommandLine one =
      ParseCommandLine({"zephyr-test", "--device", "/dev/sr1", "--update", "--yes"});
  EXPECT_FALSE(one.all);
  EXPECT_EQ(one.device, "/dev/sr1");
}

}  // namespace
