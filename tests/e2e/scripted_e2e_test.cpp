// Scripted and fleet use of the built program: the exit status that tells each outcome, the
// listing of the drives (text and JSON) and the unattended update, on machine files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/machine_config.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

// Both sentences are searched for word for word in the program's output, the blank before the
// exclamation mark included.
const char* const kFailure = "Unable to flash firmware. Please contact with your vendor !";
const char* const kSuccess = "Firmware has been updated successfully !";

// Another maker's drive, which no package of the model takes.
Json OtherDrive(const std::string& letter, int hostAdapter, int target) {
  // The product is padded to 16 characters, as a SCSI inquiry field is. The text listing shows
  // that padding (two blanks before 2.10), while the JSON listing is expected to give the product
  // without it.
  return {{"letter", letter},
          {"vendor", "NORVANTA"},
          {"product", "DVD-ROM NV-1652 "},
          {"revision", "2.10"},
          {"vendorCommands", false},
          {"address", {{"hostAdapter", hostAdapter}, {"target", target}}}};
}

// The drives as a vector: a braced list of one drive stays a list (as a Json it would be that
// drive itself).
Json Machine(const std::vector<Json>& drives, const Json& os = Json::object()) {
  // Only a non-empty `os` is written, so a row that says nothing about the system leaves the key
  // out of the machine file.
  Json machine = {{"name", "scripted"}, {"speed", 200}, {"drives", Json(drives)}};
  if (!os.empty()) machine["os"] = os;
  return machine;
}

Json RefusingWriteBuffer() {
  // The result is an object with the single key "faults", holding a list of one fault. It can be
  // handed to ModelDrive as extra settings or merged with update() into a drive that is already
  // built.
  return {{"faults",
           Json::array(
               {{{"kind", "sense"}, {"opcode", "0x3B"}, {"count", 0}, {"sense", "03/0C/00"}}})}};
}

// The drive of `letter` in a machine's final state.
const Json* DriveIn(const Json& state, const std::string& letter) {
  // The letter comes without a colon, "D" and not "D:". The state must have a "drives" list,
  // because a const Json may not be indexed by a key it lacks. The pointer leads into `state`, so
  // it is good only as long as that document lives.
  for (const Json& drive : state["drives"])
    if (drive["letter"] == letter) return &drive;
  return nullptr;
}

// ---- The exit status of every outcome ----

