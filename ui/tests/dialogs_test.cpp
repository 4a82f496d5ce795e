// Message dialogs and message boxes: captions, buttons, default and cancel buttons, answers.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/fake_machine.h"
#include "ui/testing/text_session.h"
#include "ui/ui.h"

namespace ui {
namespace {

using ::testing::HasSubstr;

// The transcript is held as a string of its own, because the session that produced it is destroyed
// when ShowFromLoop returns.
struct Shown {
  int result;
  std::string transcript;
};

// Opens the dialog from a posted closure, so that it appears while the session's loop is running,
// with `input` as the typed lines. The closure may capture locals by reference because Run
// executes it before they go out of scope. Terminate comes after `show`, since a dialog opened
// after Terminate answers Cancel without reading input.
template <class F>
Shown ShowFromLoop(const std::string& input, F show) {
  testing::TextSession session(input);
  // Stands for "no answer yet" until the closure has stored the dialog's result.
  int result = -1;
  App().Post([&] {
    result = show();
    App().Terminate();
  });
  session.Run();
  return {result, session.Transcript()};
}

// Each row gets a session of its own, so unread input cannot reach the next row. An empty line
// presses the default button, while an empty input is the end of input and takes the (Esc) button:
// with Yes and No, "\n" gives Yes and "" gives No.
TEST(MessageDlg, CaptionsButtonsAndAnswers) {
  using B = MsgDlgBtn;
  struct Case {
    MsgDlgType type;
    MsgDlgButtons buttons;
    const char* input;
    const char* header;
    // Matched as a substring, so a row may give just the part of the button line that matters to
    // it.
    const char* buttonLine;
    int result;
  };
  const Case cases[] = {
      {MsgDlgType::kError, B::kOk, "\n", "== dialog error: Error", "buttons: [OK] (Enter) (Esc)",
       kMrOk},
      {MsgDlgType::kError, B::kOk, ":esc\n", "== dialog error: Error", "[OK]", kMrOk},
      {MsgDlgType::kWarning, B::kYes | B::kNo, "\n", "== dialog warning: Warning",
       "buttons: [Yes] (Enter) [No] (Esc)", kMrYes},
      {MsgDlgType::kWarning, B::kYes | B::kNo, "", "== dialog warning: Warning", "[No] (Esc)",
       kMrNo},
      {MsgDlgType::kWarning, B::kOk | B::kCancel, "Cancel\n", "== dialog warning: Warning",
       "buttons: [OK] (Enter) [Cancel] (Esc)", kMrCancel},
      {MsgDlgType::kInformation, B::kOk, "OK\n", "== dialog information: Information", "[OK]",
       kMrOk},
      {MsgDlgType::kConfirmation, B::kYes | B::kNo, "n\n", "== dialog confirmation: Confirm",
       "[Yes] (Enter) [No] (Esc)", kMrNo},
      // The close box answers Cancel even without a Cancel button.
      {MsgDlgType::kConfirmation, B::kYes | B::kNo, ":close\n", "== dialog confirmation: Confirm",
       "[No]", kMrCancel},
  };
  for (const Case& c : cases) {
    const Shown shown =
        ShowFromLoop(c.input, [&] { return MessageDlg("Text of the dialog", c.type, c.buttons); });
    EXPECT_EQ(shown.result, c.result) << c.header << " / " << c.input;
    // Joining header and text in one substring also checks that the text follows directly below
    // the header, indented by three spaces.
    EXPECT_THAT(shown.transcript, HasSubstr(std::string(c.header) + "\n   Text of the dialog\n"));
    EXPECT_THAT(shown.transcript, HasSubstr(c.buttonLine));
  }
}

// With no icon flag the header says "message". kMbDefButton2 moves Enter to the second button, so
// an empty line answers No in the last row.
TEST(MessageBoxA, FlagsChooseButtonsIconAndHowItCloses) {
  struct Case {
    std::uint32_t flags;
    const char* input;
    const char* header;
    int result;
  };
  const Case cases[] = {
      {kMbOk | kMbIconError, "\n", "== box error: Error FS 002", kMrOk},
      {kMbOk | kMbIconError, ":close\n", "== box error: Error FS 002", kMrOk},  // OK only: OK
      {kMbOkCancel | kMbIconWarning, ":esc\n", "== box warning: Error FS 002", kMrCancel},
      {kMbYesNo | kMbIconInformation, "No\n", "== box information: Error FS 002", kMrNo},
      {kMbYesNo | kMbDefButton2, "\n", "== box message: Error FS 002", kMrNo},
  };
  for (const Case& c : cases) {
    // The line break inside the text starts a new transcript line with the same indent.
    const Shown shown = ShowFromLoop(c.input, [&] {
      return MessageBoxA("LoadLibrary:\nWNASPI32.DLL not found.", "Error FS 002", c.flags);
    });
    EXPECT_EQ(shown.result, c.result) << c.header << " / " << c.input;
    EXPECT_THAT(shown.transcript, HasSubstr(std::string(c.header) +
                                            "\n   LoadLibrary:\n   WNASPI32.DLL not found.\n"));
  }
}

// Unlike MessageDlg with Yes and No, where the close box answers Cancel, this box refuses both
// :close and :esc and keeps reading until "Yes" names a button.
TEST(MessageBoxA, YesNoCannotBeClosedWithoutAnAnswer) {
  const Shown shown = ShowFromLoop(":close\n:esc\nYes\n",
                                   [] { return MessageBoxA("Continue?", nullptr, kMbYesNo); });
  EXPECT_EQ(shown.result, kMrYes);
  EXPECT_THAT(shown.transcript, HasSubstr("== box message: Error\n"));  // no caption: "Error"
  EXPECT_THAT(shown.transcript, HasSubstr("? this window cannot be closed"));
  EXPECT_THAT(shown.transcript, HasSubstr("? there is no cancel button"));
}

TEST(ApplicationMessageBox, ShowsTheCaptionGivenWithTheErrorIcon) {
  const Shown shown = ShowFromLoop(
      "\n", [] { return App().MessageBox("Access denied !", "Error ...", kMbOk | kMbIconError); });
  EXPECT_EQ(shown.result, kMrOk);
  EXPECT_THAT(shown.transcript, HasSubstr("== box error: Error ...\n   Access denied !\n"));
}

TEST(MessageDlg, TextsAreShownInTheMachinesCodePage) {
  // Declared before `scoped`, which is given its address, so that the machine outlives it.
  platform::testing::FakeMachine machine;
  machine.localeFake.codePage = 950;
  platform::testing::ScopedMachine scoped(&machine);
  // "無法更新韌體 !" in Big5.
  const Shown shown = ShowFromLoop("\n", [] {
    return MessageDlg("\xB5\x4C\xAA\x6B\xA7\xF3\xB7\x73\xB6\xB4\xC5\xE9 !", MsgDlgType::kError,
                      MsgDlgBtn::kOk);
  });
  EXPECT_THAT(shown.transcript, HasSubstr("   無法更新韌體 !\n"));
}

// "Yes" is waiting in the input, but the dialog must not consume it: a line that is read appears
// in the transcript after "> ". ShowFromLoop calls Terminate a second time afterwards, so a
// repeated call has to be harmless.
TEST(MessageDlg, AfterTerminateReturnsCancelWithoutReadingAnAnswer) {
  const Shown shown = ShowFromLoop("Yes\n", [] {
    App().Terminate();
    return MessageDlg("Late question", MsgDlgType::kConfirmation, MsgDlgBtn::kYes | MsgDlgBtn::kNo);
  });
  EXPECT_EQ(shown.result, kMrCancel);
  EXPECT_THAT(shown.transcript, ::testing::Not(HasSubstr("> Yes")));
}

}  // namespace
}  // namespace ui
