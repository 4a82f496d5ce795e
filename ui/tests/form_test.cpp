// Forms: modal loops and their answers, closing, the system menu, sizes and places, events and
// destruction, bitmap button kinds.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/testing/text_session.h"
#include "ui/tests/test_support.h"
#include "ui/ui.h"

namespace ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shows a question modally from the loop and records the result.
struct ModalRun {
  int result = -1;
  // The buttons pressed, in order; it stays empty when the form is closed without a button.
  std::vector<std::string> clicks;
};

// Builds the form inside the posted closure, so that ShowModal nests in a loop that is already
// running. Terminate follows the answer and lets Run return.
ModalRun AskQuestion(const std::string& input, bool withCancelButton = true) {
  testing::TextSession session(input);
  ModalRun run;
  App().Post([&] {
    auto* question = new test::QuestionForm(&App());
    // Leaves the form without a cancel button, so Esc and the end of input have no button to
    // press.
    if (!withCancelButton) question->no->SetCancel(false);
    run.result = question->ShowModal();
    // Copied before Free, because the list belongs to the form and is destroyed with it.
    run.clicks = question->clicks;
    question->Free();
    App().Terminate();
  });
  session.Run();
  return run;
}

// In the last row Esc finds no cancel button and the form stays open; the empty line that follows
// then presses Yes, which gives kMrYes and one recorded click. A close box answer differs from a
// No answer in both result and clicks: kMrCancel with an empty list against kMrNo with "No".
TEST(ShowModal, AnswersByKeyboardCloseBoxAndEndOfInput) {
  struct Case {
    const char* input;
    bool cancelButton;
    int result;
    std::vector<std::string> clicks;
  };
  const Case cases[] = {
      {"\n", true, kMrYes, {"Yes"}},         // Enter: the default button
      {":esc\n", true, kMrNo, {"No"}},       // Esc: the cancel button
      {"No\n", true, kMrNo, {"No"}},         // a caption
      {"y\n", true, kMrYes, {"Yes"}},        // an accelerator letter
      {"cmdNo\n", true, kMrNo, {"No"}},      // a name
      {":close\n", true, kMrCancel, {}},     // the close box: no button pressed
      {"", true, kMrNo, {"No"}},             // end of input: the cancel button
      {"", false, kMrCancel, {}},            // ... or, without one, the close box
      {":esc\n\n", false, kMrYes, {"Yes"}},  // Esc without a cancel button does nothing
  };
  for (const Case& c : cases) {
    const ModalRun run = AskQuestion(c.input, c.cancelButton);
    EXPECT_EQ(run.result, c.result) << c.input;
    EXPECT_EQ(run.clicks, c.clicks) << c.input;
  }
}

// The empty line presses Yes. The handler already reads kMrYes from the form, then Close replaces
// it, and ShowModal returns the value that was set last.
TEST(ShowModal, CloseFromAClickHandlerGivesCancelAfterTheButtonsResult) {
  // The button sets the form's modal result before its handler; Close on a modal form then
  // sets Cancel. Programs that need the answer keep it elsewhere.
  testing::TextSession session("\n");
  int result = -1;
  int seenInHandler = -1;
  App().Post([&] {
    auto* question = new test::QuestionForm(&App());
    question->yes->OnClick = [&, question](Object*) {
      seenInHandler = question->ModalResult();
      question->Close();
    };
    result = question->ShowModal();
    question->Free();
    App().Terminate();
  });
  session.Run();
  EXPECT_EQ(seenInHandler, kMrYes);
  EXPECT_EQ(result, kMrCancel);
}

TEST(ShowModal, NestedLoopsReturnInnermostFirst) {
  testing::TextSession session("Yes\nNo\n");
  std::vector<std::string> log;
  App().Post([&] {
    auto* outer = new test::QuestionForm(&App(), "Outer");
    // Runs inside the outer form's modal loop, so the inner ShowModal must return before this
    // click can finish and the outer loop can look at its own result.
    outer->yes->OnClick = [&](Object*) {
      auto* inner = new test::QuestionForm(&App(), "Inner");
      log.push_back("inner " + std::to_string(inner->ShowModal()));
      inner->Free();
    };
    log.push_back("outer " + std::to_string(outer->ShowModal()));
    outer->Free();
    App().Terminate();
  });
  session.Run();
  // "Yes" opens the inner form from the outer's button, "No" answers the inner; when the
  // click returns, the outer closes with the result its Yes button had set.
  EXPECT_THAT(log, ElementsAre("inner 7", "outer 6"));
  const std::string transcript = session.Transcript();
  // The forms open in the opposite order to their return: the outer header is printed first
  // although its result is logged last.
  EXPECT_LT(transcript.find("== modal Outer"), transcript.find("== modal Inner"));
}