struct StatusRow {
  // Becomes the last part of the test's name through the generator at INSTANTIATE_TEST_SUITE_P, so
  // it must be unique in the table and made of letters and digits.
  const char* name;
  // An empty brace in a row makes this a null Json, meaning no setting beyond the defaults.
  Json settings;  // package settings on top of ModelDescription()'s
  Json machine;   // null: ZEPHYR_MACHINE names a file that does not exist
  // Arguments after the program's path. A first argument that begins with "--" makes the test
  // treat the row as scripted and adds the checks for that mode.
  std::vector<std::string> args;
  // Standard input for the whole run: one line for each answer a person would give to the forms,
  // in the order they appear.
  std::string input;
  // Across the rows: 0 for an update or check that succeeded, 1 for one that failed, 2 when no
  // drive was updated or none fits, 3 when the program cannot work here, 64 for a wrong command
  // line.
  int status;
  // An empty string here and in `err` means the stream is not compared, not that it has to be
  // empty.
  std::string out;  // part of standard output ("" for none)
  std::string err;  // part of standard error ("" for none)
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of StatusRow. Failures then show the row's name.
void PrintTo(const StatusRow& row, std::ostream* out) {
  *out << row.name;
}

// This and kUnattended are copied into kStatusRows while the program initializes its globals. That
// happens in order of definition within a source file, so both must stay above the table.
const Json kWizard = {{"VISUAL_STYLE", 2}, {"CLOSEAP", 0}};
// The test also compares a row's arguments with this list to tell an update run. A row with the
// same two options in another order would be taken for a run that must not flash.
const std::vector<std::string> kUnattended = {"--update", "--yes"};

// Values stand in the order of StatusRow's fields. The pairs matter: CheckVerified and
// CheckMismatch ask for the same revision KM0M and differ only in what the drive holds, KM0M
// giving 0 and KM01 giving 1. Rows that expect 64 have no machine file on purpose: if the program
// looked for the machine before it judged its command line, they would end with 3, as
// MachineThatCannotBeUsed does.
const StatusRow kStatusRows[] = {
    // A person at the terminal.
    {"Updated", {}, Machine({ModelDrive("D", 0, "KM01")}), {}, "Update\nOK\n", 0, kSuccess, ""},
    {"FailureFromAnInjectedFault",
     {},
     Machine({ModelDrive("D", 0, "KM01", RefusingWriteBuffer())}),
     {},
     "Update\nOK\n",
     1,
     kFailure,
     ""},
    {"NoMatchedDrive", {}, Machine({OtherDrive("E", 1, 1)}), {}, "\n", 2, "No matched drive", ""},
    {"UpToDateDeclined",
     {{"N2OMESSAGE", 1}},
     Machine({ModelDrive("D", 0, "KM0M")}),
     {},
     "Update\nNo\n",
     2,
     "already the most updated",
     ""},
    {"NoticeDeclined",
     {{"WARNING", 1}},
     Machine({ModelDrive("D", 0, "KM01")}),
     {},
     "No\n",
     2,
     "Do you wish to continue ?",
     ""},
    {"ClosedWithoutARun",
     {},
     Machine({ModelDrive("D", 0, "KM01")}),
     {},
     "Close\n",
     2,
     "> Close",
     ""},
    {"AccessDenied",
     {},
     Machine({ModelDrive("D", 0, "KM01")}, {{"administrator", false}}),
     {},
     "\n",
     3,
     "Access denied !",
     ""},
    {"PackageWithoutFirmware",
     {{"images", Json::array()}},
     Machine({ModelDrive("D", 0, "KM01")}),
     {},
     "\n",
     3,
     "No F/W in executable !",
     ""},
    {"MachineThatCannotBeUsed", {}, nullptr, {}, "", 3, "", "zephyr"},
    // The wizard's check after the restart.
    {"CheckVerified",
     kWizard,
     Machine({ModelDrive("D", 0, "KM0M")}),
     {"/CVCHECK", "0", "KM0M"},
     "Finished\n",
     0,
     "The firmware update was successful.",
     ""},
    {"CheckMismatch",
     kWizard,
     Machine({ModelDrive("D", 0, "KM01")}),
     {"/CVCHECK", "0", "KM0M"},
     "Finished\n",
     1,
     "not match the expected version(KM0M).",
     ""},
    {"CheckDriveNotFound",
     kWizard,
     Machine({ModelDrive("D", 0, "KM0M")}),
     {"/CVCHECK", "5", "KM0M"},
     "Finished\n",
     2,
     "Firmware update failed.",
     ""},
    // Wrong command lines: nothing runs, not even the machine's start.
    {"UnknownOption", {}, nullptr, {"--frobnicate"}, "", 64, "", "unknown option --frobnicate"},
    {"StrayArgument", {}, nullptr, {"D:"}, "", 64, "", "unexpected argument D:"},
    {"UpdateWithoutYes", {}, nullptr, {"--update"}, "", 64, "", "only with --yes"},
    {"JsonWithoutList", {}, nullptr, {"--json", "--yes"}, "", 64, "", "usage:"},
    {"ListAndUpdate", {}, nullptr, {"--list", "--update", "--yes"}, "", 64, "", "exclude"},
    {"OptionTwice", {}, nullptr, {"--list", "--list"}, "", 64, "", "given twice"},
    {"CheckWithoutRevision", {}, nullptr, {"/CVCHECK", "0"}, "", 64, "", "/CVCHECK takes"},
    // Unattended: the report on standard output, no form printed.
    {"UnattendedFailure",
     {},
     Machine({ModelDrive("D", 0, "KM01", RefusingWriteBuffer())}),
     kUnattended,
     "",
     1,
     kFailure,
     "D: KM01 -> KM0M"},
    {"UnattendedUpToDate",
     {},
     Machine({ModelDrive("D", 0, "KM0M")}),
     kUnattended,
     "",
     2,
     "No drive was updated",
     "D: has KM0M, the package installs KM0M: not taken"},
    {"UnattendedNoMatchedDrive",
     {},
     Machine({OtherDrive("E", 1, 1)}),
     kUnattended,
     "",
     2,
     "No matched drive",
     ""},
    {"UnattendedNoticeAnswered",
     {{"WARNING", 2}},
     Machine({ModelDrive("D", 0, "KM01")}),
     kUnattended,
     "",
     0,
     kSuccess,
     "> Yes"},
    {"UnattendedAccessDenied",
     {},
     Machine({ModelDrive("D", 0, "KM01")}, {{"administrator", false}}),
     kUnattended,
     "",
     3,
     "Access denied !",
     ""},
    {"UnattendedPackageWithoutFirmware",
     {{"images", Json::array()}},
     Machine({ModelDrive("D", 0, "KM01")}),
     kUnattended,
     "",
     3,
     "No F/W in executable !",
     ""},
    // A disc nobody takes out: asked three times, then the program ends without a flash.
    {"UnattendedDiscNobodyTakesOut",
     {{"CHKDISC", 1}},
     Machine({ModelDrive("D", 0, "KM01", {{"disc", true}})}),
     kUnattended,
     "",
     2,
     "",
     "the program keeps asking"},
    // The listing of a machine without a qualifying drive, and of one that cannot be used.
    {"ListNoneQualifies",
     {},
     Machine({OtherDrive("E", 1, 1)}),
     {"--list"},
     "",
     2,
     "does not qualify",
     ""},
    {"ListAccessDenied",
     {},
     Machine({ModelDrive("D", 0, "KM01")}, {{"administrator", false}}),
     {"--list", "--json"},
     "",
     3,
     "",
     "Access denied !"},
};

// Carries no state of its own. It only ties the row type to the test, and each run makes its own
// scratch directory, so rows cannot influence one another.
class ExitStatus : public ::testing::TestWithParam<StatusRow> {};

// Builds a package from the row's settings, runs it as a separate process on the row's machine
// file, then checks three things in turn: the exit status, the two output streams, and the state
// file the simulated machine leaves behind.
TEST_P(ExitStatus, TellsTheOutcome) {
  const StatusRow& row = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = WriteProgram(dir, ModelDescription(row.settings), 1048576);
  // Stops here when the package could not be built; the run below would otherwise fail for a
  // reason that has nothing to do with the row.
  ASSERT_FALSE(program.empty());
  const fs::path machine = dir / "machine.json";
  // For a null machine the file is not written, yet ZEPHYR_MACHINE still names it below. That is
  // how a row gets a machine that cannot be used.
  if (!row.machine.is_null()) WriteText(machine, row.machine.dump(2));
  const fs::path state = dir / "state.json";

  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  // rfind with position 0 can match only at the very start, so it is a prefix test: "--update"
  // passes, "/CVCHECK" and "D:" do not. The check for an empty list must come first, since args[0]
  // is read next.
  const bool scripted = !row.args.empty() && row.args[0].rfind("--", 0) == 0;
  // The scripted modes open no window: a display and a request for windows change nothing.
  std::map<std::string, std::string> env = {{"ZEPHYR_MACHINE", machine.string()},
                                            {"ZEPHYR_MACHINE_STATE", state.string()},
                                            {"ZEPHYR_UI", scripted ? "window" : "text"}};
  if (scripted) env["DISPLAY"] = ":97";
  const Result run = RunProcess(dir, argv, env, row.input);
  // Adds both streams to the message of any check that fails from here to the end of the test.
  SCOPED_TRACE("standard output:\n" + run.out + "\nstandard error:\n" + run.err);
  EXPECT_EQ(run.exitCode, row.status);
  if (!row.out.empty()) {
    EXPECT_NE(run.out.find(row.out), std::string::npos) << row.out;
  }
  if (!row.err.empty()) {
    EXPECT_NE(run.err.find(row.err), std::string::npos) << row.err;
  }
  // A wrong command line must be explained on standard error alone, so that a script reading
  // standard output gets nothing. The missing state file shows that no machine was started.
  if (row.status == 64) {
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(state)) << "a wrong command line started the machine";
  }
  // Proves that the window asked for in the environment was ignored: neither a printed form nor
  // the complaint about a missing window front-end may appear.
  if (scripted) {
    EXPECT_EQ(run.out.find("== "), std::string::npos) << "a form was printed";
    EXPECT_EQ(run.err.find("no window front-end"), std::string::npos) << "a window was tried";
  }
  // Only a success leaves a drive with the new firmware, and only when it was taken.
  if (fs::exists(state) && row.machine.contains("drives")) {
    const Json final = Json::parse(ReadText(state));
    // Null in rows whose only drive is E, which have nothing to check about a flash.
    const Json* drive = DriveIn(final, "D");
    // Listings and /CVCHECK runs are no updates, so for them even status 0 must leave the drive
    // unflashed.
    const bool update = row.args.empty() || row.args == kUnattended;
    // Only a drive that began at KM01 has something to gain from the package. The null test comes
    // first because the drive is dereferenced inside.
    if (drive != nullptr && row.machine["drives"][0]["revision"] == "KM01") {
      // The conditional covers the whole `&&` expression. The row Updated is an update with status
      // 0 and expects 1 commit; FailureFromAnInjectedFault has status 1 and expects 0, as does a
      // listing.
      EXPECT_EQ((*drive)["firmware"]["commits"], update && row.status == 0 ? 1 : 0)
          << "the firmware committed";
    }
    // No row passes --restart or accepts a restart in a form, so none may be requested, whatever
    // the outcome.
    EXPECT_TRUE(final["restartRequests"].empty());
  }
}

