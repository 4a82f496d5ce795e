// The wizard edition on simulated machines through the terminal front-end: the pages with their
// texts and buttons, the mirrored drive list, the questions, the verification run started with
// "/CVCHECK" and its three results, and the run-once command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/frmMainCV.h"
#include "app/frmZephyr.h"
#include "app/tests/app_fixture.h"
#include "tools/runonce/command_line.h"
#include "ui/application.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace apptest {
namespace {

// The page texts, as the wizard must show them.
const char* const kWelcome =
    "Welcome to the Corvane firmware update program.\n\nThis program will update the firmware "
    "for the\nCorvane drive you select.\n\nIt is strongly recommended that you close all files "
    "and exit any\nWindows applications before you continue with this update.\nAt the end of "
    "the update you will be required to restart your\ncomputer; any files left open may result "
    "in lose of data.\nRemove any disc from the drive that you will be updating.";
// The lines of blanks make room for the drive list, which is laid over the page text, and the gap
// in the last line is where the old version goes, with the new one after it. The text is compared
// whole, so changing the number of lines or blanks in the wizard fails these tests.
const char* const kSelect =
    "Select the supported Corvane drive to be updated.\n    \n    \n    \n    \nThe firmware of "
    "the selected drive will be changed from\nversion             to version";
// Expected unchanged for packages in English, Chinese and Japanese alike; only the memo on the
// same page follows the package's language.
const char* const kComplete =
    "Firmware update complete.\n    \nRemove all flopies, click the Shut Down button, and "
    "then\nTURN OFF your computer. When you restart your computer\nthe firmware update will be "
    "in effect.";
const char* const kVerifying = "Verifying Firmware update.";
const char* const kVerified = "The firmware update was successful.";
// Shown both when the drive reports another version and when no drive has the given index. The
// memo, which appears only in the first case, is what tells the two apart.
const char* const kNotVerified =
    "Firmware update failed.\n    \nThe firmware update program could not verify that\nthe "
    "selected drive has been properly updated.";

// A package for drives of the model with revisions AB00 to `upTo`, moving them to ABCD.
Json WizardPackage(const char* upTo = "ABZZ") {
  // The single rule qualifies drives by revision range, vendor and product together. The blank
  // that ends the vendor is part of the value. Raising or lowering `upTo` decides whether ABCD
  // itself still qualifies: with "ABZZ" it lies inside the range, with "ABCC" just outside.
  return Json{{"VISUAL_STYLE", 2},
              {"WARNING", 0},
              {"LANGUAGE", 2},  // the wizard stays English whatever the language
              {"images", Json::array({Image("ABCD")})},
              {"constraints", Json::array({Json::array({Json{{"fromVersion", "AB00"},
                                                             {"toVersion", upTo},
                                                             {"vendor", "VELMORA "},
                                                             {"product", "DVDRW ZQX-7410BX"}}})})}};
}

// The main window started with `args` as the command line and shown, so that its first paint
// has handed over to the wizard.
struct WizardStart {
  // The session is built before the body runs, so the scripted input and the command line are in
  // place when the main form is created. Creating the form may already end the application, hence
  // the check before Show(). The loop then handles messages until the wizard is among the shown
  // forms; if the application ends first, `wizard` stays null, which is why callers assert it
  // before use.
  WizardStart(std::string input, std::vector<std::string> args)
      : session(std::move(input), std::move(args)) {
    main = ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
    if (!ui::App().Terminated()) main->Show();
    while (!ui::App().Terminated() && Wizard() == nullptr) ui::App().HandleMessage();
    wizard = Wizard();
  }
  // Looks the wizard up by type among the forms on show, so it gives null before the hand-over.
  // Tests also call it later to prove that the wizard is still on show.
  static TMainCV* Wizard() {
    for (ui::Form* form : ui::App().ShownForms())
      if (auto* found = dynamic_cast<TMainCV*>(form)) return found;
    return nullptr;
  }
  std::string Transcript() { return session.Transcript(); }

  // Declared first because members are initialised in this order and the constructor's body needs
  // a running session. The two pointers below are not owned here and are not deleted by this
  // struct.
  ui::testing::TextSession session;
  TZephyrMain* main = nullptr;
  TMainCV* wizard = nullptr;
};

// The memo's lines as a plain vector, so that a mismatch in a matcher prints the lines themselves.
std::vector<std::string> MemoLines(const TMainCV& wizard) {
  return wizard.memShowMsg->Lines().Lines();
}

// ---- The verification run ----

enum class Page { kWelcome, kVerified, kMismatch, kNotFound };

// One start of the program and the page it must lead to. When `drives` is filled it replaces the
// default pair of drives and `revision` is not read, which is why those rows leave it empty.
// `reported` counts only for kMismatch.
struct CheckCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  const char* revision;           // what the model's drive (list item 0) reports
  Page page;
  const char* reported = "AB12";  // the revision the memo names on a mismatch
  const char* upTo = "ABZZ";      // the package's highest revision to update
  std::vector<Json> drives = {};  // instead of the model's drive and another maker's
  bool hiddenDrives = false;      // HIDDEN_DRIVES 1
};

