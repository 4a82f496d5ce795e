// Whole update runs of the main window on simulated machines, with the user's answers
// scripted: the drives chosen, the questions, the disc and tray procedure, the workers, the
// completion's report and what each drive ended up with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/frmZephyr.h"
#include "sim/drive.h"
#include "tests/integration/run_fixture.h"
#include "ui/application.h"

namespace {

using runtest::Drive;
using runtest::InOrder;
using runtest::Occurrences;

const char* const kQuestion = "Your drive's Firmware is already the most updated !";
const char* const kSuccess = "Firmware has been updated successfully !";
const char* const kFailure = "Unable to flash firmware. Please contact with your vendor !";
const char* const kRemoveDisc = "Please remove the disc.";
const char* const kEjectFailed = "Unable to eject the disc";
const char* const kPushTray = "Please push the tray in.";

// START STOP UNIT byte 4 values.
constexpr int kEject = 0x02;
constexpr int kLoad = 0x03;
constexpr int kStop = 0x00;

// A WRITE BUFFER that always fails with a medium error: the drive cannot be written.
const std::string kWriteFails =
    R"("faults": [{"kind": "sense", "opcode": "0x3B", "count": 0, "sense": "03/0C/00"}])";

// What a drive ends with.
enum class Outcome {
  kFlashed,    // the package's image committed, the new revision reported
  kFailed,     // written to but nothing committed, the old revision kept
  kUntouched,  // neither tray nor flash commands received
};

// The main window once the run has completed.
struct WindowAfter {
  std::string message;  // lblMsg
  std::string percent;  // lblPercent
  int position = 0;     // the progress bar
  std::string oldFw;    // the version line's current revision; empty: not checked
};

// Back to idle for another run, the version line showing the new revision.
const WindowAfter kIdle{"", "0 %", 0, "KM0M"};

struct RunCase {
  const char* name = "";
  std::string settings = {};
  std::vector<std::string> drives = {};
  std::string answers = {};
  std::vector<std::string> shown = {};     // in this order in the transcript
  std::vector<std::string> notShown = {};  // nowhere in the transcript
  std::map<char, Outcome> outcomes = {};
  std::map<char, std::vector<int>> tray = {};  // START STOP UNIT commands received, in order
  bool staysOpen = false;                      // the window is idle again after the run
  int restarts = 0;                            // restart requests made
  std::string os = {};                         // the machine's "os" member, when not the default
  bool threeImages = false;         // the three-image package instead of the one-image one
  std::map<char, int> images = {};  // the package image a flashed drive holds, when not image 1
  std::uint8_t activation = 0xA0;   // the activation control each flashed drive received
  bool handshake = false;           // each flashed drive was given the right unlock answer
  bool hidden = false;              // the wizard edition: Update on the hidden window, never shown
  std::optional<WindowAfter> window = {};  // checked when given
};

void PrintTo(const RunCase& c, std::ostream* out) {
  *out << c.name;
}

const RunCase kRuns[] = {
    {.name = "ManualEmptyDriveOnlyChecks",
     .settings = R"("CHKDISC": 1)",
     .drives = {Drive('E', 0)},
     .answers = "Update\nOK\n",
     // The label takes "&" as an accelerator mark, as the class library's labels do.
     .shown = {"lblMsg: Check Disc  Tray Status...", "lblMsg: Inquiry ...", kSuccess},
     .notShown = {"Tray Out", kRemoveDisc, kPushTray},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {{'E', {kStop, kStop}}}},
    {.name = "ManualDiscIsEjectedAndTrayClosedBeforeTheFlash",
     .settings = R"("CHKDISC": 1)",
     .drives = {Drive('E', 0, "KM01", R"("disc": true, "removeDiscOnEject": true)")},
     .answers = "Update\nOK\nOK\n",
     .shown = {"lblMsg: Tray Out ...", kRemoveDisc, "lblMsg: Tray In ...",
               "lblMsg: Waiting Drive Ready ...", kSuccess},
     .notShown = {kEjectFailed, kPushTray},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {{'E', {kEject, kLoad, kStop, kStop}}}},
    {.name = "ManualLockedDiscWarnsAndTriesAgain",
     .settings = R"("CHKDISC": 1)",
     .drives = {Drive('E', 0, "KM01",
                      R"("disc": true, "removeDiscOnEject": true,
               "faults": [{"kind": "sense", "opcode": "0x1B", "sense": "05/53/02"}])")},
     .answers = "Update\nOK\nOK\nOK\n",
     .shown = {kEjectFailed, "Please remove the disc manually.", "lblMsg: Tray In ...", kRemoveDisc,
               kSuccess},
     .notShown = {kPushTray},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {{'E', {kEject, kLoad, kEject, kLoad, kStop, kStop}}}},
    {.name = "ManualTrayLeftOpenAsksToPushIt",
     .settings = R"("CHKDISC": 1)",
     .drives = {Drive('E', 0, "KM01",
                      R"("trayOpen": true,
               "faults": [{"kind": "sense", "opcode": "0x1B", "sense": "02/04/00"}])")},
     .answers = "Update\nOK\nOK\n",
     .shown = {"lblMsg: Tray In ...", kPushTray, kSuccess},
     .notShown = {"Tray Out", kRemoveDisc},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {{'E', {kLoad, kLoad, kStop, kStop}}}},
    {.name = "CheckDiscTwoCountsAsNotSet",
     .settings = R"("CHKDISC": 2)",
     .drives = {Drive('E', 0, "KM01", R"("disc": true, "removeDiscOnEject": true)")},
     .answers = "Update\nOK\n",
     .shown = {kSuccess},
     .notShown = {"Check Disc", "Tray Out"},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {{'E', {kStop, kStop}}}},
    {.name = "NotebookEditionConfirmsEjectsAndAlwaysOffersTheRestart",
     .settings = R"("VISUAL_STYLE": 1, "CHKDISC": 1, "REBOOT": 0, "CLOSEAP": 0)",
     .drives = {Drive('E', 0, "KM01", R"("disc": true)")},
     .answers = "OK\nUpdate\nUpdate\nReboot\n",
     .shown = {"Update Confirm ...", "lblOldFW: KM01", "lblNewFW: KM0M",
               "FW updating is completely successful."},
     .notShown = {"Check Disc", "Tray Out", kSuccess},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {{'E', {kEject, kStop, kStop}}},
     .restarts = 1},
    {.name = "UpToDateDriveWithoutTheQuestionSetting",
     .settings = R"("N2OMESSAGE": 0)",
     .drives = {Drive('E', 0, "KM0M")},
     .answers = "Update\nOK\n",
     .shown = {kSuccess},
     .notShown = {kQuestion},
     .outcomes = {{'E', Outcome::kFlashed}}},
    {.name = "UpToDateDriveYesContinues",
     .settings = R"("N2OMESSAGE": 1)",
     .drives = {Drive('E', 0, "KM0M")},
     .answers = "Update\nYes\nOK\n",
     .shown = {kQuestion, kSuccess},
     .notShown = {},
     .outcomes = {{'E', Outcome::kFlashed}}},
    {.name = "UpToDateDriveNoEndsUntouched",
     .settings = R"("N2OMESSAGE": 1)",
     .drives = {Drive('E', 0, "KM0M")},
     .answers = "Update\nNo\n",
     .shown = {kQuestion},
     .notShown = {"Programming", kSuccess, kFailure},
     .outcomes = {{'E', Outcome::kUntouched}}},
    {.name = "AutomodeFlashesEveryQualifyingDriveAndReportsOnce",
     .settings = R"("AUTOMODE": 1)",
     .drives = {Drive('E', 0), Drive('F', 1), Drive('G', 2)},
     .answers = "OK\n",
     .shown = {"lblMsg: Inquiry ...", kSuccess},
     .notShown = {kFailure},
     .outcomes = {{'E', Outcome::kFlashed}, {'F', Outcome::kFlashed}, {'G', Outcome::kFlashed}}},
    {.name = "AutomodeOneFailingDriveFailsTheRun",
     .settings = R"("AUTOMODE": 1)",
     .drives = {Drive('E', 0), Drive('F', 1, "KM01", kWriteFails), Drive('G', 2)},
     .answers = "OK\n",
     .shown = {kFailure},
     .notShown = {kSuccess},
     .outcomes = {{'E', Outcome::kFlashed}, {'F', Outcome::kFailed}, {'G', Outcome::kFlashed}}},
    {.name = "AutomodeAsksPerUpToDateDriveAndNoTouchesNothing",
     .settings = R"("AUTOMODE": 1)",
     .drives = {Drive('E', 0, "KM0M"), Drive('F', 1, "KM0M"), Drive('G', 2)},
     .answers = "Yes\nNo\n",
     .shown = {kQuestion, kQuestion},
     .notShown = {"Programming", kSuccess, kFailure},
     .outcomes = {{'E', Outcome::kUntouched},
                  {'F', Outcome::kUntouched},
                  {'G', Outcome::kUntouched}}},
    {.name = "AutomodeNoAtTheFirstQuestionEndsAtOnce",
     .settings = R"("AUTOMODE": 1)",
     .drives = {Drive('E', 0, "KM0M"), Drive('F', 1, "KM0M")},
     .answers = "No\n",
     .shown = {kQuestion},
     .notShown = {"Programming"},
     .outcomes = {{'E', Outcome::kUntouched}, {'F', Outcome::kUntouched}}},
    // The questions of a run share one answer byte: a question closed without a button must
    // not inherit the Yes given to the question before it.
    {.name = "AutomodeSecondQuestionClosedWithoutAnswerRefuses",
     .settings = R"("AUTOMODE": 1)",
     .drives = {Drive('E', 0, "KM0M"), Drive('F', 1, "KM0M")},
     .answers = "Yes\n:close\n",
     .shown = {kQuestion, kQuestion},
     .notShown = {"Programming"},
     .outcomes = {{'E', Outcome::kUntouched}, {'F', Outcome::kUntouched}}},
    {.name = "ConfirmationClosedWithoutAnswerAfterYesRefuses",
     .settings = R"("VISUAL_STYLE": 1, "N2OMESSAGE": 1)",
     .drives = {Drive('E', 0, "KM0M")},
     .answers = "OK\nUpdate\nYes\n:close\n",
     .shown = {kQuestion, "Update Confirm ..."},
     .notShown = {"Programming", "FW updating is completely successful."},
     .outcomes = {{'E', Outcome::kUntouched}}},
    // A worker that ends while a later drive waits for the user leaves the completion to the
    // last worker: one report, after the second drive was prepared and flashed.
    {.name = "AutomodeEarlyWorkerEndWaitsForTheLaterDrive",
     .settings = R"("AUTOMODE": 1, "CHKDISC": 1)",
     .drives = {Drive('E', 0), Drive('F', 1, "KM01", R"("disc": true, "removeDiscOnEject": true)")},
     .answers = "OK\nOK\n",
     .shown = {kRemoveDisc, "lblMsg: Inquiry ...", kSuccess},
     .notShown = {kFailure},
     .outcomes = {{'E', Outcome::kFlashed}, {'F', Outcome::kFlashed}},
     .tray = {{'E', {kStop, kStop}}, {'F', {kEject, kLoad, kStop, kStop}}}},
    {.name = "FailingDriveReportsTheFailureAndEnds",
     .settings = "",
     .drives = {Drive('E', 0, "KM01", kWriteFails)},
     .answers = "Update\nOK\n",
     .shown = {"lblMsg: Inquiry ...", kFailure},
     .notShown = {kSuccess, "Done."},
     .outcomes = {{'E', Outcome::kFailed}}},
    {.name = "SuccessLeavesTheWindowIdleWhenNotClosing",
     .settings = R"("CLOSEAP": 0)",
     .drives = {Drive('E', 0)},
     .answers = "Update\nOK\n",
     .shown = {"lblMsg: Done.", kSuccess},
     .notShown = {kFailure},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {},
     .staysOpen = true,
     .window = kIdle},
    {.name = "SuccessWithRestartQuestion",
     .settings = R"("REBOOT": 1, "CLOSEAP": 0)",
     .drives = {Drive('E', 0)},
     .answers = "Update\nOK\nNow\n",
     .shown = {kSuccess, "Your computer needs to be rebooted."},
     .notShown = {},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {},
     .restarts = 1},
    // The wizard edition runs the hidden window: no box, the done text and the full bar stay,
    // the version line shows the new revision, then the restart question.
    {.name = "WizardEditionSuccessOffersTheRestartWithoutABox",
     .settings = R"("VISUAL_STYLE": 2, "REBOOT": 1, "CLOSEAP": 0)",
     .drives = {Drive('E', 0)},
     .answers = "Now\n",
     .shown = {"Your computer needs to be rebooted."},
     .notShown = {kSuccess},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {},
     .restarts = 1,
     .hidden = true,
     .window = WindowAfter{"Done.", "100 %", 360, "KM0M"}},
    // Any other style reports nothing and never offers the restart, whatever REBOOT says.
    {.name = "OtherStyleNeitherReportsNorOffersTheRestart",
     .settings = R"("VISUAL_STYLE": 3, "REBOOT": 1, "CLOSEAP": 0)",
     .drives = {Drive('E', 0)},
     .answers = "Update\n",
     .shown = {},
     .notShown = {kSuccess, "Your computer needs to be rebooted."},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {},
     .staysOpen = true,
     .window = WindowAfter{"Done.", "100 %", 360, ""}},
    {.name = "OtherStyleEndsWhenCloseIsSet",
     .settings = R"("VISUAL_STYLE": 4, "REBOOT": 1, "CLOSEAP": 1)",
     .drives = {Drive('E', 0)},
     .answers = "Update\n",
     .shown = {},
     .notShown = {kSuccess, "Your computer needs to be rebooted."},
     .outcomes = {{'E', Outcome::kFlashed}},
     .window = WindowAfter{"Done.", "100 %", 360, ""}},
    // Each drive gets the image of its own rule group, unmasked with that image's table and
    // checksum, whatever the order of the drives.
    {.name = "AutomodeGivesEachDriveTheImageOfItsGroup",
     .settings = R"("AUTOMODE": 1)",
     .drives = {Drive('E', 0, "NC01"), Drive('F', 1, "KM01"), Drive('G', 2, "LB01")},
     .answers = "OK\n",
     .shown = {kSuccess},
     .notShown = {kFailure},
     .outcomes = {{'E', Outcome::kFlashed}, {'F', Outcome::kFlashed}, {'G', Outcome::kFlashed}},
     .threeImages = true,
     .images = {{'E', 3}, {'F', 1}, {'G', 2}}},
    {.name = "SelectedDriveGetsTheImageOfItsGroup",
     .settings = "",
     .drives = {Drive('E', 0, "KM01"), Drive('F', 1, "LB01")},
     .answers = "Update\nOK\n",
     .shown = {"lblNewFW: LB0B", kSuccess},
     .notShown = {kFailure},
     .outcomes = {{'E', Outcome::kUntouched}, {'F', Outcome::kFlashed}},
     .threeImages = true,
     .images = {{'F', 2}}},
    // BOOTCODE 0 activates with 0x80; an author credit ending in "*" adds the unlock exchange.
    {.name = "BootCodeOffAndHandshakeOnReachTheDrive",
     .settings = R"("BOOTCODE": 0, "handshake": true)",
     .drives = {Drive('E', 0)},
     .answers = "Update\nOK\n",
     .shown = {kSuccess},
     .notShown = {kFailure},
     .outcomes = {{'E', Outcome::kFlashed}},
     .activation = 0x80,
     .handshake = true},
    {.name = "JapaneseTexts",
     .settings = R"("LANGUAGE": 2, "CHKDISC": 1)",
     .drives = {Drive('E', 0, "KM01", R"("disc": true, "removeDiscOnEject": true)")},
     .answers = "cmdUpdate\nOK\nOK\n",
     .shown = {"トレイアウト ...", "ディスクを取り外してください。", "トレイイン ...",
               "ファームウェアのアップデートが正常に終了しました。"},
     .notShown = {kSuccess},
     .outcomes = {{'E', Outcome::kFlashed}},
     .tray = {},
     .os = R"({"ansiCodePage": 932})"},
    {.name = "ChineseTexts",
     .settings = R"("LANGUAGE": 1)",
     .drives = {Drive('E', 0, "KM01", kWriteFails)},
     .answers = "cmdUpdate\nOK\n",
     .shown = {"查詢中 ...", "無法更新韌體 ! 請與您的經銷商連絡 !"},
     .notShown = {kFailure},
     .outcomes = {{'E', Outcome::kFailed}},
     .tray = {},
     .os = R"({"ansiCodePage": 950})"},
};

class UpdateRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(UpdateRun, EndsAsTheUserAndTheDrivesDecide) {
  const RunCase& c = GetParam();
  std::string settings = c.settings;
  if (c.threeImages) settings += (settings.empty() ? "" : ", ") + runtest::ThreeImages();
  runtest::Run run(settings, c.drives, c.answers, c.os);
  ASSERT_TRUE(run.ok());
  if (c.hidden) ZephyrMain->cmdUpdateClick(nullptr);
  run.RunUntil([] { return ZephyrMain->updateCompleted && !ZephyrMain->RunInProgress(); },
               !c.hidden);

  EXPECT_EQ(ui::App().Terminated(), !c.staysOpen);
  if (c.staysOpen) {
    // Usable again: buttons and list enabled, the timer off.
    EXPECT_TRUE(ZephyrMain->cmdUpdate->Enabled());
    EXPECT_TRUE(ZephyrMain->cmdClose->Enabled());
    EXPECT_TRUE(ZephyrMain->cboDrives->Enabled());
    EXPECT_FALSE(ZephyrMain->tmr->Enabled());
  }
  if (c.window) {
    EXPECT_TRUE(ZephyrMain->updateCompleted);
    EXPECT_EQ(ZephyrMain->lblMsg->Caption(), c.window->message);
    EXPECT_EQ(ZephyrMain->lblPercent->Caption(), c.window->percent);
    EXPECT_EQ(ZephyrMain->pbar->Position(), c.window->position);
    if (!c.window->oldFw.empty()) {
      EXPECT_EQ(ZephyrMain->lblOldFW->Caption(), c.window->oldFw);
    }
  }
  run.Finish();
  const std::string transcript = run.Transcript();
  SCOPED_TRACE(transcript);

  EXPECT_TRUE(InOrder(transcript, c.shown));
  for (const std::string& part : c.notShown)
    EXPECT_EQ(transcript.find(part), std::string::npos) << part;
  // One report at most, whatever the number of drives.
  EXPECT_LE(Occurrences(transcript, kSuccess), 1);
  EXPECT_LE(Occurrences(transcript, kFailure), 1);
  EXPECT_LE(Occurrences(transcript, "lblMsg: Inquiry ..."), 1);

  for (const auto& [letter, outcome] : c.outcomes) {
    SCOPED_TRACE(std::string("drive ") + letter);
    const sim::Drive& drive = run.drive(letter);
    switch (outcome) {
      case Outcome::kFlashed: {
        const auto image = c.images.find(letter);
        const int n = image == c.images.end() ? 1 : image->second;
        EXPECT_EQ(drive.Commits(), 1);
        EXPECT_TRUE(drive.CommittedFirmware() == runtest::PackageImageBytes(n)) << "image " << n;
        EXPECT_EQ(drive.Revision(), runtest::kThreeImages[n - 1].revision);
        EXPECT_EQ(drive.ActivationControl(), c.activation);
        const sim::UnlockRecord unlock = drive.Unlock();
        EXPECT_EQ(unlock.answered, c.handshake);
        EXPECT_EQ(unlock.right, c.handshake);
        break;
      }
      case Outcome::kFailed:
        EXPECT_GT(runtest::Count(drive, sim::kOpWriteBuffer), 0);
        EXPECT_EQ(drive.Commits(), 0);
        EXPECT_EQ(drive.Revision(), "KM01");
        break;
      case Outcome::kUntouched:
        EXPECT_EQ(runtest::Count(drive, sim::kOpStartStopUnit), 0);
        EXPECT_EQ(runtest::Count(drive, sim::kOpWriteBuffer), 0);
        EXPECT_EQ(drive.Commits(), 0);
        break;
    }
  }
  for (const auto& [letter, commands] : c.tray)
    EXPECT_EQ(runtest::TrayCommands(run.drive(letter)), commands) << "drive " << letter;
  EXPECT_EQ(run.machine().RestartRequests().size(), static_cast<std::size_t>(c.restarts));
}

INSTANTIATE_TEST_SUITE_P(Runs, UpdateRun, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

// The time-based progress: one step per tick over 360 steps, the percentage rounded down, the
// prefix followed by position mod 10 full stops, then the full text once the bar is full.
struct TickCase {
  int positionBefore;
  std::string percent;  // after the tick
  std::string message;  // after the tick
};

const TickCase kTicks[] = {
    {0, "0 %", "Programming ."},
    {179, "50 %", "Programming "},
    {358, "99 %", "Programming ........."},
    {359, "100 %", "Programming "},
    {360, "", "Programming .........."},  // full: the position and the percentage stay
};

TEST(UpdateRunTimer, StepsTheBarAndTellsThePercentAndTheDots) {
  for (const TickCase& c : kTicks) {
    SCOPED_TRACE("position " + std::to_string(c.positionBefore));
    runtest::Run run("", {Drive('E', 0)}, "");
    ASSERT_TRUE(run.ok());
    ZephyrMain->pbar->SetMin(0);
    ZephyrMain->pbar->SetMax(360);
    ZephyrMain->pbar->SetStep(1);
    ZephyrMain->pbar->SetPosition(c.positionBefore);
    ZephyrMain->lblPercent->SetCaption("");
    ZephyrMain->tmrTimer(nullptr);
    EXPECT_EQ(ZephyrMain->pbar->Position(), std::min(c.positionBefore + 1, 360));
    EXPECT_EQ(ZephyrMain->lblPercent->Caption(), c.percent);
    EXPECT_EQ(ZephyrMain->lblMsg->Caption(), c.message);
  }
}

// The labels hold the language's code-page bytes: the texts are written here in UTF-8 and
// converted, independently of the program's byte tables.
TEST(UpdateRunTimer, TextsFollowTheLanguage) {
  struct Case {
    apptest::Language language;
    std::string prefix;  // the programming prefix, UTF-8
  };
  const Case cases[] = {{apptest::kChinese, "寫入快閃記憶體 "},
                        {apptest::kJapanese, "ファームウェアのアップデートが実行中"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.tag);
    runtest::Run run(R"("LANGUAGE": )" + std::to_string(c.language.number), {Drive('E', 0)}, "");
    ASSERT_TRUE(run.ok());
    ZephyrMain->pbar->SetMax(360);
    ZephyrMain->pbar->SetStep(1);
    ZephyrMain->pbar->SetPosition(3);
    ZephyrMain->tmrTimer(nullptr);
    EXPECT_EQ(ZephyrMain->lblMsg->Caption(), apptest::Bytes(c.language, c.prefix + "...."));
    ZephyrMain->pbar->SetPosition(360);
    ZephyrMain->tmrTimer(nullptr);
    // The full text: the prefix and ten full stops, with a blank between in Japanese.
    const std::string blank = c.language.slot == 2 ? " " : "";
    EXPECT_EQ(ZephyrMain->lblMsg->Caption(),
              apptest::Bytes(c.language, c.prefix + blank + ".........."));
  }
}

// A background format in progress is stopped with CLOSE TRACK/SESSION before the flash: as
// often as the drive needs, at most 11 times; never without a disc or a running format.
struct FormatCase {
  const char* name;
  std::string disc;
  int closes;
};

TEST(UpdateRunPreparation, StopsABackgroundFormatWithAtMostElevenCloses) {
  const FormatCase cases[] = {
      {"no disc", R"("disc": false)", 0},
      {"no format", R"("disc": {"backgroundFormat": 0})", 0},
      {"suspended format", R"("disc": {"backgroundFormat": 1})", 0},
      {"stops at once", R"("disc": {"backgroundFormat": 2, "closesToStop": 1})", 1},
      {"stops at the third", R"("disc": {"backgroundFormat": 2, "closesToStop": 3})", 3},
      {"stops at the eleventh", R"("disc": {"backgroundFormat": 2, "closesToStop": 11})", 11},
      {"never stops", R"("disc": {"backgroundFormat": 2, "closesToStop": 50})", 11},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    runtest::Run run("", {Drive('E', 0, "KM01", c.disc)}, "Update\nOK\n");
    ASSERT_TRUE(run.ok());
    run.Finish();
    EXPECT_EQ(runtest::Count(run.drive('E'), sim::kOpCloseTrackSession), c.closes);
    // The unit is stopped after the closes, before the flash's first write.
    const std::vector<sim::CommandRecord> commands = run.drive('E').Commands();
    int lastClose = -1, firstStop = -1, firstWrite = -1;
    for (int i = 0; i < static_cast<int>(commands.size()); ++i) {
      if (commands[i].opcode == sim::kOpCloseTrackSession) lastClose = i;
      if (commands[i].opcode == sim::kOpStartStopUnit && firstStop < 0) firstStop = i;
      if (commands[i].opcode == sim::kOpWriteBuffer && firstWrite < 0) firstWrite = i;
    }
    EXPECT_GT(firstStop, lastClose);
    EXPECT_GT(firstWrite, firstStop);
    EXPECT_EQ(run.drive('E').Revision(), runtest::kNewRevision);
  }
}

// While the workers run the window cannot be closed, the list is held and a second Update
// does nothing; once the run has completed, Close ends the application.
TEST(UpdateRunWhileFlashing, WindowHoldsUntilTheCompletion) {
  runtest::Run run(R"("CLOSEAP": 0)", {Drive('E', 0), Drive('F', 1)}, "Update\nOK\n");
  ASSERT_TRUE(run.ok());
  run.RunUntil([] { return ZephyrMain->threadsRunning > 0; });
  ASSERT_EQ(ZephyrMain->threadsRunning, 1);
  EXPECT_FALSE(ZephyrMain->cboDrives->Enabled());
  EXPECT_FALSE(ZephyrMain->cmdUpdate->Enabled());
  EXPECT_FALSE(ZephyrMain->cmdClose->Enabled());
  EXPECT_TRUE(ZephyrMain->tmr->Enabled());

  ZephyrMain->cmdCloseClick(nullptr);
  ZephyrMain->Close();
  EXPECT_FALSE(ui::App().Terminated());
  const int selected = ZephyrMain->cboDrives->ItemIndex();
  ZephyrMain->cmdUpdateClick(nullptr);
  EXPECT_EQ(ZephyrMain->threadsRunning, 1);
  EXPECT_EQ(ZephyrMain->driveObjects[2], nullptr);

  run.RunUntil([] { return !ZephyrMain->RunInProgress(); });
  ASSERT_FALSE(ui::App().Terminated());
  EXPECT_EQ(ZephyrMain->cboDrives->ItemIndex(), selected);
  EXPECT_TRUE(ZephyrMain->cboDrives->Enabled());
  EXPECT_EQ(ZephyrMain->driveObjects[1], nullptr);
  ZephyrMain->cmdCloseClick(nullptr);
  EXPECT_TRUE(ui::App().Terminated());
  run.Finish();
  // Only the selected drive (the last qualifying one in the list) was flashed.
  EXPECT_EQ(run.drive('F').Revision(), runtest::kNewRevision);
  EXPECT_EQ(run.drive('E').Revision(), "KM01");
}

// The wizard edition drives the hidden main window: its success shows no box and leaves the
// done text, "100 %" and the full bar.
TEST(UpdateRunWizardEdition, SuccessShowsNoBoxAndKeepsTheFullBar) {
  runtest::Run run(R"("VISUAL_STYLE": 2, "CLOSEAP": 0)", {Drive('E', 0)}, "");
  ASSERT_TRUE(run.ok());
  ZephyrMain->cmdUpdateClick(nullptr);
  while (ZephyrMain->RunInProgress() && !ui::App().Terminated()) ui::App().HandleMessage();
  EXPECT_TRUE(ZephyrMain->updateCompleted);
  EXPECT_TRUE(ZephyrMain->runSucceeded);
  EXPECT_EQ(ZephyrMain->lblMsg->Caption(), "Done.");
  EXPECT_EQ(ZephyrMain->lblPercent->Caption(), "100 %");
  EXPECT_EQ(ZephyrMain->pbar->Position(), 360);
  EXPECT_EQ(ZephyrMain->lblOldFW->Caption(), "KM0M");
  ui::App().Terminate();
  run.Finish();
  EXPECT_EQ(run.Transcript().find(kSuccess), std::string::npos);
  EXPECT_EQ(run.drive('E').Revision(), runtest::kNewRevision);
}

}  // namespace