// ValuesIn copies the table during the initialization of this file, which is why the table is
// defined above. A single row can be chosen by name, as in
// Outcomes/ExitStatus.TellsTheOutcome/Updated.
INSTANTIATE_TEST_SUITE_P(Outcomes, ExitStatus, ::testing::ValuesIn(kStatusRows),
                         [](const ::testing::TestParamInfo<StatusRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- The listing ----

// `run` of the demo program on `machine` (sped up), with the arguments given.
Result RunDemo(const fs::path& dir, const Json& machine, const std::vector<std::string>& args,
               const fs::path& state) {
  // The machine file has the same name in each call and is overwritten. A second run in the same
  // directory is therefore fine, but it needs its own `state` path if the first state is still to
  // be read.
  WriteText(dir / "machine.json", machine.dump(2));
  std::vector<std::string> argv = {ZEPHYR_DEMO};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(dir, argv,
                    {{"ZEPHYR_MACHINE", (dir / "machine.json").string()},
                     {"ZEPHYR_MACHINE_STATE", state.string()}},
                    "");
}

// The tests below count on the order of its drives: first D, the model at KM01, then E, another
// maker's drive.
Json DemoMachine() {
  Json machine = Json::parse(sim::DemoMachineJson());
  machine["speed"] = 200;
  return machine;
}

// Commands that change a drive: none may reach it while the program only lists.
void ExpectNothingChanged(const Json& state) {
  // "commands" is looked up by opcode, written as in "0x3B". A key that is absent is taken to mean
  // that the drive never received that command.
  for (const Json& drive : state["drives"]) {
    SCOPED_TRACE(drive["letter"].dump());
    EXPECT_EQ(drive["firmware"]["commits"], 0);
    // 0xDF is left out: identifying a drive reads its flash identity with it.
    for (const char* opcode : {"0x3B", "0x1B", "0x5B", "0xF2"})
      EXPECT_FALSE(drive["commands"].contains(opcode)) << "command " << opcode;
  }
  EXPECT_TRUE(state["restartRequests"].empty());
}

// What the JSON listing must say of one drive.
struct ListedDrive {
  // Without a colon, unlike in `line`, where the letter is followed by one.
  std::string letter;
  // The host adapter number, which is also the first figure of `line`.
  int port;
  // Without the padding to fixed width that `line` keeps.
  std::string vendor, product, revision;
  // Also decides whether newRevision and image must be filled in or null.
  bool qualifies;
  // Can be true only together with `qualifies` in these tests: a drive at KM0M still fits the
  // package but has nothing to gain. A drive that does not fit is listed as false.
  bool upToDate;
  // The drive's line as in the text listing, but without the ending that tells whether it
  // qualifies.
  std::string line;
};

void ExpectListed(const Json& drive, const ListedDrive& want) {
  SCOPED_TRACE(drive.dump());
  EXPECT_EQ(drive["letter"], want.letter);
  EXPECT_EQ(drive["port"], want.port);
  EXPECT_EQ(drive["vendor"], want.vendor);
  EXPECT_EQ(drive["product"], want.product);
  EXPECT_EQ(drive["revision"], want.revision);
  EXPECT_EQ(drive["qualifies"], want.qualifies);
  // For a drive the package does not take, both keys must still be there and hold null, so a
  // script can read the same keys for each drive.
  if (want.qualifies) {
    EXPECT_EQ(drive["newRevision"], "KM0M");
    EXPECT_EQ(drive["image"], 1);
  } else {
    EXPECT_TRUE(drive["newRevision"].is_null());
    EXPECT_TRUE(drive["image"].is_null());
  }
  EXPECT_EQ(drive["upToDate"], want.upToDate);
  // A simulated machine has no kernel device.
  EXPECT_TRUE(drive["device"].is_null());
  EXPECT_TRUE(drive["hctl"].is_null());
  EXPECT_EQ(drive["line"], want.line);
}

TEST(Listing, DemoMachineAsTextAndAsJson) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  // Port, 0, target, 0, then letter, vendor, product and revision. The vendor is padded to 8
  // characters: VELMORA has 7 and gets a blank, while NORVANTA fills the field and runs straight
  // into the product in the line below.
  const std::string model = " 1-0-0-0 D:VELMORA DVDRW ZQX-7410BX KM01";
  const std::string other = " 1-0-1-0 E:NORVANTADVD-ROM NV-1652  2.10";

  const Result text = RunDemo(dir, DemoMachine(), {"--list"}, dir / "text-state.json");
  SCOPED_TRACE("text:\n" + text.out + "\nerrors:\n" + text.err);
  EXPECT_EQ(text.exitCode, 0);
  // Compares the whole output, so an extra heading, a changed order or a missing last line break
  // fails too.
  EXPECT_EQ(text.out, model + "  qualifies  KM01 -> KM0M\n" + other + "  does not qualify\n");
  ExpectNothingChanged(Json::parse(ReadText(dir / "text-state.json")));

  // The options are given in the other order than in SixteenDrives, so both orders are covered.
  const Result json = RunDemo(dir, DemoMachine(), {"--json", "--list"}, dir / "json-state.json");
  SCOPED_TRACE("json:\n" + json.out + "\nerrors:\n" + json.err);
  EXPECT_EQ(json.exitCode, 0);
  const Json document = Json::parse(json.out);
  EXPECT_FALSE(document["model"].get<std::string>().empty());
  // Ends the test on a wrong count, because the two elements are indexed right after and a const
  // list must not be read beyond its end.
  ASSERT_EQ(document["drives"].size(), 2u);
  ExpectListed(document["drives"][0],
               {"D", 1, "VELMORA", "DVDRW ZQX-7410BX", "KM01", true, false, model});
  ExpectListed(document["drives"][1],
               {"E", 1, "NORVANTA", "DVD-ROM NV-1652", "2.10", false, false, other});
  ExpectNothingChanged(Json::parse(ReadText(dir / "json-state.json")));
}

TEST(Listing, SixteenDrives) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  // Four kinds in turn: the model at the old revision, at the new one, beyond the rule's
  // range, and another maker's drive; two to a port.
  Json drives = Json::array();
  // Filled in the same loop as `drives` and `lines`, so element i of each describes the same
  // drive.
  std::vector<ListedDrive> wanted;
  std::string lines;
  for (int i = 0; i < 16; ++i) {
    // Sixteen drives from D reach the letter S, still within the alphabet.
    const std::string letter(1, static_cast<char>('D' + i));
    const int port = i / 2, target = i % 2;
    const std::string address =
        " " + std::to_string(port) + "-0-" + std::to_string(target) + "-0 " + letter + ":";
    const char* revisions[] = {"KM01", "KM0M", "KM0N"};
    // Every fourth drive is the other maker's. This branch must come first: i % 4 is 3 here, one
    // beyond the last entry of `revisions`.
    if (i % 4 == 3) {
      drives.push_back(OtherDrive(letter, port, target));
      wanted.push_back({letter, port, "NORVANTA", "DVD-ROM NV-1652", "2.10", false, false,
                        address + "NORVANTADVD-ROM NV-1652  2.10"});
    } else {
      // ModelDrive is given only the target, so the port is set afterwards; without that, drives
      // of different ports would share an address.
      Json drive = ModelDrive(letter, target, revisions[i % 4]);
      drive["address"]["hostAdapter"] = port;
      drives.push_back(drive);
      // Of the three revisions, KM01 qualifies, KM0M qualifies and is up to date, and KM0N does
      // neither.
      wanted.push_back({letter, port, "VELMORA", "DVDRW ZQX-7410BX", revisions[i % 4], i % 4 != 2,
                        i % 4 == 1, address + "VELMORA DVDRW ZQX-7410BX " + revisions[i % 4]});
    }
    // The reference is good only until the next push_back, which may move the elements.
    const ListedDrive& w = wanted.back();
    // The order of the tests matters: a drive that does not qualify gets the same ending whatever
    // its revision, and only then is an up-to-date drive told from one that needs the update.
    lines += w.line +
             (!w.qualifies ? "  does not qualify"
              : w.upToDate ? "  qualifies  KM0M -> KM0M  up to date"
                           : "  qualifies  KM01 -> KM0M") +
             "\n";
  }
  const Json machine = Machine(drives);

  const Result text = RunDemo(dir, machine, {"--list"}, dir / "text-state.json");
  SCOPED_TRACE("text:\n" + text.out + "\nerrors:\n" + text.err);
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out, lines);

  const Result json = RunDemo(dir, machine, {"--list", "--json"}, dir / "json-state.json");
  SCOPED_TRACE("json:\n" + json.out + "\nerrors:\n" + json.err);
  EXPECT_EQ(json.exitCode, 0);
  const Json document = Json::parse(json.out);
  ASSERT_EQ(document["drives"].size(), wanted.size());
  // Drives must come out in the order of the machine file, since they are compared by position.
  for (std::size_t i = 0; i < wanted.size(); ++i) ExpectListed(document["drives"][i], wanted[i]);
  ExpectNothingChanged(Json::parse(ReadText(dir / "json-state.json")));
}