// Drives the list leaves out (HIDDEN_DRIVES 1) before, between and after two of the model, so
// that list items and the drive table's entries differ, the one to check being item 1.
std::vector<Json> HiddenBetween(const char* checked) {
  // With D, F and H left out, the list holds E as item 0 and G as item 1. Table entry 1 is E with
  // AB12, so code that used the list index on the table would check the wrong drive. Index 2 lies
  // beyond the list although the table has an entry there, F.
  return {Norvanta('D', 0, 0), Velmora('E', "AB12", 0, 1), Norvanta('F', 1, 0),
          Velmora('G', checked, 1, 1), Norvanta('H', 2, 0)};
}

// Exactly three arguments starting with "/CVCHECK", in capitals, lead to the check; the other rows
// land on the welcome page. In the rows with a malformed index, drive 0 reports ABCD on purpose: a
// lenient parser that read "zero", "0x" or "" as 0 would find that drive and show success instead
// of kNotFound.
const CheckCase kCheckCases[] = {
    {"drive reports the version", {"/CVCHECK", "0", "ABCD"}, "ABCD", Page::kVerified},
    {"version given with blanks", {"/CVCHECK", "0", " ABCD \t"}, "ABCD", Page::kVerified},
    {"drive reports another version", {"/CVCHECK", "0", "ABCD"}, "AB12", Page::kMismatch},
    // The comparison is byte for byte.
    {"drive reports the version in lower case",
     {"/CVCHECK", "1", "ABCD"},
     "",
     Page::kMismatch,
     "abcd",
     "ABZZ",
     {Velmora('E', "AB12", 1, 0), Velmora('F', "abcd", 1, 1)}},
    // Rules AB00..ABCC leave out ABCD, the revision the package installs: after the update the
    // drive no longer qualifies, and still reports what was expected.
    {"updated drive no longer qualifies",
     {"/CVCHECK", "0", "ABCD"},
     "ABCD",
     Page::kVerified,
     "",
     "ABCC"},
    {"drive that does not qualify and reports another version",
     {"/CVCHECK", "0", "ABCD"},
     "ABCE",
     Page::kMismatch,
     "ABCE",
     "ABCC"},
    {"drive of another maker", {"/CVCHECK", "1", "ABCD"}, "ABCD", Page::kMismatch, "2.10"},
    {"hidden drives: the list item, not the table entry",
     {"/CVCHECK", "1", "ABCD"},
     "",
     Page::kVerified,
     "",
     "ABZZ",
     HiddenBetween("ABCD"),
     true},
    {"hidden drives: item 1 reports another version",
     {"/CVCHECK", "1", "ABCD"},
     "",
     Page::kMismatch,
     "ABC0",
     "ABZZ",
     HiddenBetween("ABC0"),
     true},
    {"hidden drives: index beyond the shorter list",
     {"/CVCHECK", "2", "ABCD"},
     "",
     Page::kNotFound,
     "",
     "ABZZ",
     HiddenBetween("ABCD"),
     true},
    {"index beyond the list", {"/CVCHECK", "5", "ABCD"}, "ABCD", Page::kNotFound},
    {"negative index", {"/CVCHECK", "-1", "ABCD"}, "ABCD", Page::kNotFound},
    {"index that is not a number", {"/CVCHECK", "zero", "ABCD"}, "ABCD", Page::kNotFound},
    {"index with trailing letters", {"/CVCHECK", "0x", "ABCD"}, "ABCD", Page::kNotFound},
    {"empty index", {"/CVCHECK", "", "ABCD"}, "ABCD", Page::kNotFound},
    {"two arguments", {"/CVCHECK", "0"}, "ABCD", Page::kWelcome},
    {"four arguments", {"/CVCHECK", "0", "ABCD", "x"}, "ABCD", Page::kWelcome},
    {"switch in lower case", {"/cvcheck", "0", "ABCD"}, "ABCD", Page::kWelcome},
    {"another first argument", {"/CHECK", "0", "ABCD"}, "ABCD", Page::kWelcome},
    {"no arguments", {}, "ABCD", Page::kWelcome},
};

