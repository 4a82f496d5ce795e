// Whole runs of the wizard edition on simulated machines with a scripted user: welcome, drive
// selection, the main window's update run under the wizard, the complete page with its
// run-once entry, and the restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/frmMainCV.h"
#include "app/frmZephyr.h"
#include "sim/drive.h"
#include "tests/integration/run_fixture.h"
#include "ui/application.h"
#include "ui/testing/text_session.h"

namespace {

using runtest::Drive;
using runtest::InOrder;

const char* const kRunOnceKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const char* const kComplete = "Firmware update complete.";
const char* const kRebootRefused =
    "The application was unable to reboot the computer. Please reboot your computer manually.";

// A restart request: accepted or refused by the machine.
enum class Restart { kAccepted, kRefused };

// Fields left at their defaults still count as expectations where a check reads them: an empty
// `restarts` demands that no restart was requested. Empty `notShown` and `flashed`, in contrast,
// check nothing. Initializers must follow the order of declaration, so a new field belongs where
// the cases below can name it in turn.
struct WizardRunCase {
  const char* name = "";
  std::string settings = {};
  std::vector<std::string> drives = {};
  std::string program = {};  // the program path, command-line argument 0
  std::string answers = {};
  std::string os = {};
  std::vector<std::string> shown = {};  // in this order in the transcript
  std::vector<std::string> notShown = {};
  std::string entry = {};             // the run-once value written; empty: none
  std::map<char, bool> flashed = {};  // drive letter: flashed with the new revision
  std::vector<Restart> restarts = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const WizardRunCase& c, std::ostream* out) {
  *out << c.name;
}

// A bare list of settings members without enclosing braces. A case that needs other settings
// passes its own string instead of adding to this one, as the REBOOT case does.
const char* const kWizard = R"("VISUAL_STYLE": 2, "CLOSEAP": 0)";

// In an expected entry the number after /CVCHECK is the drive's place in the list, counted from 0,
// and the last word is the new revision. With E and F present and no answer that picks a drive, F
// is the one flashed, so that entry carries 1.
const WizardRunCase kWizardRuns[] = {
    {.name = "WelcomeSelectUpdateCompleteAndShutDown",
     .settings = kWizard,
     .drives = {Drive('E', 0)},
     .program = "C:\\Tools\\upd.exe",
     .answers = "Next>\nNext>\nYes\nShut Down\n",
     .shown = {"== form MainCV: ", "Welcome to the Corvane firmware update program.",
               "v2.1.2d Aug 18 2004", "Select the supported Corvane drive to be updated.",
               "lblOldFW: shown: KM01", "lblNewFW: shown: KM0M", "== dialog confirmation: Confirm",
               "The firmware of the selected drive will now be updated to version KM0M.",
               "Continue with the update ?", "Waiting for the update operation to complete.",
               kComplete, "MainCV.pbar: 100 % (360/360)", "> Shut Down"},
     .notShown = {kRebootRefused, "Firmware has been updated successfully !"},
     .entry = "C:\\Tools\\upd.exe /CVCHECK 0 KM0M",
     .flashed = {{'E', true}},
     .restarts = {Restart::kAccepted}},
    {.name = "RefusedRestartIsReportedAndTheWizardStays",
     .settings = kWizard,
     .drives = {Drive('E', 0)},
     .program = "C:\\Tools\\upd.exe",
     .answers = "Next>\nNext>\nYes\nShut Down\nOK\nShut Down\nOK\n",
     .os = R"({"shutdownPrivilege": false})",
     .shown = {kComplete, "== dialog warning: Warning", kRebootRefused, "> OK", "> Shut Down",
               kRebootRefused},
     .entry = "C:\\Tools\\upd.exe /CVCHECK 0 KM0M",
     .flashed = {{'E', true}}},  // without the privilege no restart is even asked for
    {.name = "ProgramPathWithABlankIsQuoted",
     .settings = kWizard,
     .drives = {Drive('E', 0)},
     .program = "/opt/My Tools/upd",
     .answers = "Next>\nNext>\nYes\n",
     .shown = {kComplete},
     .entry = "\"/opt/My Tools/upd\" /CVCHECK 0 KM0M",
     .flashed = {{'E', true}}},
    {.name = "SecondListItemGoesIntoTheEntry",
     .settings = kWizard,
     .drives = {Drive('E', 0), Drive('F', 1)},
     .program = "C:\\Tools\\upd.exe",
     .answers = "Next>\nNext>\nYes\n",
     .shown = {kComplete},
     .entry = "C:\\Tools\\upd.exe /CVCHECK 1 KM0M",
     .flashed = {{'E', false}, {'F', true}}},
    {.name = "RestartDialogOfTheRunComesAfterTheEntry",
     .settings = R"("VISUAL_STYLE": 2, "REBOOT": 1)",
     .drives = {Drive('E', 0)},
     .program = "C:\\Tools\\upd.exe",
     .answers = "Next>\nNext>\nYes\nLater\n",
     // The wizard's timer builds the complete page while the restart question waits.
     .shown = {"Waiting for the update operation to complete.",
               "Your computer needs to be rebooted.", kComplete, "> Later"},
     .entry = "C:\\Tools\\upd.exe /CVCHECK 0 KM0M",
     .flashed = {{'E', true}}},
    {.name = "FailedUpdateNeverCompletes",
     .settings = kWizard,
     .drives = {Drive('E', 0, "KM01",
                      R"("faults": [{"kind": "sense", "opcode": "0x3B", "count": 0,
                                     "sense": "03/0C/00"}])")},
     .program = "C:\\Tools\\upd.exe",
     .answers = "Next>\nNext>\nYes\nOK\n",
     .shown = {"Waiting for the update operation to complete.",
               "Unable to flash firmware. Please contact with your vendor !"},
     .notShown = {kComplete},
     .flashed = {{'E', false}}},
    {.name = "SelectAndBackToWelcomeThenCancel",
     .settings = kWizard,
     .drives = {Drive('E', 0)},
     .program = "C:\\Tools\\upd.exe",
     .answers = "Next>\n<Back\nCancel\nNo\nCancel\nYes\n",
     .shown = {"Select the supported Corvane drive", "> <Back", "Cancel the Firmware update ?",
               "> No", "Cancel the Firmware update ?", "> Yes", "== end"},
     .notShown = {"Waiting for the update operation"},
     .flashed = {{'E', false}}},
};