// ---- The unattended update ----

// The percents of the progress lines of `drive` on standard error ("D: 40 % Programming").
std::vector<int> ProgressOf(const std::string& err, const std::string& drive) {
  // Lines that are not progress of this drive are skipped without an error, so the whole of
  // standard error can be passed in. `drive` includes the colon, as in "D:".
  std::vector<int> percents;
  std::size_t at = 0;
  while (at < err.size()) {
    // A last line without a line break makes find return npos; the smaller of the two values is
    // then the end of the text.
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    // Moves on before any `continue` below. Done later, a skipped line would be read again for
    // ever.
    at = end + 1;
    // Lets through other reports on the drive too, such as "D: KM01 -> KM0M", which the next test
    // drops.
    if (line.rfind(drive + " ", 0) != 0) continue;
    const std::string rest = line.substr(drive.size() + 1);
    const std::size_t digits = rest.find_first_not_of("0123456789");
    // For "40 % Programming" `digits` is 2 and the three characters from there are " % ", so the
    // line counts. "KM01 -> KM0M" gives 0, and a rest that is empty or all digits gives npos; both
    // are skipped. npos is ruled out before compare, which would throw on such a position.
    if (digits == 0 || digits == std::string::npos || rest.compare(digits, 3, " % ") != 0) continue;
    if (rest.size() <= digits + 3) continue;  // a step text follows
    percents.push_back(std::stoi(rest.substr(0, digits)));
  }
  return percents;
}