// Each row gets a package, machine and session of its own, so nothing one start leaves behind can
// decide the next. The locals are destroyed in reverse order: the session goes first, then the
// machine, then the package.
TEST(WizardCheck, CommandLineChoosesWelcomeOrVerificationAndItsResult) {
  for (const CheckCase& c : kCheckCases) {
    SCOPED_TRACE(c.name);
    PackageScope package;
    Json description = WizardPackage(c.upTo);
    // Set only where a row asks for it; the other rows run with the key absent from the
    // description.
    if (c.hiddenDrives) description["HIDDEN_DRIVES"] = 1;
    package.Apply(description);
    auto machine = Machine(NtMachine(
        c.drives.empty() ? std::vector<Json>{Velmora('E', c.revision, 1, 0), Norvanta('F', 1, 1)}
                         : c.drives));
    // Argument 0 is the program path; the row's arguments follow it and are the ones counted when
    // choosing between welcome and check.
    std::vector<std::string> args = {"C:\\Tools\\upd.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    WizardStart start("", args);
    TMainCV* wizard = start.wizard;
    ASSERT_NE(wizard, nullptr) << start.Transcript();
    EXPECT_EQ(wizard->Caption(), start.main->Caption());
    const bool result = c.page != Page::kWelcome;
    // Page 6 is the result and page 1 the welcome. By the time the wizard is on show the check has
    // already run, so the verifying page, 5, is not seen here.
    EXPECT_EQ(wizard->wizardState, result ? 6 : 1);
    if (!result) {
      EXPECT_EQ(wizard->lblMessage->Caption(), kWelcome);
      EXPECT_TRUE(wizard->lblVersion->Visible());
      EXPECT_EQ(wizard->lblVersion->Caption(), "v2.1.2d Aug 18 2004");
      continue;
    }
    // From here on only the result page is examined. kMismatch and kNotFound share the failure
    // text and the red mark, and differ in the memo alone.
    const bool verified = c.page == Page::kVerified;
    EXPECT_EQ(wizard->lblMessage->Caption(), verified ? kVerified : kNotVerified);
    EXPECT_EQ(wizard->lblMessage->Left(), 195);
    EXPECT_EQ(wizard->lblMessage->Top(), 30);
    EXPECT_EQ(wizard->imgCheck->Visible(), verified);
    EXPECT_EQ(wizard->imgRedx->Visible(), !verified);
    EXPECT_EQ(wizard->memShowMsg->Visible(), c.page == Page::kMismatch);
    if (c.page == Page::kMismatch) {
      // One sentence broken over two memo lines. For a drive at AB12 they read "The firmware
      // version reported by the drive AB12 does" and "not match the expected version(ABCD).", with
      // no blank before the bracket.
      EXPECT_THAT(MemoLines(*wizard), ElementsAre("The firmware version reported by the drive " +
                                                      std::string(c.reported) + " does",
                                                  "not match the expected version(ABCD)."));
    }
    EXPECT_EQ(wizard->btnNext->Caption(), "&Finished");
    EXPECT_TRUE(wizard->btnNext->Enabled());
    EXPECT_TRUE(wizard->btnBack->Enabled());
    EXPECT_FALSE(wizard->btnCancel->Enabled());
    // The global holds the version from the command line after trimming: the row that passes "
    // ABCD \t" must also end up with "ABCD". It is set even when the index names no drive.
    EXPECT_EQ(expectedVersion, "ABCD");
  }
}

// The drive already reports ABCD, so both rounds start from a successful check and differ only in
// the button clicked.
TEST(WizardCheck, FinishedEndsTheApplicationAndBackOffersANewUpdate) {
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "Finished" : "Back");
    PackageScope package;
    package.Apply(WizardPackage());
    auto machine = Machine(NtMachine({Velmora('E', "ABCD")}));
    WizardStart start("", {"C:\\Tools\\upd.exe", "/CVCHECK", "0", "ABCD"});
    ASSERT_NE(start.wizard, nullptr);
    ASSERT_TRUE(start.wizard->imgCheck->Visible());
    (finish ? start.wizard->btnNext : start.wizard->btnBack)->Click();
    // Finished must end the application and Back must not; one comparison covers both rounds.
    EXPECT_EQ(ui::App().Terminated(), finish);
    if (!finish) {
      // Back leads to the select page, not to the verifying page numbered just before the result.
      // The check mark has to go and the drive list has to come back, since the same form serves
      // all pages.
      EXPECT_EQ(start.wizard->wizardState, 2);
      EXPECT_EQ(start.wizard->lblMessage->Caption(), kSelect);
      EXPECT_FALSE(start.wizard->imgCheck->Visible());
      EXPECT_TRUE(start.wizard->cboDrives->Visible());
    }
  }
}

// ---- The pages ----

struct ButtonState {
  bool visible;
  bool enabled;
  // Null means that the caption is not compared, as for the hidden buttons of the complete page.
  const char* caption;
};

struct PageCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*show)(TMainCV&);
  int state;
  const char* text;
  int left, top;
  // Names in the order in which the test walks the controls, because the two vectors are compared
  // element by element. Listing "cboDrives" before "lblOldFW" would fail even with the right
  // controls on show.
  std::vector<std::string> content;  // content controls shown
  ButtonState back, next, cancel;
};

// The rows run one after another on the same wizard, so each also proves that the page before it
// was cleared away. The verifying page, for instance, must hide the bar and bring back the Back
// and Next buttons that the complete page took away. Page 3 is left out because showing it starts
// an update run; it has its own test further down.
const PageCase kPages[] = {
    {"welcome",
     [](TMainCV& w) { w.ShowWelcomePage(); },
     1,
     kWelcome,
     146,
     55,
     {"lblVersion"},
     {true, false, "<&Back"},
     {true, true, "&Next>"},
     {true, true, "Cancel"}},
    {"select drive",
     [](TMainCV& w) { w.ShowSelectPage(); },
     2,
     kSelect,
     146,
     30,
     {"lblOldFW", "lblNewFW", "cboDrives"},
     {true, true, "<&Back"},
     {true, true, "&Next>"},
     {true, true, "Cancel"}},
    {"complete",
     [](TMainCV& w) { w.ShowCompletePage(); },
     4,
     kComplete,
     146,
     55,
     {"pbar"},
     {false, false, nullptr},
     {false, false, nullptr},
     {true, true, "&Shut Down"}},
    {"verifying",
     [](TMainCV& w) { w.ShowVerifyingPage(); },
     5,
     kVerifying,
     195,
     30,
     {},
     {true, false, "<&Back"},
     {true, false, "&Next>"},
     {true, false, "Cancel"}},
    {"result",
     [](TMainCV& w) { w.ShowResultPage(Verification::kVerified); },
     6,
     kVerified,
     195,
     30,
     {"imgCheck"},
     {true, true, "<&Back"},
     {true, true, "&Finished"},
     {true, false, "Cancel"}},
};

