// Controls: combo selection and OnChange, progress arithmetic, auto-size labels, fonts, lists.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/frontend.h"
#include "ui/testing/text_session.h"
#include "ui/ui.h"

namespace ui {
namespace {

using ::testing::ElementsAre;

// The handler records ItemIndex(), so the single entry 2 also shows that the index is updated
// before OnChange runs. The refused choices, one past the end and one on a disabled list, leave no
// entry.
TEST(ComboBox, CodeDoesNotFireOnChangeAUsersChoiceDoes) {
  testing::TextSession session("");
  auto* form = new Form(&App());
  auto* list = new ComboBox(form, "cboDrives");
  std::vector<int> changes;
  list->OnChange = [&](Object*) { changes.push_back(list->ItemIndex()); };
  list->Items().Add("one");
  list->Items().Add("two");
  list->SetItemIndex(1);
  // Adding a line notifies the combo box through the list's onChange. The selection must survive
  // that, so "two" is still selected afterwards.
  list->Items().Add("three");
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(list->SelectedText(), "two");
  EXPECT_TRUE(list->SelectByUser(2));
  EXPECT_FALSE(list->SelectByUser(3));
  list->SetEnabled(false);
  EXPECT_FALSE(list->SelectByUser(0));
  EXPECT_THAT(changes, ElementsAre(2));
}

// An index outside the list clears the selection and is not clamped: with three items, 3 and -5
// both give -1.
TEST(ComboBox, SelectionFollowsTheItems) {
  testing::TextSession session("");
  auto* list = new ComboBox(new Form(&App()));
  list->Items().Assign(std::vector<std::string>{"a", "b", "c"});
  struct Case {
    int set;
    int expected;
  };
  for (const Case c : {Case{2, 2}, Case{3, -1}, Case{-5, -1}, Case{0, 0}}) {
    list->SetItemIndex(c.set);
    EXPECT_EQ(list->ItemIndex(), c.expected) << c.set;
  }
  list->SetItemIndex(2);
  list->Items().Delete(2);  // the selected item goes: nothing is selected
  EXPECT_EQ(list->ItemIndex(), -1);
  // Selects a remaining item first, so that Clear has a live selection to drop.
  list->SetItemIndex(1);
  list->Items().Clear();
  EXPECT_EQ(list->ItemIndex(), -1);
  EXPECT_EQ(list->SelectedText(), "");
}

// SetPosition clamps, while StepIt wraps. From 359 a step lands on 360, which is still in range;
// only the next step passes the end and gives 1. After 180 steps of 360 the percentage is 50.
TEST(ProgressBar, PositionStaysInRangeAndStepItStartsOver) {
  testing::TextSession session("");
  auto* bar = new ProgressBar(new Form(&App()));
  bar->SetMin(0);
  bar->SetMax(360);
  bar->SetStep(1);
  for (int i = 0; i < 180; ++i) bar->StepIt();
  EXPECT_EQ(bar->Position(), 180);
  EXPECT_EQ(bar->Percent(), 50);
  bar->SetPosition(359);
  bar->StepIt();
  EXPECT_EQ(bar->Position(), 360);
  EXPECT_EQ(bar->Percent(), 100);
  bar->StepIt();  // past the end: from the start again
  EXPECT_EQ(bar->Position(), 1);
  bar->SetPosition(500);
  EXPECT_EQ(bar->Position(), 360);
  bar->SetPosition(-1);
  EXPECT_EQ(bar->Position(), 0);
  bar->SetPosition(300);
  bar->SetMax(100);  // a smaller range pulls the position in
  EXPECT_EQ(bar->Position(), 100);
  bar->StepBy(-30);
  EXPECT_EQ(bar->Position(), 70);
}

// The height is the size times 96 / 72, rounded and negated: size 8 gives 10.67, so -11, and size
// 10 gives 13.33, so -13. Backwards, 11 * 72 / 96 is 8.25, which rounds to 8 again, so these sizes
// survive the round trip.
TEST(Font, SizeAndHeightConvertAtNinetySixPixelsPerInch) {
  struct Case {
    int size;
    int height;
  };
  const Case cases[] = {{8, -11}, {9, -12}, {10, -13}, {12, -16}};
  for (const Case& c : cases) {
    Font font;
    font.SetSize(c.size);
    EXPECT_EQ(font.Height(), c.height) << c.size;
    font.SetHeight(c.height);
    EXPECT_EQ(font.Size(), c.size) << c.height;
  }
}

// The captions repeat one letter, so twice the letters must be exactly twice the width, whatever
// the font's measures are.
TEST(Label, AutoSizeFollowsTheTextAndKeepsTheRightEdgeWhenRightAligned) {
  testing::TextSession session("");
  auto* form = new Form(&App());
  auto* left = new Label(form, "left");
  left->Font().SetName("Tahoma");
  left->SetLeft(20);
  left->SetCaption("XXXX");
  const int one = left->Width();
  left->SetCaption("XXXXXXXX");
  EXPECT_EQ(left->Left(), 20);
  EXPECT_EQ(left->Width(), 2 * one);
  const int lineHeight = left->Height();
  left->SetCaption("two\nlines");
  EXPECT_EQ(left->Height(), 2 * lineHeight);
  left->SetCaption("");
  EXPECT_EQ(left->Height(), lineHeight);  // an empty caption keeps one line

  auto* right = new Label(form, "right");
  right->SetAlignment(Alignment::kRightJustify);
  right->SetCaption("XXXX");
  // Puts the right edge at 300. When the caption doubles, the left edge has to move to keep it
  // there.
  right->SetLeft(300 - right->Width());
  right->SetCaption("XXXXXXXX");
  EXPECT_EQ(right->Left() + right->Width(), 300);

  auto* fixed = new Label(form, "fixed");
  // Auto-size is switched off before the bounds are set, so the long caption cannot replace the
  // width of 50.
  fixed->SetAutoSize(false);
  fixed->SetBounds(0, 0, 50, 13);
  fixed->SetCaption("a much longer caption than fifty pixels");
  EXPECT_EQ(fixed->Width(), 50);
}

// Six words do not fit into 60 pixels on one line. The test asks for more than two line heights
// instead of an exact number, because where the lines break depends on the font's widths.
TEST(Label, WordWrapKeepsTheWidthAndGrowsTheHeight) {
  testing::TextSession session("");
  auto* label = new Label(new Form(&App()));
  label->SetWordWrap(true);
  label->SetBounds(0, 0, 60, 13);
  label->SetCaption("word word word word word word");
  EXPECT_EQ(label->Width(), 60);
  EXPECT_GT(label->Height(), 2 * FixedLineHeight(label->Font()));
}

// A single "&" marks the accelerator and is dropped, and "&&" stands for one real "&". With
// ShowAccelChar off the caption is shown unchanged.
TEST(Label, AcceleratorMarksAreNotShown) {
  testing::TextSession session("");
  auto* label = new Label(new Form(&App()));
  struct Case {
    const char* caption;
    bool show;
    const char* shown;
  };
  const Case cases[] = {
      {"&Update", true, "Update"}, {"R&&D", true, "R&D"}, {"&Update", false, "&Update"}};
  for (const Case& c : cases) {
    label->SetShowAccelChar(c.show);
    label->SetCaption(c.caption);
    EXPECT_EQ(label->DisplayText(), c.shown);
  }
}

// Both labels exist before the form's font changes, so the follower must pick up a later change,
// not just copy the font when created. Setting a name on a label's own font is enough to end the
// following.
TEST(ParentFont, ControlsFollowTheFormUntilGivenTheirOwn) {
  testing::TextSession session("");
  auto* form = new Form(&App());
  auto* follower = new Label(form, "follower");
  auto* own = new Label(form, "own");
  own->Font().SetName("Arial");
  form->Font().SetName("MS Gothic");
  form->Font().SetCharset(kShiftJisCharset);
  EXPECT_EQ(follower->Font().Name(), "MS Gothic");
  EXPECT_EQ(follower->Font().Charset(), kShiftJisCharset);
  EXPECT_TRUE(follower->ParentFont());
  EXPECT_EQ(own->Font().Name(), "Arial");
  EXPECT_FALSE(own->ParentFont());
}

// The form owns the label, but the group is its parent, and ParentForm still finds the form above
// the group. Hiding the group leaves the label's own Visible flag set; Showing also takes the
// parents into account.
TEST(GroupBox, ChildrenArePlacedInItAndHiddenWithIt) {
  testing::TextSession session("");
  auto* form = new Form(&App());
  form->Show();
  auto* group = new GroupBox(form, "GroupBox1");
  group->SetBounds(48, 56, 389, 109);
  auto* label = new Label(form, "Label2");
  label->SetParent(group);
  label->SetBounds(13, 16, 50, 13);
  EXPECT_EQ(label->Parent(), group);
  EXPECT_EQ(label->ParentForm(), form);
  EXPECT_TRUE(label->Showing());
  group->Hide();
  EXPECT_TRUE(label->Visible());
  EXPECT_FALSE(label->Showing());
}

// The input mixes both line endings and has no final one. Text() ends each line with "\n", so it
// does not reproduce the original bytes. Index 7 lies outside the three lines and gives an empty
// text.
TEST(Strings, TextSplitsAndJoinsLines) {
  Strings lines;
  lines.SetText("first\r\nsecond\nthird");
  EXPECT_THAT(lines.Lines(), ElementsAre("first", "second", "third"));
  EXPECT_EQ(lines.Text(), "first\nsecond\nthird\n");
  EXPECT_EQ(lines.IndexOf("second"), 1);
  EXPECT_EQ(lines[7], "");
}

// Auto-size is on before the picture arrives, so SetPicture itself has to resize the control.
TEST(Image, AutoSizeTakesThePicturesSize) {
  testing::TextSession session("");
  auto* image = new Image(new Form(&App()));
  image->SetAutoSize(true);
  image->SetPicture(MakeStockIcon(StockIcon::kWarning, 32));
  EXPECT_EQ(image->Width(), 32);
  EXPECT_EQ(image->Height(), 32);
}

TEST(Picture, XpmRowsAndMalformedInput) {
  // The first string gives width 3, height 2, two colours and one character per pixel. Two colour
  // rows and two pixel rows follow, five strings in all.
  const char* const good[] = {"3 2 2 1", ". c None", "# c #FF0000", ".#.", "###"};
  const Picture picture = Picture::FromXpm(good, 5);
  ASSERT_EQ(picture.Width(), 3);
  EXPECT_EQ(picture.Pixel(0, 0), 0u);
  // Pixels hold alpha in the top byte, then red, green and blue: opaque red is 0xFFFF0000, and the
  // colour None is 0.
  EXPECT_EQ(picture.Pixel(1, 0), 0xFFFF0000u);
  EXPECT_EQ(picture.Pixel(2, 1), 0xFFFF0000u);
  // The second row has two characters where the header promises three. The next case uses a
  // character missing from the colour table. Both must give an empty picture, not a partly filled
  // one.
  const char* const shortRow[] = {"3 2 1 1", "# c #FF0000", "###", "##"};
  EXPECT_TRUE(Picture::FromXpm(shortRow, 4).Empty());
  const char* const unknown[] = {"1 1 1 1", "# c #FF0000", "x"};
  EXPECT_TRUE(Picture::FromXpm(unknown, 3).Empty());
}

// A transparent corner alone would also be true of a blank picture, so more than 60 of the 1024
// pixels must be fully opaque.
TEST(Picture, StockIconsAreDrawnWithTransparentCorners) {
  for (StockIcon icon : {StockIcon::kWarning, StockIcon::kError, StockIcon::kInformation,
                         StockIcon::kQuestion, StockIcon::kCheck, StockIcon::kCross}) {
    const Picture picture = MakeStockIcon(icon, 32);
    ASSERT_EQ(picture.Width(), 32);
    EXPECT_EQ(picture.Pixel(0, 0) >> 24, 0u);
    int opaque = 0;
    for (std::uint32_t p : picture.Pixels()) opaque += (p >> 24) == 0xFF;
    EXPECT_GT(opaque, 60) << static_cast<int>(icon);
  }
}

}  // namespace
}  // namespace ui