TEST(UnattendedUpdate, DemoDriveToKM0MThenNothingLeftToDo) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const Result run = RunDemo(dir, DemoMachine(), {"--update", "--yes"}, dir / "state.json");
  {
    SCOPED_TRACE("output:\n" + run.out + "\nerrors:\n" + run.err);
    EXPECT_EQ(run.exitCode, 0);
    // Standard output holds this one sentence and nothing else; the progress goes to standard
    // error.
    EXPECT_EQ(run.out, std::string(kSuccess) + "\n");
    EXPECT_NE(run.err.find("D: KM01 -> KM0M\n"), std::string::npos);
    EXPECT_NE(run.err.find("D: 0 % Programming\n"), std::string::npos);
    EXPECT_NE(run.err.find("D: 100 % Done\n"), std::string::npos);
    const std::vector<int> percents = ProgressOf(run.err, "D:");
    EXPECT_GE(percents.size(), 5u);
    // Starts at 1 so that each percent has one before it. Equal neighbours are allowed, a step
    // back is not.
    for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]);
    EXPECT_TRUE(ProgressOf(run.err, "E:").empty()) << "the other maker's drive was taken";
  }
  // The state has the form of a machine file, which lets the second run below start from the
  // machine as the first one left it.
  const Json updated = Json::parse(ReadText(dir / "state.json"));
  EXPECT_EQ(updated["drives"][0]["revision"], "KM0M");
  EXPECT_EQ(updated["drives"][0]["firmware"]["sha256"], Sha256Hex(ZEPHYR_DEMO_IMAGE));
  // Null for a drive that was not written, so E's firmware was left alone.
  EXPECT_TRUE(updated["drives"][1]["firmware"]["sha256"].is_null());
  // The package offers a restart; without --restart nothing restarts.
  EXPECT_TRUE(updated["restartRequests"].empty());

  // The same command again on the updated machine: nothing to do, nothing flashed again.
  const Result second = RunDemo(dir, updated, {"--update", "--yes"}, dir / "again.json");
  SCOPED_TRACE("second output:\n" + second.out + "\nerrors:\n" + second.err);
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_NE(second.out.find("No drive was updated"), std::string::npos);
  // The drive was flashed in the first run, yet 0 is expected: the count in a state file covers
  // that run only.
  EXPECT_EQ(Json::parse(ReadText(dir / "again.json"))["drives"][0]["firmware"]["commits"], 0);
}