// A single wizard is kept for the whole table; a fresh one per row would not notice a control left
// over from the previous page.
TEST(WizardPages, TextsPlacesContentAndButtons) {
  PackageScope package;
  package.Apply(WizardPackage());
  auto machine = Machine(NtMachine({Velmora('E', "AB12")}));
  WizardStart start("", {"C:\\Tools\\upd.exe"});
  ASSERT_NE(start.wizard, nullptr);
  TMainCV& wizard = *start.wizard;
  for (const PageCase& page : kPages) {
    SCOPED_TRACE(page.name);
    page.show(wizard);
    EXPECT_EQ(wizard.wizardState, page.state);
    EXPECT_EQ(wizard.lblMessage->Caption(), page.text);
    EXPECT_EQ(wizard.lblMessage->Left(), page.left);
    EXPECT_EQ(wizard.lblMessage->Top(), page.top);
    std::vector<std::string> shown;
    // The content controls that pages switch on and off. A new one must be added here, otherwise a
    // page that wrongly shows it still passes.
    for (ui::Control* c : std::initializer_list<ui::Control*>{
             wizard.lblVersion, wizard.lblOldFW, wizard.lblNewFW, wizard.cboDrives, wizard.pbar,
             wizard.imgRedx, wizard.imgCheck, wizard.memShowMsg})
      if (c->Visible()) shown.push_back(c->Name());
    EXPECT_EQ(shown, page.content);
    const std::pair<ui::Button*, ButtonState> buttons[] = {
        {wizard.btnBack, page.back}, {wizard.btnNext, page.next}, {wizard.btnCancel, page.cancel}};
    for (const auto& [button, want] : buttons) {
      SCOPED_TRACE(button->Name());
      EXPECT_EQ(button->Visible(), want.visible);
      EXPECT_EQ(button->Enabled(), want.enabled);
      // Visibility and the enabled state are compared for every button, the caption only where the
      // row gives one.
      if (want.caption != nullptr) {
        EXPECT_EQ(button->Caption(), want.caption);
      }
    }
  }
}

TEST(WizardPages, BrandPanelShowsTheMarkThreeTimes) {
  PackageScope package;
  package.Apply(WizardPackage());
  auto machine = Machine(NtMachine({Velmora('E', "AB12")}));
  WizardStart start("", {"upd"});
  ASSERT_NE(start.wizard, nullptr);
  TMainCV& wizard = *start.wizard;
  // Expected top of the next mark. Each picture is 94 high and they stack without a gap, giving
  // tops of 0, 94 and 188.
  int top = 0;
  for (ui::Image* logo : {wizard.imgLogo1, wizard.imgLogo2, wizard.imgLogo3}) {
    SCOPED_TRACE(logo->Name());
    EXPECT_EQ(logo->Parent(), wizard.panLogo);
    EXPECT_EQ(logo->Top(), top);
    EXPECT_EQ(logo->Picture().Width(), 112);
    EXPECT_EQ(logo->Picture().Height(), 94);
    // Compared with the first mark's picture, so all three must show the same image and not merely
    // images of equal size.
    EXPECT_EQ(logo->Picture(), wizard.imgLogo1->Picture());
    top += 94;
  }
  EXPECT_EQ(wizard.panLogo->Color(), ui::kClWhite);
}

