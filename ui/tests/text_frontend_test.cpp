// The terminal front-end: the transcript of forms, changes and dialogs, and the answers it
// understands. docs/terminal.md documents both.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/testing/text_session.h"
#include "ui/ui.h"

namespace ui {
namespace {

using ::testing::HasSubstr;

// A main window with every kind of control.
class MainWindow : public Form {
 public:
  // The transcript lists controls in the order in which the form holds them, so the expected text
  // in the first test depends on the order of construction here. A control added or moved changes
  // that text.
  explicit MainWindow(Component* owner) : Form(owner, "ZephyrMain") {
    SetCaption("Zephyr");
    SetBorderStyle(BorderStyle::kSingle);
    SetClientSize(466, 140);
    drives = new ComboBox(this, "cboDrives");
    drives->SetStyle(ComboStyle::kDropDownList);
    drives->Items().Add(" 1-0-0-0 E:VELMORA DVDRW ZQX-7410BX KM01");
    drives->Items().Add(" 1-0-1-0 F:OTHER   DVD-ROM      XY12 1.00");
    // The selection is set before OnChange is assigned, so the handler cannot run while update and
    // oldFw are still unset pointers.
    drives->SetItemIndex(0);
    drives->OnChange = [this](Object*) {
      update->SetEnabled(drives->ItemIndex() == 0);
      oldFw->SetVisible(drives->ItemIndex() == 0);
    };
    // Bevels are not listed by the front-end, so this control has no line in the expected
    // transcript.
    new Bevel(this, "Bevel1");
    message = new Label(this, "lblMsg");
    message->SetCaption("Message");
    oldFw = new Label(this, "lblOldFW");
    oldFw->SetCaption("KM01");
    bar = new ProgressBar(this, "pbar");
    group = new GroupBox(this, "GroupBox1");
    group->SetCaption("FW Information");
    auto* inGroup = new Label(this, "Label3");
    // The new parent moves the label out of the form's own list, which is why it is printed
    // indented under GroupBox1.
    inGroup->SetParent(group);
    inGroup->SetCaption("Current");
    picture = new Image(this, "imgCheck");
    picture->SetPicture(MakeStockIcon(StockIcon::kCheck));
    memo = new Memo(this, "memShowMsg");
    memo->Lines().Add("first line");
    update = new BitBtn(this, "cmdUpdate");
    update->SetCaption("&Update");
    // MessageDlg returns after the dialog is answered. The changes to the bar and the label are
    // therefore printed before the dialog, and the memo's new line after it. The label comes first
    // in the transcript although the bar is set first, because changes are printed in tree order.
    update->OnClick = [this](Object*) {
      bar->SetPosition(50);
      message->SetCaption("Programming\ndone");
      const int answer = MessageDlg("Firmware has been updated successfully !",
                                    MsgDlgType::kInformation, MsgDlgBtn::kOk);
      memo->Lines().Add("answer " + std::to_string(answer));
    };
    close = new BitBtn(this, "cmdClose");
    close->SetKind(BitBtnKind::kClose);
  }
  ComboBox* drives;
  Label* message;
  Label* oldFw;
  ProgressBar* bar;
  GroupBox* group;
  Image* picture;
  Memo* memo;
  BitBtn* update;
  BitBtn* close;
};

TEST(Transcript, FormsChangesDialogsAndAnswers) {
  // Five answers: Update, an empty line that presses Enter on the dialog, item 2, Update again
  // while it is disabled, and item 1.
  testing::TextSession session("Update\n\n2\nUpdate\n1\n");
  App().CreateForm<MainWindow>();
  session.Run();
  EXPECT_EQ(session.Transcript(),
            "== form ZephyrMain: Zephyr\n"
            "   cboDrives: list\n"
            "     > 1:  1-0-0-0 E:VELMORA DVDRW ZQX-7410BX KM01\n"
            "       2:  1-0-1-0 F:OTHER   DVD-ROM      XY12 1.00\n"
            "   lblMsg: Message\n"
            "   lblOldFW: KM01\n"
            "   pbar: 0 % (0/100)\n"
            "   GroupBox1: group FW Information\n"
            "     Label3: Current\n"
            "   imgCheck: picture\n"
            "   memShowMsg: memo\n"
            "     | first line\n"
            "   cmdUpdate: [Update]\n"
            "   cmdClose: [Close]\n"
            "> Update\n"
            "ZephyrMain.lblMsg: Programming\n"
            "                   done\n"
            "ZephyrMain.pbar: 50 % (50/100)\n"
            "== dialog information: Information\n"
            "   Firmware has been updated successfully !\n"
            "   buttons: [OK] (Enter) (Esc)\n"
            "> (Enter)\n"
            "ZephyrMain.memShowMsg: memo\n"
            "  | first line\n"
            "  | answer 1\n"
            "> 2\n"
            "ZephyrMain.cboDrives: selected 2:  1-0-1-0 F:OTHER   DVD-ROM      XY12 1.00\n"
            "ZephyrMain.lblOldFW: hidden\n"
            "ZephyrMain.cmdUpdate: disabled\n"
            "> Update\n"
            "? \"Update\" is disabled\n"
            "> 1\n"
            "ZephyrMain.cboDrives: selected 1:  1-0-0-0 E:VELMORA DVDRW ZQX-7410BX KM01\n"
            "ZephyrMain.lblOldFW: shown: KM01\n"
            "ZephyrMain.cmdUpdate: enabled\n"
            "> (end of input: close box)\n"
            "== end\n");
}

// A window whose button asks again and again, each time with a new dialog: once the input has
// ended, the front-end must not answer it for ever.
int gAsked = 0;  // dialogs the window below showed

class AskingWindow : public Form {
 public:
  explicit AskingWindow(Component* owner) : Form(owner, "Asking") {
    auto* ask = new Button(this, "cmdAsk");
    ask->SetCaption("&Ask");
    // The loop has no exit of its own besides Terminated(), so closing or answering a dialog leads
    // straight to the next one.
    ask->OnClick = [](Object*) {
      while (!App().Terminated()) {
        ++gAsked;
        MessageDlg("Please push the tray in.", MsgDlgType::kWarning, MsgDlgBtn::kOk);
      }
    };
  }
};

TEST(Answers, AfterTheEndOfInputAProgramThatKeepsAskingIsEnded) {
  testing::TextSession session("Ask\n\n");
  gAsked = 0;
  App().CreateForm<AskingWindow>();
  session.Run();
  const std::string transcript = session.Transcript();
  EXPECT_THAT(transcript, HasSubstr("> (end of input: nobody answers; the program ends)\n"));
  EXPECT_THAT(transcript, HasSubstr("== end\n"));
  // One dialog answered by the input, then 16 by the end of input, then the end.
  EXPECT_EQ(gAsked, 18);
}

TEST(Answers, ListItemsByNumberTextOrName) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The first three inputs reach the same item by number, by text and by list name. The item's
  // text starts with a blank that the input lacks, which works because both sides are trimmed. 7
  // is a number beyond the two items, and Frobnicate matches nothing, so it gets the list of valid
  // answers.
  const Case cases[] = {
      {"2\n", "ZephyrMain.cboDrives: selected 2:"},
      {"1-0-1-0 F:OTHER   DVD-ROM      XY12 1.00\n", "ZephyrMain.cboDrives: selected 2:"},
      {"cboDrives=2\n", "ZephyrMain.cboDrives: selected 2:"},
      {"7\n", "? there is no item 7"},
      {"Frobnicate\n", "? \"Frobnicate\" is not an answer here (Update, Close, 1-2)"},
  };
  // Each case has its own session and window. After its single line the input is at an end, so the
  // front-end closes the window and Run returns.
  for (const Case& c : cases) {
    testing::TextSession session(c.input);
    App().CreateForm<MainWindow>();
    session.Run();
    EXPECT_THAT(session.Transcript(), HasSubstr(c.expected)) << c.input;
  }
}

TEST(Answers, ADisabledListCannotBeChosen) {
  testing::TextSession session("2\n");
  auto* main = App().CreateForm<MainWindow>();
  // Disabled before the loop runs, so the first printing of the form already carries the
  // "(disabled)" mark.
  main->drives->SetEnabled(false);
  session.Run();
  EXPECT_THAT(session.Transcript(), HasSubstr("   cboDrives: list (disabled)\n"));
  EXPECT_THAT(session.Transcript(), HasSubstr("? the list cboDrives is disabled"));
  EXPECT_EQ(session.Transcript().find("selected 2"), std::string::npos);
}

TEST(Transcript, TextsAreConvertedByTheFontsCharacterSet) {
  // With no input the form is printed once and then closed by the end of input, which is enough to
  // see the converted texts.
  testing::TextSession session("");
  auto* form = App().CreateForm<Form>();
  form->SetName("ShowMsg");
  auto* label = new Label(form, "lblShowMsg");
  label->Font().SetName("MS Gothic");
  label->Font().SetCharset(kShiftJisCharset);
  label->SetCaption("\x83\x74\x83\x40\x81\x5B\x83\x80\x83\x45\x83\x46\x83\x41");  // ファームウェア
  auto* yes = new Button(form, "cmdYes");
  yes->Font().SetCharset(kShiftJisCharset);
  yes->SetCaption("\x82\xCD\x82\xA2");  // はい
  session.Run();
  EXPECT_THAT(session.Transcript(), HasSubstr("   lblShowMsg: ファームウェア\n"));
  EXPECT_THAT(session.Transcript(), HasSubstr("   cmdYes: [はい]\n"));
}

TEST(Transcript, EmptyAndHiddenControlsAndTheFormsOwnChanges) {
  testing::TextSession session("Go\n");
  auto* form = App().CreateForm<Form>();
  form->SetName("Page");
  form->SetCaption("Wizard");
  auto* message = new Label(form, "lblMessage");
  // An empty caption must give "lblMessage:" with no blank after the colon.
  message->SetCaption("");
  auto* hidden = new Label(form, "lblVersion");
  hidden->SetCaption("v2");
  // A control hidden at the first printing is left out, but its state is remembered, so Show later
  // prints its full description after "shown:".
  hidden->Hide();
  auto* go = new Button(form, "btnNext");
  go->SetCaption("Go");
  go->OnClick = [=](Object*) {
    form->SetCaption("Wizard 2");
    hidden->Show();
    go->Hide();
  };
  session.Run();
  EXPECT_EQ(session.Transcript(),
            "== form Page: Wizard\n"
            "   lblMessage:\n"
            "   btnNext: [Go]\n"
            "> Go\n"
            "Page: caption Wizard 2\n"
            "Page.lblVersion: shown: v2\n"
            "Page.btnNext: hidden\n"
            "> (end of input: close box)\n"
            "== end\n");
}

}  // namespace
}  // namespace ui