// The first :close is answered with kNone, so the modal loop goes on and reads the second :close.
// That one is answered with kFree, which ends the loop with Cancel and hands the form over for
// destruction.
TEST(ShowModal, OnCloseCanKeepTheFormOpenOrFreeIt) {
  testing::TextSession session(":close\n:close\n");
  int closes = 0;
  bool destroyed = false;
  int result = -1;
  App().Post([&] {
    auto* question = new test::QuestionForm(&App());
    question->OnClose = [&](Object*, CloseAction& action) {
      ++closes;
      // `action` is a reference through which the handler tells Close what to do with the form.
      action = closes == 1 ? CloseAction::kNone : CloseAction::kFree;
    };
    question->OnDestroy = [&](Object*) { destroyed = true; };
    // No Free follows this call, unlike in the other tests: kFree already releases the form, and a
    // second release would destroy it twice.
    result = question->ShowModal();
    EXPECT_FALSE(destroyed);  // freed when control returns to the loop
    // Posted rather than called directly, so that control returns to the loop, where the form is
    // freed, before the application is told to end.
    App().Post([] { App().Terminate(); });
  });
  session.Run();
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(result, kMrCancel);
  EXPECT_TRUE(destroyed);
}

// With Close gone from the menu, the typed :close is refused and the form stays open. The input
// then runs out with no way to close the window, so the program ends by itself instead of waiting
// forever.
TEST(SystemMenu, RemovingCloseKeepsTheFrameFromClosingTheForm) {
  testing::TextSession session(":close\n");
  auto* main = App().CreateForm<test::QuestionForm>();
  SystemMenu* menu = GetSystemMenu(main, false);
  ASSERT_NE(menu, nullptr);
  // The standard menu: Restore, Move, Size, Minimize, Maximize, separator, Close.
  ASSERT_EQ(menu->Items().size(), 7u);
  // Positions count from 0 and move up after a removal. The separator is at 5 and Close at 6; once
  // the separator is gone, Close is at 5. After both removals five items remain, at 0 to 4, so a
  // third removal at 5 fails.
  EXPECT_TRUE(RemoveMenu(menu, 5, kMfByPosition));  // the separator
  EXPECT_TRUE(RemoveMenu(menu, 5, kMfByPosition));  // then Close
  EXPECT_FALSE(RemoveMenu(menu, 5, kMfByPosition));
  EXPECT_FALSE(menu->HasCommand(kScClose));
  session.Run();
  const std::string transcript = session.Transcript();
  EXPECT_THAT(transcript, HasSubstr("> :close\n? this window cannot be closed\n"));
  EXPECT_THAT(transcript,
              HasSubstr("(end of input: the window cannot be closed; the program ends)"));
}

// A form without the system menu icon and a null form both give a null menu, and RemoveMenu
// accepts that null and reports false.
TEST(SystemMenu, NullForAFormWithoutItAndRevertRestoresIt) {
  testing::TextSession session("");
  auto* form = new Form(&App(), "Plain");
  form->SetBorderIcons(0);
  EXPECT_EQ(GetSystemMenu(form, false), nullptr);
  EXPECT_EQ(GetSystemMenu(nullptr, false), nullptr);
  EXPECT_FALSE(RemoveMenu(nullptr, 0, kMfByPosition));
  form->SetBorderIcons(kBiSystemMenu);
  SystemMenu* menu = GetSystemMenu(form, false);
  ASSERT_NE(menu, nullptr);
  // By command the item is found wherever it stands, so this does not depend on the order of the
  // menu.
  EXPECT_TRUE(RemoveMenu(menu, kScClose, kMfByCommand));
  EXPECT_FALSE(form->CanCloseFromFrame());
  // Passing true restores the standard menu and returns null, as the Windows function does, so the
  // old pointer is not replaced by a new one here. CanCloseFromFrame shows that Close is back.
  EXPECT_EQ(GetSystemMenu(form, true), nullptr);
  EXPECT_TRUE(form->CanCloseFromFrame());
}