// Selecting in the wizard's list acts through the main window: the main window's selection and its
// update button change first, and the wizard's Next button and versions follow them.
TEST(WizardSelect, MirrorsTheListAndDisablesNextForADriveThatDoesNotQualify) {
  PackageScope package;
  package.Apply(WizardPackage());
  auto machine = Machine(NtMachine({Velmora('E', "AB12", 1, 0), Norvanta('F', 1, 1)}));
  WizardStart start("", {"upd"});
  ASSERT_NE(start.wizard, nullptr);
  TMainCV& wizard = *start.wizard;
  wizard.btnNext->Click();
  ASSERT_EQ(wizard.wizardState, 2);
  // Line-by-line equality matters because the wizard's item index is handed to the main window's
  // list as it is; a different order would select another drive.
  ASSERT_EQ(wizard.cboDrives->Items().Lines(), start.main->cboDrives->Items().Lines());
  EXPECT_EQ(wizard.cboDrives->ItemIndex(), 0);
  EXPECT_EQ(wizard.lblOldFW->Caption(), "AB12");
  EXPECT_EQ(wizard.lblNewFW->Caption(), "ABCD");
  EXPECT_TRUE(wizard.btnNext->Enabled());

  // The other maker's drive: the main window refuses it, the wizard's Next follows.
  ASSERT_TRUE(wizard.cboDrives->SelectByUser(1));
  // The choice has to reach the main window, whose verdict on the drive decides what the wizard
  // offers.
  EXPECT_EQ(start.main->cboDrives->ItemIndex(), 1);
  EXPECT_FALSE(start.main->cmdUpdate->Enabled());
  EXPECT_FALSE(wizard.btnNext->Enabled());
  // No target version applies to a refused drive, so both labels are hidden and not left with the
  // values of the drive selected before.
  EXPECT_FALSE(wizard.lblOldFW->Visible());
  EXPECT_FALSE(wizard.lblNewFW->Visible());

  // Going back to the qualifying drive must undo the refusal completely: Next enabled again, and
  // the old version shown with its own text.
  ASSERT_TRUE(wizard.cboDrives->SelectByUser(0));
  EXPECT_TRUE(wizard.btnNext->Enabled());
  EXPECT_TRUE(wizard.lblOldFW->Visible());
  EXPECT_EQ(wizard.lblOldFW->Caption(), "AB12");
}

// ---- The questions ----

struct QuestionCase {
  const char* name;
  int page;            // 1 welcome or 2 select drive
  bool cancel;         // Cancel, else Next
  const char* answer;  // to the question
  bool ends;           // the application ends
  // Also checked when the application ends: answering Yes to Cancel leaves the page number as it
  // was.
  int stateAfter;      // the page shown afterwards
  const char* question;
};

// There is no row for Next answered with Yes, as that would start an update run, and the test ends
// by expecting none in progress.
const QuestionCase kQuestions[] = {
    {"welcome, Cancel, No", 1, true, "No", false, 1, "Cancel the Firmware update ?"},
    {"welcome, Cancel, Yes", 1, true, "Yes", true, 1, "Cancel the Firmware update ?"},
    {"select, Cancel, No", 2, true, "No", false, 2, "Cancel the Firmware update ?"},
    {"select, Cancel, Yes", 2, true, "Yes", true, 2, "Cancel the Firmware update ?"},
    {"select, Next, No", 2, false, "No", false, 2,
     "The firmware of the selected drive will now be updated to version ABCD.\n\n"
     "Continue with the update ?"},
};

TEST(WizardQuestions, OnlyYesActs) {
  for (const QuestionCase& c : kQuestions) {
    SCOPED_TRACE(c.name);
    PackageScope package;
    package.Apply(WizardPackage());
    auto machine = Machine(NtMachine({Velmora('E', "AB12")}));
    // The answer is given as a line of terminal input before the wizard starts, so the question
    // finds its reply waiting when the click opens it.
    WizardStart start(std::string(c.answer) + "\n", {"upd"});
    ASSERT_NE(start.wizard, nullptr);
    TMainCV& wizard = *start.wizard;
    if (c.page == 2) wizard.ShowSelectPage();
    // Empties the transcript, so that what is read after the click holds only the output the click
    // caused.
    start.session.TakeTranscript();
    (c.cancel ? wizard.btnCancel : wizard.btnNext)->Click();
    const std::vector<Message> messages = Messages(start.session.TakeTranscript());
    // Exactly one question: a second dialog, or none at all, would make the comparisons below
    // meaningless.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].head, "dialog confirmation: Confirm");
    EXPECT_EQ(messages[0].text, c.question);
    EXPECT_EQ(ui::App().Terminated(), c.ends);
    EXPECT_EQ(wizard.wizardState, c.stateAfter);
    // No update run was started.
    EXPECT_FALSE(start.main->RunInProgress());
  }
}

// ---- The command line pieces ----

