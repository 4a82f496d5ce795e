// The already-up-to-date question: texts and fonts per language and visual style, the layout
// after localisation, and the answer byte for every way the dialog can end.
#include "dialogs/show_msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dialogs/tests/dialog_test_support.h"
#include "platform/testing/fake_machine.h"
#include "ui/frontend.h"
#include "ui/testing/text_session.h"
#include "ui/ui.h"

namespace {

using dialogs::testing::FontIs;
using dialogs::testing::FontSpec;
using dialogs::testing::kGothic8;
using dialogs::testing::kTahoma8;
using dialogs::testing::Shown;
using ::testing::HasSubstr;

// Expected on the label in one combination only: English text with visual style 2.
const FontSpec kTahoma9Big5{"Tahoma", 9, 0, ui::kChineseBig5Charset};

struct Expected {
  // Compared as it stands, without Shown, so it must be plain ASCII. The label and button texts
  // below are converted first.
  std::string caption;
  std::string label;  // readable UTF-8
  std::string yes;
  std::string no;
  FontSpec labelFont;
  FontSpec buttonFont;
};

const std::string kEnglishQuestion =
    "Your drive's Firmware is already the most updated !\nDo you wish to continue ?";
// The text the label is designed with: one line with a blank at its end. It shows only when
// ApplyLanguage leaves the texts alone.
const std::string kDesignLabel = "Your drive's Firmware is already the most updated ! ";

// What ApplyLanguage(language, visualStyle) gives for languages 0, 1 and 2.
Expected ExpectedFor(std::int32_t language, std::int32_t visualStyle) {
  // Tested before the language, because style 3 lies outside 0 to 2 and leaves texts and fonts as
  // designed. Language 2 with style 3 therefore still expects the English design label in Tahoma.
  if (visualStyle == 3) return {"ShowMsg", kDesignLabel, "&Yes", "&No", kTahoma8, kTahoma8};
  switch (language) {
    case 1:
      // Chinese keeps the design fonts with their ANSI character set in styles 0 to 2; only the
      // texts change.
      return {"Warning", "您的光碟機韌體已經是最新版本 !\n您確定要繼續嗎 ?",
              "確定",    "取消",
              kTahoma8,  kTahoma8};
    case 2:
      return {"Warning",
              "お客様のドライブのファームウェアはすでに最新バージョンになっています。 \n"
              "継続しますか？",
              "はい",
              "いいえ",
              kGothic8,
              kGothic8};
    default:
      // The one place where the visual style matters among 0 to 2: style 2 gives the label the
      // 9-point Big5 font, while the buttons stay at Tahoma 8.
      return {
          "Warning", kEnglishQuestion, "&Yes", "&No", visualStyle == 2 ? kTahoma9Big5 : kTahoma8,
          kTahoma8};
  }
}

class ShowMsgTest : public ::testing::Test {
 protected:
  ui::testing::TextSession session{""};
};

// Covers 4 styles by 10 languages, 40 dialogs in all, each compared with what ExpectedFor gives.
TEST_F(ShowMsgTest, TextsAndFontsPerLanguageAndVisualStyle) {
  for (std::int32_t style = 0; style <= 3; ++style) {
    for (std::int32_t language = 0; language <= 9; ++language) {
      SCOPED_TRACE("language " + std::to_string(language) + ", visual style " +
                   std::to_string(style));
      // Languages 3 to 9 are English.
      const std::int32_t shownAs = language <= 2 ? language : 0;
      const Expected want = ExpectedFor(shownAs, style);
      auto* dialog = new TShowMsg(&ui::App());
      dialog->ApplyLanguage(language, style);
      EXPECT_EQ(dialog->Caption(), want.caption);
      // Shown may be given language 1 or 2 even for style 3, where the text stays English: ASCII
      // has the same bytes in both code pages.
      EXPECT_EQ(dialog->lblShowMsg->Caption(), Shown(shownAs, want.label));
      EXPECT_EQ(dialog->cmdYes->Caption(), Shown(shownAs, want.yes));
      EXPECT_EQ(dialog->cmdNo->Caption(), Shown(shownAs, want.no));
      EXPECT_TRUE(FontIs(*dialog->lblShowMsg, want.labelFont));
      EXPECT_TRUE(FontIs(*dialog->cmdYes, want.buttonFont));
      EXPECT_TRUE(FontIs(*dialog->cmdNo, want.buttonFont));
      dialog->Free();
    }
  }
}

// Checks the geometry by formula from the label's real size, so it holds for any text. Style 3 is
// included because the layout step runs even when texts and fonts are left alone.
TEST_F(ShowMsgTest, LayoutFollowsTheLabelInEveryStyle) {
  for (std::int32_t style = 0; style <= 3; ++style) {
    for (std::int32_t language = 0; language <= 2; ++language) {
      SCOPED_TRACE("language " + std::to_string(language) + ", visual style " +
                   std::to_string(style));
      auto* dialog = new TShowMsg(&ui::App());
      dialog->ApplyLanguage(language, style);
      const ui::Label& label = *dialog->lblShowMsg;
      // The label sized itself to its text: as wide as its longest line, one line per "\n".
      const ui::TextExtent text = ui::MeasureText(label.Font(), label.Caption(), 0);
      // The text is measured in the font the label ended up with. A layout computed before the
      // font or caption was changed would be based on a stale width.
      EXPECT_EQ(label.Width(), text.width);
      // The design label of style 3 has no line break; the localised questions each have exactly
      // one.
      const int lines = style == 3 ? 1 : 2;
      EXPECT_EQ(label.Height(), lines * ui::MeasureText(label.Font(), "X", 0).height);

      // Outer width: the picture, the label and 34; the buttons 10 apart about its middle.
      const int width = 32 + label.Width() + 34;
      // A label 300 wide gives 32 + 300 + 34 = 366. Yes then starts at 183 - 77 - 5 = 101 and ends
      // at 178, and No starts at 183 + 5 = 188, leaving the gap of 10.
      EXPECT_EQ(dialog->Width(), width);
      EXPECT_EQ(dialog->ClientWidth(), width - dialog->FrameWidth());
      // The middle is that of the outer width, not of the client area. Working from ClientWidth
      // would give other positions, shifted by half the frame.
      EXPECT_EQ(dialog->cmdYes->Left(), width / 2 - 77 - 5);
      EXPECT_EQ(dialog->cmdNo->Left(), width / 2 + 5);
      // Uses the button's real width, so it also confirms the 77 assumed in the formula above.
      EXPECT_EQ(dialog->cmdNo->Left() - (dialog->cmdYes->Left() + dialog->cmdYes->Width()), 10);
      // The dialog's height and the rows stay as designed.
      EXPECT_EQ(dialog->ClientHeight(), 104);
      EXPECT_EQ(dialog->cmdYes->Top(), 68);
      EXPECT_EQ(dialog->cmdNo->Top(), 68);
      dialog->Free();
    }
  }
}

// The state before ApplyLanguage. The designed buttons are 6 apart (110 + 77 = 187, next at 193);
// the layout step later widens that to 10.
TEST_F(ShowMsgTest, DesignedAsAQuestionWithDefaultAndCancelButtons) {
  auto* dialog = new TShowMsg(&ui::App());
  EXPECT_EQ(dialog->ClientWidth(), 362);
  EXPECT_EQ(dialog->ClientHeight(), 104);
  EXPECT_EQ(dialog->BorderStyle(), ui::BorderStyle::kDialog);
  EXPECT_EQ(dialog->BorderIcons(), ui::kBiSystemMenu);
  EXPECT_EQ(dialog->Position(), ui::FormPosition::kOwnerFormCenter);
  EXPECT_TRUE(FontIs(*dialog, {"MS Sans Serif", 8, 0, dialog->Font().Charset()}));
  struct Place {
    ui::Control* control;
    int left, top, width, height;
  };
  for (const Place& p :
       {Place{dialog->Image1, 8, 16, 32, 32}, Place{dialog->cmdYes, 110, 68, 77, 25},
        Place{dialog->cmdNo, 193, 68, 77, 25}}) {
    SCOPED_TRACE(p.control->Name());
    EXPECT_EQ(p.control->Left(), p.left);
    EXPECT_EQ(p.control->Top(), p.top);
    EXPECT_EQ(p.control->Width(), p.width);
    EXPECT_EQ(p.control->Height(), p.height);
  }
  EXPECT_EQ(dialog->lblShowMsg->Left(), 60);
  EXPECT_EQ(dialog->lblShowMsg->Top(), 27);
  // These two roles decide what the keyboard does: Enter presses Yes and Esc presses No. The
  // scripted answers further down depend on them.
  EXPECT_TRUE(dialog->cmdYes->Default() && !dialog->cmdYes->Cancel());
  EXPECT_TRUE(dialog->cmdNo->Cancel() && !dialog->cmdNo->Default());
  EXPECT_EQ(dialog->cmdYes->ModalResult(), ui::kMrYes);
  EXPECT_EQ(dialog->cmdNo->ModalResult(), ui::kMrNo);
  EXPECT_EQ(dialog->cmdYes->Hint(), "Yes");
  EXPECT_EQ(dialog->cmdNo->Hint(), "No");
  EXPECT_TRUE(dialog->cmdYes->ShowHint() && dialog->cmdNo->ShowHint());
  for (ui::BitBtn* button : {dialog->cmdYes, dialog->cmdNo}) {
    EXPECT_EQ(button->NumGlyphs(), 2);
    // Two square pictures side by side in one bitmap, so the width must be twice the height for
    // NumGlyphs to split it evenly.
    EXPECT_EQ(button->Glyph().Width(), 2 * button->Glyph().Height());
  }
  EXPECT_EQ(dialog->Image1->Picture().Width(), 32);
  EXPECT_EQ(dialog->Image1->Picture().Height(), 32);
  // The target is null until SetAnswerTarget is called, so a new dialog has nowhere to write.
  EXPECT_EQ(dialog->answerTarget, nullptr);
  dialog->Free();
}

// The dialog shown modally with the terminal front-end answering `input`; the answer byte
// starts as `initial`.
struct Answer {
  const char* what;
  std::int32_t language;
  std::uint32_t codePage;  // the machine's ANSI code page
  std::string input;
  // Where a button is pressed this is the opposite of the expected byte, so a missing write cannot
  // pass unnoticed. Where the dialog is merely closed, both are equal.
  std::uint8_t initial;
  std::uint8_t expected;
};

// The value 0x5A shows that closing really leaves the byte alone: code that stored 0 or 1, or
// reduced the old value to one of them, would fail.
TEST(ShowMsgAnswer, EachWayOfEndingWritesOrKeepsTheByte) {
  const Answer cases[] = {
      {"Yes button", 0, 1252, "Yes\n", 0, 1},
      {"No button", 0, 1252, "No\n", 1, 0},
      {"accelerator Y", 0, 1252, "y\n", 0, 1},
      {"Enter presses Yes", 0, 1252, "\n", 0, 1},
      {"Esc presses No", 0, 1252, ":esc\n", 1, 0},
      {"close box keeps 0", 0, 1252, ":close\n", 0, 0},
      {"close box keeps 1", 0, 1252, ":close\n", 1, 1},
      {"close box keeps any value", 0, 1252, ":close\n", 0x5A, 0x5A},
      {"Chinese Yes", 1, 950, "確定\n", 0, 1},
      {"Chinese No", 1, 950, "取消\n", 1, 0},
      {"Japanese Yes", 2, 932, "はい\n", 0, 1},
      {"Japanese Esc", 2, 932, ":esc\n", 1, 0},
  };
  for (const Answer& c : cases) {
    SCOPED_TRACE(c.what);
    // The machine and its code page are set up before the session and the dialog exist. Being
    // declared first, the machine also outlives the scope object that holds its address.
    platform::testing::FakeMachine machine;
    machine.localeFake.codePage = c.codePage;
    platform::testing::ScopedMachine installed(&machine);
    ui::testing::TextSession session(c.input);
    // The dialog keeps the address of this local, so it must stay alive until the dialog has been
    // freed.
    std::uint8_t answer = c.initial;
    auto* dialog = new TShowMsg(&ui::App());
    dialog->SetAnswerTarget(&answer);
    dialog->ApplyLanguage(c.language, 0);
    dialog->ShowModal();
    EXPECT_FALSE(dialog->Visible());
    dialog->Free();
    // The byte is read after the dialog is gone, which works because it belongs to the caller. The
    // int conversion makes a failure print a number instead of a character.
    EXPECT_EQ(int{answer}, int{c.expected});
    EXPECT_THAT(session.Transcript(), HasSubstr("== hidden ShowMsg"));
  }
}

// SetAnswerTarget is left out on purpose: both handlers must cope with a null target and still let
// the dialog close.
TEST(ShowMsgAnswer, WithoutATargetTheButtonsStillClose) {
  for (const char* input : {"Yes\n", "No\n"}) {
    SCOPED_TRACE(input);
    ui::testing::TextSession session(input);
    auto* dialog = new TShowMsg(&ui::App());
    dialog->ApplyLanguage(0, 0);
    dialog->ShowModal();
    EXPECT_FALSE(dialog->Visible());
    dialog->Free();
    EXPECT_THAT(session.Transcript(), HasSubstr("== hidden ShowMsg"));
  }
}

TEST(ShowMsgAnswer, TheQuestionReadsInItsScript) {
  // The terminal shows the Japanese label through its Shift-JIS font, whatever the machine's
  // code page.
  ui::testing::TextSession session("No\n");
  auto* dialog = new TShowMsg(&ui::App());
  dialog->ApplyLanguage(2, 1);
  dialog->ShowModal();
  dialog->Free();
  const std::string transcript = session.Transcript();
  // The transcript names the form first and its localised caption after the colon.
  EXPECT_THAT(transcript, HasSubstr("== modal ShowMsg: Warning"));
  EXPECT_THAT(transcript,
              HasSubstr("お客様のドライブのファームウェアはすでに最新バージョンになっています。"));
  // The two lines of the question are looked for separately, so the check does not depend on how
  // the terminal separates them.
  EXPECT_THAT(transcript, HasSubstr("継続しますか？"));
  // The terminal marks the default button with (Enter) and the cancel button with (Esc), so this
  // also shows that localising the captions leaves those roles in place.
  EXPECT_THAT(transcript, HasSubstr("[はい] (Enter)"));
  EXPECT_THAT(transcript, HasSubstr("[いいえ] (Esc)"));
}

}  // namespace
