// The two restart dialogs: texts and fonts per language, the designed frames, and which
// answers ask the simulated machine for a restart. A refused restart shows nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/reboot.h"
#include "dialogs/reboot_tamo.h"
#include "dialogs/tests/dialog_test_support.h"
#include "platform/testing/fake_machine.h"
#include "sim/os/sim_machine.h"
#include "ui/testing/text_session.h"
#include "ui/ui.h"

namespace {

using dialogs::testing::FontIs;
using dialogs::testing::FontSpec;
using dialogs::testing::kGothic8;
using dialogs::testing::kGothic9;
using dialogs::testing::kTahoma8Bold;
using dialogs::testing::Shown;
using ::testing::HasSubstr;
using ::testing::Not;

// The Windows flags EWX_REBOOT (2) and EWX_FORCE (4) combined. The tests compare the whole value,
// so a request lacking either flag fails.
constexpr std::uint32_t kForcedRestart = 6;  // restart | force

// Turns a language number into the index of the expected texts, which is also the language handed
// to Shown. Only numbers above 2 are folded to 0, so callers must pass 0 or more to stay within
// the three-entry tables.
std::int32_t ShownAs(std::int32_t language) {
  return language <= 2 ? language : 0;  // 3 to 9 are English
}

// Keeps a text session open from before the test body until after it, so each dialog is created
// and freed inside it. The tests on this fixture inspect properties only and do not call
// ShowModal.
class RebootTextsTest : public ::testing::Test {
 protected:
  ui::testing::TextSession session{""};
};

TEST_F(RebootTextsTest, RebootQuestionPerLanguage) {
  struct Texts {
    std::string caption, label, later, now;
  };
  // The order is the language number: English, Traditional Chinese, Japanese. The texts are
  // readable UTF-8 here and pass through Shown before each comparison, because the dialog holds
  // Big5 or Shift-JIS bytes.
  const Texts texts[3] = {
      {"Reboot Warning", "Your computer needs to be rebooted.", "Later", "Now"},
      {"重新啟動警告", "您的電腦必須重新啟動 !", "稍後", "立即"},
      {"再起動警告", "システムを再起動する必要があります。 !", "あとで", "いま"},
  };
  for (std::int32_t language = 0; language <= 9; ++language) {
    SCOPED_TRACE("language " + std::to_string(language));
    const std::int32_t shown = ShownAs(language);
    const Texts& want = texts[shown];
    // A new dialog for each language, so that a text or font left over from the previous round
    // cannot satisfy a check.
    auto* dialog = new TReboot(&ui::App());
    dialog->ApplyLanguage(language);
    EXPECT_EQ(dialog->Caption(), Shown(shown, want.caption));
    EXPECT_EQ(dialog->Label1->Caption(), Shown(shown, want.label));
    EXPECT_EQ(dialog->cmdRebootLater->Caption(), Shown(shown, want.later));
    EXPECT_EQ(dialog->cmdRebootNow->Caption(), Shown(shown, want.now));
    // Only Japanese swaps the fonts, and to different sizes: 9 points for the label, 8 for the
    // buttons. Chinese keeps the same bold Tahoma as English.
    EXPECT_TRUE(FontIs(*dialog->Label1, shown == 2 ? kGothic9 : kTahoma8Bold));
    // FontIs does not compare colours, so this separate check is what catches a font change that
    // loses the navy.
    EXPECT_EQ(dialog->Label1->Font().Color(), ui::kClNavy);
    EXPECT_TRUE(FontIs(*dialog->cmdRebootLater, shown == 2 ? kGothic8 : kTahoma8Bold));
    EXPECT_TRUE(FontIs(*dialog->cmdRebootNow, shown == 2 ? kGothic8 : kTahoma8Bold));
    // The caption keeps the form font.
    EXPECT_TRUE(FontIs(*dialog, {"MS Sans Serif", 8, 0, dialog->Font().Charset()}));
    // The checks above are EXPECT rather than ASSERT, so the dialog is freed even after a
    // mismatch.
    dialog->Free();
  }
}

TEST_F(RebootTextsTest, RestartNoticePerLanguage) {
  struct Texts {
    std::string caption, label1, label2, reboot;
  };
  // Same index order as the language numbers. The second label's text contains a "\n" in all three
  // languages, and that line break is part of the exact comparison.
  const Texts texts[3] = {
      {"Reboot Warning", "FW updating is completely successful.",
       "After reboot, updated program will be available.\nPlease shutdown Windows and reboot.",
       "Reboot"},
      {"重新啟動警告", "韌體更新已經完全成功 !",
       "新的韌體在重新啟動之後才能正常運作.\n請關閉視窗作業系統並重新啟動.", "重新啟動"},
      {"再起動警告", "ファームウェアのアップデートは、正常に終了しました。",
       "更新された内容は、コンピュータの再起動後有効になります。\n"
       "Windowsを終了し、コンピュータを再起動してください。",
       "再起動"},
  };
  for (std::int32_t language = 0; language <= 9; ++language) {
    SCOPED_TRACE("language " + std::to_string(language));
    const std::int32_t shown = ShownAs(language);
    const Texts& want = texts[shown];
    auto* dialog = new TRebootTAMO(&ui::App());
    dialog->ApplyLanguage(language);
    EXPECT_EQ(dialog->Caption(), Shown(shown, want.caption));
    EXPECT_EQ(dialog->Label1->Caption(), Shown(shown, want.label1));
    EXPECT_EQ(dialog->Label2->Caption(), Shown(shown, want.label2));
    EXPECT_EQ(dialog->cmdRebootTAMONow->Caption(), Shown(shown, want.reboot));
    // The same font split as in the reboot question: 9-point Gothic on both labels and 8-point on
    // the button for Japanese, bold Tahoma otherwise.
    EXPECT_TRUE(FontIs(*dialog->Label1, shown == 2 ? kGothic9 : kTahoma8Bold));
    EXPECT_TRUE(FontIs(*dialog->Label2, shown == 2 ? kGothic9 : kTahoma8Bold));
    EXPECT_TRUE(FontIs(*dialog->cmdRebootTAMONow, shown == 2 ? kGothic8 : kTahoma8Bold));
    // The second label keeps its designed box and wraps inside it.
    EXPECT_EQ(dialog->Label2->Width(), 329);
    EXPECT_EQ(dialog->Label2->Height(), 45);
    dialog->Free();
  }
}

// ApplyLanguage is not called here, so these are the values the constructors leave behind.
TEST_F(RebootTextsTest, OuterSizesAndButtonsAsDesigned) {
  auto* reboot = new TReboot(&ui::App());
  auto* notice = new TRebootTAMO(&ui::App());
  // The designed sizes are outer sizes: frame and title bar included.
  EXPECT_EQ(reboot->Width(), 310);
  EXPECT_EQ(reboot->Height(), 131);
  // The client size is derived from the frame instead of being a fixed number. With a frame 6 wide
  // in total, for instance, 304 would remain.
  EXPECT_EQ(reboot->ClientWidth(), 310 - reboot->FrameWidth());
  EXPECT_EQ(reboot->ClientHeight(), 131 - reboot->FrameHeight());
  EXPECT_EQ(notice->Width(), 402);
  EXPECT_EQ(notice->Height(), 174);
  // Every control fits in the client area that is left.
  for (ui::Form* form : {static_cast<ui::Form*>(reboot), static_cast<ui::Form*>(notice)}) {
    EXPECT_EQ(form->BorderIcons(), 0u);
    EXPECT_EQ(form->Position(), ui::FormPosition::kOwnerFormCenter);
    for (ui::Control* c : form->Controls()) {
      // A control may touch the edge exactly but not pass it. The check runs against the reduced
      // client area, where a control laid out for the full outer size would be cut off.
      EXPECT_LE(c->Left() + c->Width(), form->ClientWidth()) << c->Name();
      EXPECT_LE(c->Top() + c->Height(), form->ClientHeight()) << c->Name();
    }
  }
  EXPECT_EQ(reboot->cmdRebootNow->ButtonKind(), ui::BitBtnKind::kYes);
  EXPECT_TRUE(reboot->cmdRebootNow->Default());
  EXPECT_EQ(reboot->cmdRebootLater->ButtonKind(), ui::BitBtnKind::kClose);
  // With no cancel button Esc presses nothing, which is why the Esc case further down needs a
  // ":close" after it to end the dialog.
  EXPECT_FALSE(reboot->cmdRebootLater->Cancel());
  EXPECT_EQ(reboot->cmdRebootLater->Hint(), "Reboot Later");
  EXPECT_EQ(reboot->cmdRebootNow->Hint(), "Reboot Now");
  EXPECT_TRUE(notice->cmdRebootTAMONow->Default());
  EXPECT_FALSE(notice->cmdRebootTAMONow->Cancel());
  EXPECT_EQ(notice->cmdRebootTAMONow->Hint(), "RebootTAMO Now");
  // Design captions before localisation keep their accelerators.
  EXPECT_EQ(reboot->cmdRebootLater->Caption(), "&Later");
  EXPECT_EQ(reboot->cmdRebootNow->Caption(), "&Now");
  reboot->Free();
  notice->Free();
}

// One showing of a restart dialog on a simulated machine.
struct RestartCase {
  const char* what;
  bool notice;  // TRebootTAMO, else TReboot
  std::int32_t language;
  const char* machine;  // machine file
  // The scripted user, one action to a line: a button's caption presses it, an empty line is
  // Enter, and a word with a leading colon is a command such as ":esc" or ":close". Captions are
  // readable UTF-8.
  std::string input;
  // Empty means that no request may arrive at all, not that one arrives and is refused.
  std::vector<std::uint32_t> requests;  // flags of the restart requests that reached the system
};

const char* const kNt = R"({"os": {"family": "NT"}})";
// Differs from kNt only in the missing privilege, so a different outcome can be put down to that
// alone.
const char* const kNtWithoutPrivilege = R"({"os": {"family": "NT", "shutdownPrivilege": false}})";
// The user is no administrator here, yet the restart cases on this machine still expect a request
// to go through.
const char* const k9x = R"({"os": {"family": "9x", "administrator": false}})";

// Runs each case on a machine of its own, then compares the complete list of restart flags. The
// list comparison also fails on a second request, which a check for "at least one" would let pass.
TEST(RebootRestart, OnlyNowAndRebootAskForARestart) {
  const RestartCase cases[] = {
      {"Now", false, 0, kNt, "Now\n", {kForcedRestart}},
      {"Enter presses Now", false, 0, kNt, "\n", {kForcedRestart}},
      {"Later", false, 0, kNt, "Later\n", {}},
      {"Esc does nothing, then Alt+F4", false, 0, kNt, ":esc\n:close\n", {}},
      {"Alt+F4", false, 0, kNt, ":close\n", {}},
      {"Japanese Now", false, 2, kNt, "いま\n", {kForcedRestart}},
      {"Japanese Later", false, 2, kNt, "あとで\n", {}},
      {"Now on the 9x family", false, 0, k9x, "Now\n", {kForcedRestart}},
      {"Now without the shutdown privilege", false, 0, kNtWithoutPrivilege, "Now\n", {}},
      {"Reboot", true, 0, kNt, "Reboot\n", {kForcedRestart}},
      {"Enter presses Reboot", true, 0, kNt, "\n", {kForcedRestart}},
      {"Japanese Reboot", true, 2, kNt, "再起動\n", {kForcedRestart}},
      {"Alt+F4 on the notice", true, 0, kNt, ":close\n", {}},
      {"Reboot on the 9x family", true, 1, k9x, "\n", {kForcedRestart}},
      {"Reboot without the shutdown privilege", true, 0, kNtWithoutPrivilege, "Reboot\n", {}},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto machine = sim::os::SimMachine::FromJson(c.machine, &error);
    // Ends the test with the parser's message if the machine text cannot be used; the pointer is
    // moved from on the next line.
    ASSERT_NE(machine, nullptr) << error;
    // Takes over the machine, which from here on is reached through `installed`. It is declared
    // before the session, so it is still in place when the session is destroyed.
    sim::os::ScopedSimMachine installed(std::move(machine));
    ui::testing::TextSession session(c.input);
    ui::Form* dialog = nullptr;
    // ApplyLanguage is called through the concrete class in each branch; the steps after the
    // branch need only the ui::Form pointer.
    if (c.notice) {
      auto* notice = new TRebootTAMO(&ui::App());
      notice->ApplyLanguage(c.language);
      dialog = notice;
    } else {
      auto* reboot = new TReboot(&ui::App());
      reboot->ApplyLanguage(c.language);
      dialog = reboot;
    }
    dialog->ShowModal();
    // Ending the modal run hides the dialog but leaves the object alive, so it can still be
    // questioned here and must then be freed.
    EXPECT_FALSE(dialog->Visible());
    dialog->Free();

    std::vector<std::uint32_t> flags;
    for (const sim::os::RestartRequest& r : installed->RestartRequests()) {
      flags.push_back(r.flags);
      // Refusal by the system is not covered here: each request that was recorded must also have
      // been accepted. Without the privilege the list is empty and this line is not reached.
      EXPECT_TRUE(r.accepted);
    }
    EXPECT_EQ(flags, c.requests);
    // Nothing but the dialog itself was shown: no message about the restart.
    const std::string transcript = session.Transcript();
    EXPECT_THAT(transcript, Not(HasSubstr("== box")));
    EXPECT_THAT(transcript, Not(HasSubstr("== dialog")));
    // Shows that the script itself ended the dialog instead of running out while it was still
    // open.
    EXPECT_THAT(transcript, Not(HasSubstr("end of input")));
  }
}

// Here the request does reach the system and is turned down, unlike the cases without the
// privilege, where none arrives. The dialog must close just the same.
TEST(RebootRestart, RequestRefusedBySystemIsNotReported) {
  for (bool notice : {false, true}) {
    SCOPED_TRACE(notice ? "notice" : "question");
    platform::testing::FakeMachine machine;
    machine.securityFake.exitAllowed = false;
    platform::testing::ScopedMachine installed(&machine);
    // Enter presses the default button, which is the restarting one in both dialogs. The script
    // therefore works on the design captions, without ApplyLanguage.
    ui::testing::TextSession session("\n");
    ui::Form* dialog = notice ? static_cast<ui::Form*>(new TRebootTAMO(&ui::App()))
                              : static_cast<ui::Form*>(new TReboot(&ui::App()));
    dialog->ShowModal();
    EXPECT_FALSE(dialog->Visible());
    dialog->Free();
    // Exactly one entry: the refused request is recorded, and it is not tried again.
    EXPECT_EQ(machine.securityFake.exitRequests, std::vector<std::uint32_t>{kForcedRestart});
    EXPECT_THAT(session.Transcript(), Not(HasSubstr("== box")));
    EXPECT_THAT(session.Transcript(), Not(HasSubstr("== dialog")));
  }
}

}  // namespace