class WizardRun : public ::testing::TestWithParam<WizardRunCase> {};

// The scripted run comes first; afterwards its transcript, the registry, the drives and the
// restart requests are each compared with the case. The machine's state is read only after the
// session has ended.
TEST_P(WizardRun, GoesThroughThePagesAndRegistersTheCheck) {
  const WizardRunCase& c = GetParam();
  // Declared outside the session's block because the registry, drives and restart requests are
  // read from it after the session is gone.
  runtest::RunSetup setup(c.settings, c.drives, c.os);
  ASSERT_TRUE(setup.ok());
  std::string transcript;
  {
    // The program path is the only argument handed over. The expected entry starts with the same
    // path, in quotes when it contains a blank: /opt/My Tools/upd becomes "/opt/My Tools/upd".
    ui::testing::TextSession session(c.answers, {c.program});
    ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
    session.Run();
    transcript = session.Transcript();
  }
  // Stays active to the end of the test, so a failure in the registry, drive or restart checks
  // prints the whole transcript too.
  SCOPED_TRACE("transcript:\n" + transcript);
  EXPECT_TRUE(InOrder(transcript, c.shown));
  for (const std::string& part : c.notShown)
    EXPECT_THAT(transcript, ::testing::Not(::testing::HasSubstr(part)));
  // The main window never shows itself: the wizard replaces it at its first paint.
  EXPECT_THAT(transcript, ::testing::HasSubstr("== hidden ZephyrMain"));

  const auto registry = setup.machine().RegistryContents();
  const auto key = registry.find(kRunOnceKey);
  // A missing key and a key without this value both pass; other values under the key do not matter
  // here.
  if (c.entry.empty()) {
    EXPECT_TRUE(key == registry.end() || key->second.count("CVFWUpdate") == 0);
  } else {
    // These two must stop the test on failure: the next lines dereference the iterator, and at()
    // throws when the value is missing.
    ASSERT_NE(key, registry.end());
    ASSERT_EQ(key->second.count("CVFWUpdate"), 1u);
    EXPECT_EQ(key->second.at("CVFWUpdate"), c.entry);
  }
  // Only the letters a case names are examined. An unflashed drive is listed with false, which
  // makes the test prove that it was left alone.
  for (const auto& [letter, flashed] : c.flashed) {
    SCOPED_TRACE(std::string("drive ") + letter);
    sim::Drive& drive = setup.drive(letter);
    EXPECT_EQ(drive.HasCommittedFirmware(), flashed);
    // Unflashed drives are compared with KM01, so a case whose drive starts at another revision
    // would fail here. For {'E', false}, {'F', true} the loop wants KM01 on E and KM0M on F.
    EXPECT_EQ(drive.Revision(), flashed ? "KM0M" : "KM01");
  }
  const auto requests = setup.machine().RestartRequests();
  // Equal sizes are what make indexing c.restarts in the loop valid, hence the assertion that ends
  // the test. Choosing Later, for example, must leave no request at all.
  ASSERT_EQ(requests.size(), c.restarts.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The comparison is exact, so a request with an additional flag fails as well.
    EXPECT_EQ(requests[i].flags, 6u);  // restart, forced
    EXPECT_EQ(requests[i].accepted, c.restarts[i] == Restart::kAccepted);
  }
}

INSTANTIATE_TEST_SUITE_P(Wizard, WizardRun, ::testing::ValuesIn(kWizardRuns),
                         [](const ::testing::TestParamInfo<WizardRunCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them unique within the suite, which therefore binds
                           // the `name` of each case.
                           return std::string(info.param.name);
                         });

}  // namespace