TEST(UnattendedUpdate, RestartOnlyWhenAsked) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const Result run =
      RunDemo(dir, DemoMachine(), {"--restart", "--yes", "--update"}, dir / "state.json");
  SCOPED_TRACE("output:\n" + run.out + "\nerrors:\n" + run.err);
  EXPECT_EQ(run.exitCode, 0);
  const Json final = Json::parse(ReadText(dir / "state.json"));
  EXPECT_EQ(final["drives"][0]["revision"], "KM0M");
  // Must be exactly one, and must be checked before the first element is read.
  ASSERT_EQ(final["restartRequests"].size(), 1u);
  EXPECT_EQ(final["restartRequests"][0]["accepted"], true);
}

TEST(UnattendedUpdate, AutomodeTakesEveryQualifyingDriveThatNeedsIt) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = WriteProgram(dir, ModelDescription({{"AUTOMODE", 1}}), 1048576);
  ASSERT_FALSE(program.empty());
  // Two drives at different old revisions, one that has the new revision already and one of
  // another maker, so taking all that need it differs from taking one and from taking all.
  const Json machine = Machine({ModelDrive("D", 0, "KM01"), ModelDrive("E", 1, "KM02"),
                                ModelDrive("F", 2, "KM0M"), OtherDrive("G", 1, 3)});
  WriteText(dir / "machine.json", machine.dump(2));
  const fs::path state = dir / "state.json";
  const Result run = RunProcess(dir, {program.string(), "--update", "--yes"},
                                {{"ZEPHYR_MACHINE", (dir / "machine.json").string()},
                                 {"ZEPHYR_MACHINE_STATE", state.string()}},
                                "");
  SCOPED_TRACE("output:\n" + run.out + "\nerrors:\n" + run.err);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find(kSuccess), std::string::npos);
  EXPECT_NE(run.err.find("F: has KM0M, the package installs KM0M: not taken"), std::string::npos);
  for (const char* drive : {"D:", "E:"}) {
    SCOPED_TRACE(drive);
    const std::vector<int> percents = ProgressOf(run.err, drive);
    ASSERT_FALSE(percents.empty());
    // A drive that was taken has to finish at 100, and each of the two has progress of its own
    // under its own letter.
    EXPECT_EQ(percents.back(), 100);
  }
  EXPECT_TRUE(ProgressOf(run.err, "F:").empty());
  const Json final = Json::parse(ReadText(state));
  // WriteProgram leaves the image it packed in this directory, and a flashed drive must hold
  // exactly those bytes.
  const std::string image = Sha256Hex(dir / "image.bin");
  // F qualifies but needs nothing and G does not fit, so neither may show a commit.
  const std::map<std::string, bool> flashed = {
      {"D", true}, {"E", true}, {"F", false}, {"G", false}};
  for (const auto& [letter, taken] : flashed) {
    SCOPED_TRACE("drive " + letter);
    const Json* drive = DriveIn(final, letter);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ((*drive)["firmware"]["commits"], taken ? 1 : 0);
    if (taken) {
      EXPECT_EQ((*drive)["firmware"]["sha256"], image);
    }
  }
}

// ---- The drives a run takes, and its outcome for a script ----