TEST(WizardRunOnce, CommandLineOfTheEntry) {
  // The pieces handed to RunOnceCommand and the line it must return.
  struct Case {
    const char* program;
    int index;
    const char* version;
    const char* command;  // empty: no entry can be written
  };
  // Arguments holding a blank or a tab are put in quotes, the others are written bare. A program
  // path with a quote gives an empty string, with or without a blank beside it. The index is
  // written as it comes, even -1, which the check later answers with its failure page.
  const Case cases[] = {
      {"C:\\Tools\\upd.exe", 1, "ABCD", "C:\\Tools\\upd.exe /CVCHECK 1 ABCD"},
      {"/opt/My Tools/upd", 0, "KM0M", "\"/opt/My Tools/upd\" /CVCHECK 0 KM0M"},
      {"/opt/tab\there/upd", 2, "KM0M", "\"/opt/tab\there/upd\" /CVCHECK 2 KM0M"},
      {"/opt/a\"b/upd", 0, "KM0M", ""},
      {"/opt/a \"b/upd", 0, "KM0M", ""},
      {"\"upd", 0, "KM0M", ""},
      {"C:\\upd.exe", -1, "KM0M", "C:\\upd.exe /CVCHECK -1 KM0M"},
      {"C:\\upd.exe", 1, "1.0 A", "C:\\upd.exe /CVCHECK 1 \"1.0 A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(RunOnceCommand(c.program, c.index, c.version), c.command);
  }
}

// The entry's command line splits back, by the rules the next start uses, into the program
// and the three arguments of a verification run.
TEST(WizardRunOnce, CommandLineSplitsBackIntoTheProgramAndItsArguments) {
  // The last path holds a blank, so it is quoted, and it ends in a backslash that then stands
  // right before the closing quote. Unless that backslash is written so that the quote still
  // closes, the arguments after it would be swallowed into the program name.
  for (const char* program :
       {"C:\\Tools\\upd.exe", "/opt/My Tools/upd", "C:\\Program Files\\Corvane\\upd.exe",
        "/tmp/a\tb/upd", "/opt/back\\slash dir\\"}) {
    SCOPED_TRACE(program);
    EXPECT_THAT(runonce::SplitCommandLine(RunOnceCommand(program, 3, "KM0M")),
                ElementsAre(program, "/CVCHECK", "3", "KM0M"));
  }
  // Versions that need quoting: blanks (a 4-character revision may hold one), quotes,
  // backslashes before a quote or at the end, nothing at all.
  for (const char* version :
       {"1.0 A", " KM0", "K\tM", "Q\"1", "A\\\"B", "EN\\", "\\\\", "", "\"\""}) {
    // The empty version must come back as a fourth element. Written without quotes it would
    // vanish, leaving two arguments after the switch's place taken by none, and the next start
    // would show the welcome page instead of the check.
    SCOPED_TRACE(version);
    EXPECT_THAT(runonce::SplitCommandLine(RunOnceCommand("/opt/My Tools/upd", 3, version)),
                ElementsAre("/opt/My Tools/upd", "/CVCHECK", "3", version));
  }
}

// -1 stands for text that is not a whole decimal number in the range of int, and "-1" itself gives
// the same value, so callers need a single test for a bad index. A leading plus sign and zeros are
// accepted; blanks, hexadecimal forms and trailing characters are not. 2147483647 is the largest
// value taken, and one more gives -1 instead of wrapping round.
TEST(WizardRunOnce, DriveIndexArgument) {
  const std::pair<const char*, int> cases[] = {
      {"0", 0},
      {"1", 1},
      {"15", 15},
      {"+2", 2},
      {"007", 7},
      {"-0", 0},
      {"-1", -1},
      {"", -1},
      {"+", -1},
      {"1a", -1},
      {" 1", -1},
      {"0x1", -1},
      {"$1", -1},
      {"1.0", -1},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"99999999999999999999", -1},
  };
  for (const auto& [text, index] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseDriveIndex(text), index);
  }
}

// Blanks and control characters go from both ends, also when mixed, as in the blank and \x01 after
// KM0M. A blank inside stays, because a revision may contain one. Text made of blanks alone
// becomes empty.
TEST(WizardRunOnce, TrimRemovesBlanksAndControlCharacters) {
  EXPECT_EQ(TrimBlanks(" \t\r\nKM0M \x01"), "KM0M");
  EXPECT_EQ(TrimBlanks("A B"), "A B");
  EXPECT_EQ(TrimBlanks("  "), "");
}

// ---- The update under the wizard ----

const char* const kUpdating =
    "Waiting for the update operation to complete.\n    \nWARNING: DO not turn off the computer "
    "while the firmware\nis being updated. However,if the progress indicator stops for\nmore "
    "than a minute you will need to restart your computer.\nThe firmware update program will "
    "then continue\nautomatically after the restart.";

