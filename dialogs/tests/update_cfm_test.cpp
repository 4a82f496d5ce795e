// The update confirmation: texts and fonts per language, the caller's version texts, and the
// answer byte for every way the dialog can end.
#include "dialogs/update_cfm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dialogs/tests/dialog_test_support.h"
#include "platform/testing/fake_machine.h"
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

// FontIs compares the style bits for equality, so both must be set and no others: a heading that
// is only bold fails.
const FontSpec kTahoma8BoldUnderlined{"Tahoma", 8, ui::kFsBold | ui::kFsUnderline,
                                      ui::kAnsiCharset};

struct Texts {
  std::string caption, label1, label2, label3, label4, label5, ok, cancel;  // readable UTF-8
};

// Indexed by language: 0 English, 1 Traditional Chinese, 2 Japanese. The Japanese row heading
// stays the ASCII word "Version", and the Japanese button has the same text as label4.
const Texts kTexts[3] = {
    {"Update Confirm ...",
     "After you click the Update button, target drive will ejected then this program starts FW "
     "updating.",
     "FW Information", "Current", "After Updating", "Version", "Update", "Cancel"},
    {"更新確認 ...", "您按了更新的按鈕以後 , 您所選擇的光碟機托盤會退出 , 然後這個程式將更新韌體",
     "韌體資訊", "目前", "更新後", "版本", "更新", "取消"},
    {"ファームウェアの確認",
     "ファームウェアのアップデートを行います。\n"
     "[アップデート]ボタンをクリックすると、対象ドライブがイジェクトされアップデートが開始されます"
     "。",
     "ファームウェアの確認", "現在", "アップデート", "Version", "アップデート", "キャンセル"},
};

// Holds a text session open around each test. The tests built on it read properties of the dialog
// without showing it.
class UpdateCfmTest : public ::testing::Test {
 protected:
  ui::testing::TextSession session{""};
};

TEST_F(UpdateCfmTest, TextsAndFontsPerLanguage) {
  for (std::int32_t language = 0; language <= 9; ++language) {
    SCOPED_TRACE("language " + std::to_string(language));
    const std::int32_t shownAs = language <= 2 ? language : 0;  // 3 to 9 are English
    const Texts& want = kTexts[shownAs];
    const bool japanese = shownAs == 2;
    auto* dialog = new TUpdateCfm(&ui::App());
    // The version texts are set before ApplyLanguage, so that the checks at the end would notice
    // if it overwrote or cleared them.
    dialog->lblOldFW->SetCaption("1.00");
    dialog->lblNewFW->SetCaption("1.10");
    dialog->ApplyLanguage(language);

    EXPECT_EQ(dialog->Caption(), Shown(shownAs, want.caption));
    // One control with its expected text and font. The text is a reference into kTexts, which
    // outlives the loop.
    struct Item {
      ui::Control* control;
      const std::string& text;
      FontSpec font;
    };
    // In Japanese the labels share one plain 9-point Gothic, so Label2 loses its bold and
    // underline too; the buttons get 8 points. English and Chinese differ from each other in texts
    // only.
    const Item items[] = {
        {dialog->Label1, want.label1, japanese ? kGothic9 : kTahoma8Bold},
        {dialog->Label2, want.label2, japanese ? kGothic9 : kTahoma8BoldUnderlined},
        {dialog->Label3, want.label3, japanese ? kGothic9 : kTahoma8Bold},
        {dialog->Label4, want.label4, japanese ? kGothic9 : kTahoma8Bold},
        {dialog->Label5, want.label5, japanese ? kGothic9 : kTahoma8Bold},
        {dialog->cmdOK, want.ok, japanese ? kGothic8 : kTahoma8Bold},
        {dialog->cmdCancel, want.cancel, japanese ? kGothic8 : kTahoma8Bold},
    };
    for (const Item& item : items) {
      // Adds the control's name to the language trace, so a failure in this shared loop can be
      // told apart.
      SCOPED_TRACE(item.control->Name());
      EXPECT_EQ(item.control->Caption(), Shown(shownAs, item.text));
      EXPECT_TRUE(FontIs(*item.control, item.font));
    }
    // The labels keep their colour; the version row is untouched in every language.
    EXPECT_EQ(dialog->Label1->Font().Color(), ui::kClBlack);
    EXPECT_EQ(dialog->lblOldFW->Caption(), "1.00");
    EXPECT_EQ(dialog->lblNewFW->Caption(), "1.10");
    EXPECT_EQ(dialog->Label8->Caption(), "-->");
    // These three keep bold Tahoma and navy even in Japanese, where the labels around them change
    // to Gothic. The colour is checked on its own because FontIs ignores it.
    for (ui::Label* label : {dialog->lblOldFW, dialog->lblNewFW, dialog->Label8}) {
      SCOPED_TRACE(label->Name());
      EXPECT_TRUE(FontIs(*label, kTahoma8Bold));
      EXPECT_EQ(label->Font().Color(), ui::kClNavy);
    }
    dialog->Free();
  }
}