struct TakenRow {
  const char* name;
  Json settings;                  // on top of ModelDescription()'s
  // "--refuse-E" is a marker for the test itself and never reaches the program: it makes drive E
  // refuse the write.
  std::vector<std::string> args;  // after --update --yes --json
  int status;
  // Names carry the colon, "D:". Only the drives named here are looked up, so a row may leave some
  // out, as the last one does with G.
  std::map<std::string, std::string> outcomes;  // drive name -> outcome in the JSON
  // Never null, because its first character is read to see whether there is anything to look for.
  const char* said;                             // on standard error, or ""
};

// Two qualifying drives (D at KM01, E at KM02), one already updated (F), another maker's (G):
// which ones a run takes, and the JSON outcome that tells a script what happened to each.
TEST(UnattendedUpdate, TakesTheNamedDrivesAndTellsEachOutcomeAsJson) {
  // Status 0 needs a drive that was updated and none that failed: in the last row D is updated and
  // E fails, which gives 1. Having nothing to do gives 2, while naming a drive that does not fit
  // or does not exist counts as a failure, 1.
  const std::vector<TakenRow> rows = {
      // The window selects the last qualifying drive, F, which has the revision already: the
      // two that need it are named, not left behind without a word.
      {"the selected drive only, the others said",
       Json::object(),
       {},
       2,
       {{"D:", "not taken"}, {"E:", "not taken"}, {"F:", "up to date"}, {"G:", "does not qualify"}},
       "D: qualifies too and is not taken by this run"},
      {"--all",
       Json::object(),
       {"--all"},
       0,
       {{"D:", "updated"}, {"E:", "updated"}, {"F:", "up to date"}, {"G:", "does not qualify"}},
       ""},
      {"--device E: only",
       Json::object(),
       {"--device", "E:"},
       0,
       {{"D:", "not taken"}, {"E:", "updated"}, {"F:", "up to date"}, {"G:", "does not qualify"}},
       "D: qualifies too and is not taken by this run"},
      {"--device of an AUTOMODE package takes that one only",
       {{"AUTOMODE", 1}},
       {"--device", "D:"},
       0,
       {{"D:", "updated"}, {"E:", "not taken"}, {"F:", "up to date"}, {"G:", "does not qualify"}},
       ""},
      {"--device of a drive that is already up to date",
       Json::object(),
       {"--device", "F:"},
       2,
       {{"D:", "not taken"}, {"E:", "not taken"}, {"F:", "up to date"}, {"G:", "does not qualify"}},
       "F: has KM0M"},
      {"--device of another maker's drive",
       Json::object(),
       {"--device", "G:"},
       1,
       {{"D:", "not taken"}, {"E:", "not taken"}, {"G:", "does not qualify"}},
       "No drive was updated: G: does not qualify for this package"},
      {"--device that is no drive",
       Json::object(),
       {"--device", "sr9"},
       1,
       {{"D:", "not taken"}, {"E:", "not taken"}},
       "No drive was updated: sr9 is no drive of this computer"},
      {"--all with a drive that refuses the write",
       Json::object(),
       {"--all", "--refuse-E"},
       1,
       {{"D:", "updated"}, {"E:", "failed"}, {"F:", "up to date"}},
       ""},
  };
  for (const TakenRow& row : rows) {
    // All rows run inside one test, so this trace is what tells them apart. A failed ASSERT leaves
    // the whole test and the rows after it are not run.
    SCOPED_TRACE(row.name);
    Scratch scratch;
    const fs::path& dir = scratch.dir();
    const fs::path program = WriteProgram(dir, ModelDescription(row.settings), 262144);
    ASSERT_FALSE(program.empty());
    std::vector<std::string> args = {program.string(), "--update", "--yes", "--json"};
    bool refuseE = false;
    for (const std::string& arg : row.args) {
      if (arg == "--refuse-E") {
        refuseE = true;
      } else {
        args.push_back(arg);
      }
    }
    Json e = ModelDrive("E", 1, "KM02");
    // update() adds the "faults" key and keeps the drive's other keys.
    if (refuseE) e.update(RefusingWriteBuffer());
    const Json machine =
        Machine({ModelDrive("D", 0, "KM01"), e, ModelDrive("F", 2, "KM0M"), OtherDrive("G", 1, 3)});
    WriteText(dir / "machine.json", machine.dump(2));
    const fs::path state = dir / "state.json";
    const Result run = RunProcess(dir, args,
                                  {{"ZEPHYR_MACHINE", (dir / "machine.json").string()},
                                   {"ZEPHYR_MACHINE_STATE", state.string()}},
                                  "");
    SCOPED_TRACE("output:\n" + run.out + "\nerrors:\n" + run.err);
    EXPECT_EQ(run.exitCode, row.status);
    if (row.said[0] != '\0') {
      EXPECT_NE(run.err.find(row.said), std::string::npos);
    }
    // Standard output holds the JSON document alone; the report went to standard error.
    const Json outcome = Json::parse(run.out, nullptr, false);
    // Parsing was told not to throw, so text that is not JSON gives a discarded value, which is
    // caught here with the output in the trace.
    ASSERT_FALSE(outcome.is_discarded()) << "not JSON";
    EXPECT_EQ(outcome["status"], row.status);
    // No row sets REBOOT, so even a run that updated drives must not ask for a restart.
    EXPECT_EQ(outcome["restartRequired"], false);
    const Json final = Json::parse(ReadText(state));
    for (const auto& [name, expected] : row.outcomes) {
      SCOPED_TRACE(name);
      // Starts as null for each name, so a drive missing from the JSON is noticed and not confused
      // with the one before.
      const Json* drive = nullptr;
      for (const Json& d : outcome["drives"])
        if (d["name"] == name) drive = &d;
      ASSERT_NE(drive, nullptr);
      EXPECT_EQ((*drive)["outcome"], expected);
      // What the JSON says after the run is what the drive reports.
      const Json* flashed = DriveIn(final, name.substr(0, 1));
      ASSERT_NE(flashed, nullptr);
      EXPECT_EQ((*drive)["revisionAfter"], (*flashed)["revision"]);
      // Only "updated" goes with a commit. A drive reported as "failed" must show none, just like
      // one that was not taken.
      EXPECT_EQ((*flashed)["firmware"]["commits"], expected == "updated" ? 1 : 0);
    }
  }
}