// The form made by CreateForm is the main form; the one made with new is not. The other form is
// closed first, so that Terminated can be seen to stay false before the main form sets it. No loop
// is run, since both effects are visible as soon as Close returns.
TEST(Close, TheMainFormEndsTheApplicationOthersHide) {
  testing::TextSession session("");
  auto* main = App().CreateForm<Form>();
  auto* other = new Form(&App(), "Other");
  other->Show();
  other->Close();
  EXPECT_FALSE(other->Visible());
  EXPECT_FALSE(App().Terminated());
  main->Close();
  EXPECT_TRUE(App().Terminated());
}

// The frame adds 6 x 25 for kSingle and kDialog, 8 x 27 for kSizeable, 6 x 22 for kToolWindow and
// nothing for kNone. For example, kSizeable gives 466 + 8 = 474 and 140 + 27 = 167.
TEST(Sizes, OuterSizeFollowsTheBorderStyle) {
  testing::TextSession session("");
  struct Case {
    BorderStyle style;
    int width, height;  // outer size for a 466 x 140 client area
  };
  const Case cases[] = {{BorderStyle::kNone, 466, 140},
                        {BorderStyle::kSingle, 472, 165},
                        {BorderStyle::kDialog, 472, 165},
                        {BorderStyle::kSizeable, 474, 167},
                        {BorderStyle::kToolWindow, 472, 162}};
  for (const Case& c : cases) {
    auto* form = new Form(&App());
    form->SetBorderStyle(c.style);
    form->SetClientSize(466, 140);
    EXPECT_EQ(form->Width(), c.width);
    EXPECT_EQ(form->Height(), c.height);
    // Changing the style later keeps the client size when it was set last ...
    form->SetBorderStyle(BorderStyle::kNone);
    EXPECT_EQ(form->ClientWidth(), 466);
    // ... and the outer size when that was set last.
    form->SetBounds(0, 0, 310, 131);
    // Under kNone the outer and client sizes were equal, so the outcome depends on which of them
    // was set last. The outer 310 x 131 is kept, and the client height shrinks to 131 - 25 = 106.
    form->SetBorderStyle(BorderStyle::kDialog);
    EXPECT_EQ(form->Width(), 310);
    EXPECT_EQ(form->ClientHeight(), 131 - 25);
    form->Free();
  }
}

// The owner's centre is at 100 + 400 / 2 = 300 and 50 + 300 / 2 = 200; taking off half the child's
// 200 x 100 gives 200, 150. On the screen, (1024 - 224) / 2 = 400 and (768 - 168) / 2 = 300. The
// places are read after Show, which is when both forms have been centred.
TEST(Position, CentredOnTheScreenOrTheOwner) {
  testing::TextSession session("");
  auto* owner = new Form(&App(), "Owner");
  owner->SetBounds(100, 50, 400, 300);
  owner->Show();
  auto* child = new Form(owner, "Child");
  child->SetBounds(0, 0, 200, 100);
  child->SetPosition(FormPosition::kOwnerFormCenter);
  child->Show();
  EXPECT_EQ(child->Left(), 200);
  EXPECT_EQ(child->Top(), 150);
  auto* centred = new Form(&App(), "Centred");
  centred->SetBounds(0, 0, 224, 168);
  centred->SetPosition(FormPosition::kScreenCenter);
  centred->Show();  // the terminal's screen is 1024 x 768
  EXPECT_EQ(centred->Left(), 400);
  EXPECT_EQ(centred->Top(), 300);
}

// A form whose OnDestroy reads its own member, as the program's FormDestroy does.
class OwningForm : public Form {
 public:
  OwningForm(Component* owner, std::vector<std::string>* log) : Form(owner, "Owning"), log_(log) {
    // Reads text_, so it has to run before the destructor of this class is through. If OnDestroy
    // came from the base class destructor, text_ would already be gone.
    OnDestroy = [this](Object*) { log_->push_back("destroy, text " + text_); };
    auto* label = new Label(this, "lbl");
    (void)label;
  }
  ~OwningForm() override { log_->push_back("destructor"); }

 private:
  // Belongs to the test and outlives the form, so that the destructor can still write to it.
  std::vector<std::string>* log_;
  std::string text_ = "still here";
};