// The updating page while the main window's run goes on: its text, no buttons at all, the
// hourglass over the form and its bar, the bar's range taken from the main window's; closing
// the wizard is refused until the run has completed, and ends the application afterwards.
TEST(WizardUpdate, UpdatingPageHoldsTheUserUntilTheRunCompletes) {
  PackageScope package;
  Json description = WizardPackage();
  description["CLOSEAP"] = 0;
  description["REBOOT"] = 0;
  package.Apply(description);
  auto machine = Machine(NtMachine({Velmora('E', "AB12")}));
  WizardStart start("", {"C:\\Tools\\upd.exe"});
  ASSERT_NE(start.wizard, nullptr);
  TMainCV& wizard = *start.wizard;
  // The select page comes first, as it would for a user, and the updating page is then called
  // directly. This passes by the question that Next would ask, so no scripted answer is needed.
  wizard.ShowSelectPage();
  wizard.ShowUpdatingPage();
  // Showing the updating page is itself what starts the run in the main window; the rest of the
  // test depends on it being under way.
  ASSERT_TRUE(start.main->RunInProgress()) << start.Transcript();
  EXPECT_EQ(wizard.wizardState, 3);
  EXPECT_EQ(wizard.lblMessage->Caption(), kUpdating);
  EXPECT_EQ(wizard.lblMessage->Left(), 146);
  EXPECT_EQ(wizard.lblMessage->Top(), 55);
  // Hidden and disabled are checked separately, because a button that is merely hidden could still
  // be enabled.
  for (ui::Button* button : {wizard.btnBack, wizard.btnNext, wizard.btnCancel}) {
    SCOPED_TRACE(button->Name());
    EXPECT_FALSE(button->Visible());
    EXPECT_FALSE(button->Enabled());
  }
  EXPECT_TRUE(wizard.pbar->Visible());
  EXPECT_EQ(wizard.Cursor(), ui::Cursor::kHourGlass);
  EXPECT_EQ(wizard.pbar->Cursor(), ui::Cursor::kHourGlass);
  EXPECT_EQ(wizard.pbar->Min(), start.main->pbar->Min());
  EXPECT_EQ(wizard.pbar->Max(), 360);  // the drive-command path fills the bar in 36 seconds
  EXPECT_TRUE(wizard.tmrT1->Enabled());

  // The flash runs: closing the wizard would end the application under it.
  ASSERT_GT(start.main->threadsRunning, 0);
  // The assertion before this makes sure that a thread is at work; without it the refusal would
  // prove nothing. Messages are processed after the call so that a close that was only queued
  // would show its effect too.
  wizard.Close();
  ui::App().ProcessMessages();
  EXPECT_FALSE(ui::App().Terminated());
  // The application still running is not enough: the same wizard must also still be among the
  // shown forms.
  EXPECT_EQ(WizardStart::Wizard(), &wizard) << "the wizard closed under the flash";

  while (!ui::App().Terminated() && wizard.wizardState != 4) ui::App().HandleMessage();
  // The loop above also stops when the application ends, so this tells a completed run from a
  // program that quit on the way.
  ASSERT_EQ(wizard.wizardState, 4) << start.Transcript();
  EXPECT_EQ(wizard.Cursor(), ui::Cursor::kDefault);
  EXPECT_EQ(wizard.pbar->Cursor(), ui::Cursor::kDefault);
  // With no thread left, the same Close() that was refused above must now go through.
  EXPECT_EQ(start.main->threadsRunning, 0);
  wizard.Close();
  // Ending may take more than one pass over the messages. The limit of five makes a wizard that
  // fails to end the application fail the test instead of hanging it.
  for (int i = 0; i < 5 && !ui::App().Terminated(); ++i) ui::App().ProcessMessages();
  EXPECT_TRUE(ui::App().Terminated());
}

// A run the main window refuses before it touches a drive (a low battery): its warning is shown
// and the wizard goes back to the select page, with the usual cursor and its buttons, so that
// the user can connect the adapter and try again.
TEST(WizardUpdate, ARefusedRunReturnsToTheSelectPageWithoutTheHourglass) {
  PackageScope package;
  package.Apply(WizardPackage());
  Json low = NtMachine({Velmora('E', "AB12")});
  low["power"] = {{"adapterOnline", false}, {"batteryPercent", 10}};
  auto machine = Machine(low);
  WizardStart start("OK\n", {"C:\\Tools\\upd.exe"});
  ASSERT_NE(start.wizard, nullptr);
  TMainCV& wizard = *start.wizard;
  wizard.ShowSelectPage();
  wizard.ShowUpdatingPage();
  EXPECT_FALSE(start.main->RunInProgress());
  EXPECT_NE(start.Transcript().find("== dialog warning"), std::string::npos) << start.Transcript();
  EXPECT_EQ(wizard.wizardState, 2);
  EXPECT_EQ(wizard.Cursor(), ui::Cursor::kDefault);
  EXPECT_EQ(wizard.pbar->Cursor(), ui::Cursor::kDefault);
  EXPECT_TRUE(wizard.btnNext->Enabled());
  EXPECT_TRUE(wizard.btnCancel->Enabled());
}

// The counterpart without a run: on the welcome page nothing holds the wizard open, so the first
// Close() ends the application, although the main window was never closed by the test.
TEST(WizardUpdate, ClosingTheWizardEndsTheApplication) {
  PackageScope package;
  package.Apply(WizardPackage());
  auto machine = Machine(NtMachine({Velmora('E', "AB12")}));
  WizardStart start("", {"C:\\Tools\\upd.exe"});
  ASSERT_NE(start.wizard, nullptr);
  ASSERT_FALSE(ui::App().Terminated());
  start.wizard->Close();
  for (int i = 0; i < 5 && !ui::App().Terminated(); ++i) ui::App().ProcessMessages();
  EXPECT_TRUE(ui::App().Terminated());
}

// A registry that refuses every write, as the Linux registry does when no runner can be
// installed or the program lies where others may change it.
class RefusingRegistry : public platform::Registry {
 public:
  // Creating and opening a key succeed with a dummy handle, so that the refusal strikes at the
  // write of the value and not earlier.
  bool CreateKey(platform::Hive, const std::string&, platform::Handle* key) override {
    *key = 7;
    return true;
  }
  bool OpenKey(platform::Hive, const std::string&, platform::Handle* key) override {
    *key = 7;
    return true;
  }
  bool SetString(platform::Handle, const std::string&, const std::string&) override {
    // Counted so that the test can tell a write that was tried and refused from one that was not
    // tried at all.
    ++writes;
    // The error code is set before returning false, the way a failing system call reports its
    // reason.
    platform::SetLastError(platform::kErrorAccessDenied);
    return false;
  }
  bool GetString(platform::Handle, const std::string&, std::string*) override { return false; }
  bool DeleteValue(platform::Handle, const std::string&) override { return false; }
  bool CloseKey(platform::Handle) override { return true; }
  int writes = 0;
};