// The engine's version and the package's model and firmware, as text and as JSON; a restart
// the package asks for is told, not done, by --json.
TEST(UnattendedUpdate, VersionAndTheRestartTheEditionWants) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program =
      WriteProgram(dir, ModelDescription({{"REBOOT", 1}, {"modelName", "Fleet drive"}}), 262144);
  ASSERT_FALSE(program.empty());
  // No machine is named in the environment: telling the version must work without one.
  Result run = RunProcess(dir, {program.string(), "--version"}, {}, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "zephyr 0.1.0\nmodel: Fleet drive\nfirmware: KM0M\n");
  run = RunProcess(dir, {program.string(), "--version", "--json"}, {}, "");
  EXPECT_EQ(run.exitCode, 0);
  // Objects are compared by content, so the order of the keys in the output does not matter.
  // "firmware" is a list, here with one element.
  EXPECT_EQ(Json::parse(run.out), Json({{"program", "zephyr"},
                                        {"version", "0.1.0"},
                                        {"model", "Fleet drive"},
                                        {"firmware", {"KM0M"}}}));
  WriteText(dir / "machine.json", Machine({ModelDrive("D", 0, "KM01")}).dump(2));
  run = RunProcess(dir, {program.string(), "--update", "--yes", "--json"},
                   {{"ZEPHYR_MACHINE", (dir / "machine.json").string()}}, "");
  SCOPED_TRACE("output:\n" + run.out + "\nerrors:\n" + run.err);
  EXPECT_EQ(run.exitCode, 0);
  const Json outcome = Json::parse(run.out, nullptr, false);
  ASSERT_FALSE(outcome.is_discarded());
  // The package's REBOOT setting makes this true; the rows of the test above, without it, expect
  // false.
  EXPECT_EQ(outcome["restartRequired"], true);
  EXPECT_EQ(outcome["model"], "Fleet drive");
  // In turn: --device without its value, --all together with --device, --all with a listing, two
  // modes at once, and --json without a mode. The first list names its type so that the type of
  // the whole braced list can be deduced.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--update", "--yes", "--device"},
        {"--update", "--yes", "--all", "--device", "D:"},
        {"--list", "--all"},
        {"--version", "--list"},
        {"--json"}}) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), wrong.begin(), wrong.end());
    EXPECT_EQ(RunProcess(dir, argv, {}, "").exitCode, 64) << wrong.back();
  }
}

// Every program of the project names itself and the engine's version, so that a fleet's
// inventory can tell what is installed.
TEST(Version, EveryProgramTellsItsVersion) {
  Scratch scratch;
  // Each program is paired with the text its output must begin with.
  std::vector<std::pair<std::string, std::string>> programs = {
      {ZEPHYR_PACK, "zephyr-pack 0.1.0\n"},
      {ZEPHYR_MACHINE_TOOL, "zephyr-machine 0.1.0\n"},
      {ZEPHYR_REPLAY, "zephyr-replay 0.1.0\n"},
      {ZEPHYR_EXE, "zephyr 0.1.0\n"}};
#ifdef ZEPHYR_RUNONCE_TOOL
  // The build defines this macro only where the tool exists, so elsewhere the list is one shorter.
  programs.emplace_back(ZEPHYR_RUNONCE_TOOL, "zephyr-runonce 0.1.0\n");
#endif
  for (const auto& [program, first] : programs) {
    const Result run = RunProcess(scratch.dir(), {program, "--version"}, {}, "");
    EXPECT_EQ(run.exitCode, 0) << program;
    // Compares only the beginning, because a program may go on with more lines, as a package does
    // with its model and firmware. An output that is too short simply fails the comparison.
    EXPECT_EQ(run.out.substr(0, first.size()), first) << program;
  }
}

}  // namespace