TEST_F(UpdateCfmTest, FixedNoticeAndVersionRowInTheGroup) {
  auto* dialog = new TUpdateCfm(&ui::App());
  // The Japanese notice has a line break and a long second line, which makes it a good test of
  // whether the label grows with its text.
  dialog->ApplyLanguage(2);
  // The notice keeps its designed box whatever its text; the group holds the version table.
  EXPECT_EQ(dialog->Label1->Left(), 52);
  EXPECT_EQ(dialog->Label1->Top(), 12);
  EXPECT_EQ(dialog->Label1->Width(), 396);
  EXPECT_EQ(dialog->Label1->Height(), 41);
  // With a fixed width of 396, wrapping is what lets a long notice continue on the next line
  // instead of running past the edge.
  EXPECT_TRUE(dialog->Label1->WordWrap());
  for (ui::Label* label : {dialog->Label2, dialog->Label3, dialog->Label4, dialog->Label5,
                           dialog->lblOldFW, dialog->lblNewFW, dialog->Label8}) {
    // Creating these labels on the form itself would take them out of the group, so the parent of
    // each is checked.
    EXPECT_EQ(label->Parent(), dialog->GroupBox1) << label->Name();
  }
  EXPECT_EQ(dialog->ClientWidth(), 462);
  EXPECT_EQ(dialog->ClientHeight(), 212);
  EXPECT_EQ(dialog->BorderStyle(), ui::BorderStyle::kSingle);
  EXPECT_EQ(dialog->BorderIcons(), 0u);
  EXPECT_EQ(dialog->Position(), ui::FormPosition::kScreenCenter);
  dialog->Free();
}

TEST_F(UpdateCfmTest, RowHeadingKeepsItsRightEdge) {
  auto* dialog = new TUpdateCfm(&ui::App());
  // Taken before the text changes, as the edge to be kept. If the label were 50 wide at 37, its
  // edge would be 87, and a new width of 30 would have to move it to 57.
  const int right = dialog->Label5->Left() + dialog->Label5->Width();
  EXPECT_EQ(dialog->Label5->Left(), 37);
  dialog->ApplyLanguage(1);  // a shorter text in another font
  EXPECT_EQ(dialog->Label5->Left() + dialog->Label5->Width(), right);
  // Proves that the label really moved. If its width had not changed, the check above would pass
  // without testing anything.
  EXPECT_NE(dialog->Label5->Left(), 37);
  dialog->Free();
}

// The initial byte differs from the expected one wherever a button is pressed, so the write itself
// is tested. There is no code page here, and the table has no Chinese case.
struct Answer {
  const char* what;
  std::int32_t language;
  std::string input;
  std::uint8_t initial;
  std::uint8_t expected;
};

// Only the two buttons write. Closing keeps the byte, and it is tried with both 0 and 1 because
// with one value alone a fixed write could go unnoticed.
TEST(UpdateCfmAnswer, EachWayOfEndingWritesOrKeepsTheByte) {
  const Answer cases[] = {
      {"Update button", 0, "Update\n", 0, 1},         {"Cancel button", 0, "Cancel\n", 1, 0},
      {"Enter presses Update", 0, "\n", 0, 1},        {"Esc presses Cancel", 0, ":esc\n", 1, 0},
      {"Alt+F4 keeps 0", 0, ":close\n", 0, 0},        {"Alt+F4 keeps 1", 0, ":close\n", 1, 1},
      {"Japanese Update", 2, "アップデート\n", 0, 1}, {"Japanese Cancel", 2, "キャンセル\n", 1, 0},
  };
  for (const Answer& c : cases) {
    SCOPED_TRACE(c.what);
    ui::testing::TextSession session(c.input);
    // Must outlive the dialog, which stores its address through SetAnswerTarget before the modal
    // run starts.
    std::uint8_t answer = c.initial;
    auto* dialog = new TUpdateCfm(&ui::App());
    dialog->SetAnswerTarget(&answer);
    dialog->ApplyLanguage(c.language);
    dialog->ShowModal();
    EXPECT_FALSE(dialog->Visible());
    dialog->Free();
    // Converted to int so that a mismatch is printed as numbers, not as characters.
    EXPECT_EQ(int{answer}, int{c.expected});
  }
}

// No target is set, so the handlers meet a null pointer. The hidden line in the transcript
// confirms that each button still ended the dialog.
TEST(UpdateCfmAnswer, WithoutATargetTheButtonsStillClose) {
  for (const char* input : {"Update\n", "Cancel\n"}) {
    SCOPED_TRACE(input);
    ui::testing::TextSession session(input);
    auto* dialog = new TUpdateCfm(&ui::App());
    dialog->ApplyLanguage(0);
    dialog->ShowModal();
    EXPECT_FALSE(dialog->Visible());
    dialog->Free();
    EXPECT_THAT(session.Transcript(), HasSubstr("== hidden UpdateCfm"));
  }
}

TEST(UpdateCfmAnswer, ShowsBothVersionsInChinese) {
  platform::testing::FakeMachine machine;
  machine.localeFake.codePage = 950;  // Chinese texts keep the design fonts: the ANSI code page
  platform::testing::ScopedMachine installed(&machine);
  ui::testing::TextSession session("Cancel\n");
  auto* dialog = new TUpdateCfm(&ui::App());
  // Setting the versions is the caller's part, since ApplyLanguage leaves these two labels alone.
  // Done before ShowModal, they appear when the dialog is listed.
  dialog->lblOldFW->SetCaption("1.00");
  dialog->lblNewFW->SetCaption("1.10");
  dialog->ApplyLanguage(1);
  dialog->ShowModal();
  dialog->Free();
  const std::string transcript = session.Transcript();
  EXPECT_THAT(transcript, HasSubstr("== modal UpdateCfm: 更新確認 ..."));
  EXPECT_THAT(transcript, HasSubstr("韌體資訊"));
  // The transcript lists a label as its name, a colon and its caption, so this ties each version
  // to the right label and would catch the two being swapped.
  EXPECT_THAT(transcript, HasSubstr("lblOldFW: 1.00"));
  EXPECT_THAT(transcript, HasSubstr("lblNewFW: 1.10"));
  // The translated captions still carry the Enter and Esc roles, so the keys work the same in each
  // language tested.
  EXPECT_THAT(transcript, HasSubstr("[更新] (Enter)"));
  EXPECT_THAT(transcript, HasSubstr("[取消] (Esc)"));
}

}  // namespace