// The check after the restart that cannot be registered is said on the complete page, in the
// package's language, with the command that runs it by hand.
TEST(WizardComplete, CheckThatCannotBeRegisteredIsShownWithItsCommand) {
  // `refused` and `command` vary separately, because the memo can also be needed when the registry
  // would accept the write.
  struct Case {
    const char* name;
    Language language;
    bool refused;         // the registry refuses the write
    const char* program;  // command-line argument 0
    const char* command;  // shown; empty: nothing shown
  };
  const char* const kEnglishText =
      "The check after the restart could not be arranged.\n"
      "After the restart, run this command to check the drive:";
  const char* const kChineseText =
      "無法安排重新開機後的檢查。\n重新開機後，請執行下列命令檢查光碟機：";
  const char* const kJapaneseText =
      "再起動後の確認を設定できませんでした。\n"
      "再起動後、次のコマンドを実行してドライブを確認して下さい：";
  // In the last row the registry is willing, but RunOnceCommand gives no line for a path with a
  // quote, so nothing can be registered. The memo still shows a command to type by hand, in which
  // the quote is escaped with a backslash.
  const Case cases[] = {
      {"registered", apptest::kEnglish, false, "C:\\Tools\\upd.exe", ""},
      {"refused, English", apptest::kEnglish, true, "C:\\Tools\\upd.exe",
       "C:\\Tools\\upd.exe /CVCHECK 0 ABCD"},
      {"refused, Chinese", apptest::kChinese, true, "/opt/My Tools/upd",
       "\"/opt/My Tools/upd\" /CVCHECK 0 ABCD"},
      {"refused, Japanese", apptest::kJapanese, true, "C:\\Tools\\upd.exe",
       "C:\\Tools\\upd.exe /CVCHECK 0 ABCD"},
      // A program name with a quote cannot be written as a command line for the restart.
      {"program that cannot be named", apptest::kEnglish, false, "/opt/a\"b/upd",
       "\"/opt/a\\\"b/upd\" /CVCHECK 0 ABCD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageScope package;
    Json description = WizardPackage();
    description["LANGUAGE"] = c.language.number;
    package.Apply(description);
    auto machine = Machine(NtMachine({Velmora('E', "AB12")}, c.language.codePage));
    WrappedMachine wrapped(machine->machine());
    RefusingRegistry refusing;
    // Without the override the wrapped machine is used as it is, which is what the rows with
    // `refused` false rely on.
    if (c.refused) wrapped.registryOverride = &refusing;
    // Installed before the wizard starts so that the application works with the wrapped machine
    // from its first call. Being declared before `start`, it is also removed only after the
    // session has gone.
    platform::testing::ScopedMachine installed(&wrapped);
    WizardStart start("", {c.program});
    ASSERT_NE(start.wizard, nullptr);
    TMainCV& wizard = *start.wizard;
    // The select page is shown first so that a drive is chosen: item 0, the index in the expected
    // commands. The complete page is then called directly, without an update run.
    wizard.ShowSelectPage();
    wizard.ShowCompletePage();
    EXPECT_EQ(wizard.wizardState, 4);
    EXPECT_EQ(wizard.lblMessage->Caption(), kComplete);
    if (c.refused) {
      // One attempt and no retry after the refusal.
      EXPECT_EQ(refusing.writes, 1);
    }
    const bool shown = c.command[0] != '\0';
    ASSERT_EQ(wizard.memShowMsg->Visible(), shown);
    if (!shown) continue;
    // Slots 1 and 2 are Chinese and Japanese here; any other slot takes the English text.
    const char* text = c.language.slot == 1   ? kChineseText
                       : c.language.slot == 2 ? kJapaneseText
                                              : kEnglishText;
    // The source text is converted to the bytes of the package's language before comparing, since
    // the memo holds its text in that encoding. The command is plain ASCII in these rows and needs
    // no conversion. Each line, the last one included, ends with a newline.
    EXPECT_EQ(wizard.memShowMsg->Lines().Text(),
              Bytes(c.language, text) + "\n" + std::string(c.command) + "\n");
    // Below the page text, above the bar.
    EXPECT_GE(wizard.memShowMsg->Top(), wizard.lblMessage->Top() + wizard.lblMessage->Height());
    EXPECT_LE(wizard.memShowMsg->Top() + wizard.memShowMsg->Height(), wizard.pbar->Top());
    if (c.language.slot == 1) {
      // The font's character set has to match the encoding of the bytes, or the Chinese text would
      // be drawn as other characters.
      EXPECT_EQ(wizard.memShowMsg->Font().Charset(), ui::kChineseBig5Charset);
    }
    if (c.language.slot == 2) {
      EXPECT_EQ(wizard.memShowMsg->Font().Charset(), ui::kShiftJisCharset);
      EXPECT_EQ(wizard.memShowMsg->Font().Name(), "MS Gothic");
    }
  }
}

}  // namespace
}  // namespace apptest