// OnCreate is assigned after the constructor has returned and still runs, so it is delivered
// later, ahead of the first OnShow. Hiding and showing again repeats show and paint but not
// create.
TEST(Events, ShowPaintAndDestroyRunInTheirOrder) {
  testing::TextSession session("");
  std::vector<std::string> log;
  auto* form = new OwningForm(&App(), &log);
  form->OnCreate = [&](Object*) { log.push_back("create"); };
  form->OnShow = [&](Object*) { log.push_back("show"); };
  form->OnPaint = [&](Object*) { log.push_back("paint"); };
  form->Show();
  // Painting waits for the loop: without this call no "paint" would stand between the two "show"
  // entries.
  App().ProcessMessages();
  form->Hide();
  form->Show();
  App().ProcessMessages();
  form->Free();
  EXPECT_THAT(log, ElementsAre("create", "show", "paint", "show", "paint",
                               "destroy, text still here", "destructor"));
}

// `second` is deleted by hand and therefore logs first. The owner then frees the remaining two in
// reverse order of creation, "third" before "first".
TEST(Ownership, TheOwnerFreesWhatItOwnsLastCreatedFirst) {
  testing::TextSession session("");
  std::vector<std::string> log;
  struct Tracked : Component {
    Tracked(Component* owner, std::string name, std::vector<std::string>* log)
        : Component(owner, std::move(name)), log_(log) {}
    // The name can still be read here because the Component part is destroyed after this body has
    // run.
    ~Tracked() override { log_->push_back(Name()); }
    std::vector<std::string>* log_;
  };
  auto* form = new Form(&App(), "Owner");
  new Tracked(form, "first", &log);
  auto* second = new Tracked(form, "second", &log);
  new Tracked(form, "third", &log);
  // If it stayed in the list, the count below would be 3 and freeing the owner would destroy it
  // again.
  delete second;  // leaves its owner's list
  EXPECT_EQ(form->ComponentCount(), 2);
  form->Free();
  EXPECT_THAT(log, ElementsAre("second", "third", "first"));
}

// kClose is neither default nor cancel and has no modal result, so pressing it does not answer a
// modal form by itself; the next test shows that it closes the form instead. An ampersand in a
// caption marks the accelerator letter.
TEST(BitBtn, KindsSetCaptionDefaultCancelAndResult) {
  testing::TextSession session("");
  struct Case {
    BitBtnKind kind;
    const char* caption;
    bool isDefault, isCancel;
    int result;
  };
  const Case cases[] = {{BitBtnKind::kOk, "OK", true, false, kMrOk},
                        {BitBtnKind::kCancel, "Cancel", false, true, kMrCancel},
                        {BitBtnKind::kYes, "&Yes", true, false, kMrYes},
                        {BitBtnKind::kNo, "&No", false, true, kMrNo},
                        {BitBtnKind::kClose, "&Close", false, false, kMrNone}};
  auto* form = new Form(&App());
  for (const Case& c : cases) {
    auto* button = new BitBtn(form);
    button->SetKind(c.kind);
    EXPECT_EQ(button->Caption(), c.caption);
    EXPECT_EQ(button->Default(), c.isDefault);
    EXPECT_EQ(button->Cancel(), c.isCancel);
    EXPECT_EQ(button->ModalResult(), c.result);
  }
}

// The button sets no modal result, so the Cancel returned here comes from closing the form. The
// log shows that the button's own handler has finished by the time OnClose runs.
TEST(BitBtn, CloseKindRunsItsHandlerThenClosesTheForm) {
  testing::TextSession session("Later\n");
  std::vector<std::string> log;
  int result = -1;
  App().Post([&] {
    auto* dialog = new Form(&App(), "Reboot");
    auto* later = new BitBtn(dialog, "cmdRebootLater");
    later->SetKind(BitBtnKind::kClose);
    // Must follow SetKind, which sets a caption of its own. The typed "Later" matches without the
    // ampersand.
    later->SetCaption("&Later");
    later->OnClick = [&](Object*) { log.push_back("later"); };
    // Leaves the action as it was passed, so the form closes in the default way.
    dialog->OnClose = [&](Object*, CloseAction&) { log.push_back("close"); };
    result = dialog->ShowModal();
    dialog->Free();
    App().Terminate();
  });
  session.Run();
  EXPECT_THAT(log, ElementsAre("later", "close"));
  EXPECT_EQ(result, kMrCancel);
}

}  // namespace
}  // namespace ui
