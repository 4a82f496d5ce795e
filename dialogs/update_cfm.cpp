// The update confirmation. Texts are the bytes shown: ASCII for English, Big5 for Traditional
// Chinese, Shift-JIS for Japanese, each with its readable text beside it.
#include "dialogs/update_cfm.h"

#include <string>

#include "data/icons.h"
#include "dialogs/dialog_support.h"

namespace {

// Builds a fixed-layout form in code and reports the user's choice through a byte the caller owns.
// The constructor creates the controls with English design texts and wires both buttons to their
// handlers. ApplyLanguage then overwrites captions, and for Japanese also fonts, on those existing
// controls, so it changes wording but never the layout coordinates. A click handler stores the
// answer through answerTarget and closes the form, so the target has to be set before the dialog
// is shown.
constexpr std::uint32_t kBold = ui::kFsBold;

// A label of the dialog at (left, top) in its parent, Tahoma 8 pt with `style` and `colour`.
ui::Label* MakeLabel(ui::Component* owner, ui::Control* parent, const char* name, int left, int top,
                     std::uint32_t style, ui::Color colour, const char* caption) {
  // The form is passed as owner and the group box as parent, so left and top count from the group
  // box: Label5 at (37, 64) inside a box at (48, 56) lands at (85, 120) in the client area. No
  // size is set here, unlike for Label1.
  auto* label = new ui::Label(owner, name);
  label->SetParent(parent);
  dialogs::SetFont(*label, "Tahoma", 8, style, ui::kAnsiCharset, colour);
  label->SetCaption(caption);
  label->SetLeft(left);
  label->SetTop(top);
  return label;
}

}  // namespace

TUpdateCfm::TUpdateCfm(ui::Component* owner) : ui::Form(owner, "UpdateCfm") {
  SetBorderStyle(ui::BorderStyle::kSingle);
  SetBorderIcons(0);
  SetPosition(ui::FormPosition::kScreenCenter);
  // The bounds below are laid out for this client area. The buttons end at 177 + 25 = 202, which
  // leaves 10 pixels under them.
  SetClientSize(462, 212);
  Font().SetName("MS Sans Serif");
  Font().SetSize(8);
  SetCaption("Update Confirm ...");
  SetIcon(dialogs::ToPicture(QuestionBubbleIcon()));  // the window icon

  Label1 = new ui::Label(this, "Label1");
  // A fixed box with wrapping keeps long translations off the group box: the label ends at 12 + 41
  // = 53 and GroupBox1 starts at 56. Text needing more than 41 pixels of height does not fit.
  Label1->SetAutoSize(false);
  Label1->SetWordWrap(true);
  Label1->SetBounds(52, 12, 396, 41);
  dialogs::SetFont(*Label1, "Tahoma", 8, kBold, ui::kAnsiCharset, ui::kClBlack);
  // ApplyLanguage's default case holds the same sentence, so a change of wording belongs in both
  // places.
  Label1->SetCaption(
      "After you click the Update button, target drive will ejected then this program starts "
      "FW updating.");

  Image1 = new ui::Image(this, "Image1");
  Image1->SetBounds(8, 8, 29, 33);
  // The 32 x 32 icon is fitted into the 29 x 33 picture rather than clipped.
  Image1->SetStretch(true);
  Image1->SetPicture(dialogs::ToPicture(WarningTriangleIcon()));

  cmdCancel = new ui::BitBtn(this, "cmdCancel");
  cmdCancel->SetKind(ui::BitBtnKind::kCancel);
  cmdCancel->SetBounds(271, 177, 96, 25);
  dialogs::SetFont(*cmdCancel, "Tahoma", 8, kBold, ui::kAnsiCharset, ui::kClWindowText);
  cmdCancel->OnClick = [this](ui::Object* sender) { cmdCancelClick(sender); };

  cmdOK = new ui::BitBtn(this, "cmdOK");
  // The kind is set before the caption, so "Update" is the last text given to the button even if
  // the kind brings one of its own.
  cmdOK->SetKind(ui::BitBtnKind::kOk);
  cmdOK->SetBounds(119, 177, 96, 25);
  cmdOK->SetCaption("Update");
  dialogs::SetFont(*cmdOK, "Tahoma", 8, kBold, ui::kAnsiCharset, ui::kClWindowText);
  cmdOK->OnClick = [this](ui::Object* sender) { cmdOKClick(sender); };

  // Must exist before the MakeLabel calls below, which take it as their parent.
  GroupBox1 = new ui::GroupBox(this, "GroupBox1");
  GroupBox1->SetBounds(48, 56, 389, 109);

  Label2 = MakeLabel(this, GroupBox1, "Label2", 13, 16, kBold | ui::kFsUnderline, ui::kClBlack,
                     "FW Information");
  Label3 = MakeLabel(this, GroupBox1, "Label3", 117, 40, kBold, ui::kClBlack, "Current");
  Label3->SetAlignment(ui::Alignment::kCenter);
  Label4 = MakeLabel(this, GroupBox1, "Label4", 221, 40, kBold, ui::kClBlack, "After Updating");
  Label4->SetAlignment(ui::Alignment::kCenter);
  // Right-aligned after its design text is in place, so that a longer or shorter text keeps
  // the right edge of the design.
  Label5 = MakeLabel(this, GroupBox1, "Label5", 37, 64, kBold, ui::kClBlack, "Version");
  Label5->SetAlignment(ui::Alignment::kRightJustify);
  // "XXXX" is a placeholder for the caller to replace. ApplyLanguage touches neither revision
  // label, so they can be filled before or after it.
  lblOldFW = MakeLabel(this, GroupBox1, "lblOldFW", 125, 64, kBold, ui::kClNavy, "XXXX");
  lblNewFW = MakeLabel(this, GroupBox1, "lblNewFW", 245, 64, kBold, ui::kClNavy, "XXXX");
  Label8 = MakeLabel(this, GroupBox1, "Label8", 185, 64, kBold, ui::kClNavy, "-->");
}

// Only case 2 sets fonts; the other cases draw with whatever fonts the controls already have.
void TUpdateCfm::ApplyLanguage(std::int32_t language) {
  switch (language) {
    case 1:
      SetCaption("\xa7\xf3\xb7\x73\xbd\x54\xbb\x7b ...");  // 更新確認 ...
      // A two-byte character may be split between adjacent literals, as b7 and 7c are here;
      // concatenation joins them again. A hex escape takes in every hex digit that follows, so a
      // space, a backslash or the closing quote has to end it.
      Label1->SetCaption(
          // 您按了更新的按鈕以後 , 您所選擇的光碟機托盤會退出 , 然後這個程式將更新韌體
          "\xb1\x7a\xab\xf6\xa4\x46\xa7\xf3\xb7\x73\xaa\xba\xab\xf6\xb6\x73\xa5\x48\xab\xe1 , "
          "\xb1\x7a\xa9\xd2\xbf\xef\xbe\xdc\xaa\xba\xa5\xfa\xba\xd0\xbe\xf7\xa6\xab\xbd\x4c\xb7"
          "\x7c\xb0\x68\xa5\x58 , \xb5\x4d\xab\xe1\xb3\x6f\xad\xd3\xb5\x7b\xa6\xa1\xb1\x4e\xa7"
          "\xf3\xb7\x73\xb6\xb4\xc5\xe9");
      Label2->SetCaption("\xb6\xb4\xc5\xe9\xb8\xea\xb0\x54");  // 韌體資訊
      Label3->SetCaption("\xa5\xd8\xab\x65");                  // 目前
      Label4->SetCaption("\xa7\xf3\xb7\x73\xab\xe1");          // 更新後
      Label5->SetCaption("\xaa\xa9\xa5\xbb");                  // 版本
      cmdOK->SetCaption("\xa7\xf3\xb7\x73");                   // 更新
      cmdCancel->SetCaption("\xa8\xfa\xae\xf8");               // 取消
      break;
    case 2: {
      // ファームウェアの確認
      SetCaption(
          "\x83\x74\x83\x40\x81\x5b\x83\x80\x83\x45\x83\x46\x83\x41\x82\xcc\x8a\x6d\x94\x46");
      // The first SetCaption below replaces the old text before the second appends to it, so
      // repeated calls do not make the label grow.
      dialogs::SetJapaneseFont(*Label1, 9);
      // ファームウェアのアップデートを行います。
      Label1->SetCaption(
          "\x83\x74\x83\x40\x81\x5b\x83\x80\x83\x45\x83\x46\x83\x41\x82\xcc\x83\x41\x83\x62\x83"
          "\x76\x83\x66\x81\x5b\x83\x67\x82\xf0\x8d\x73\x82\xa2\x82\xdc\x82\xb7\x81\x42");
      // The second sentence is appended to what the label holds.
      Label1->SetCaption(Label1->Caption() +
                         "\n"
                         // [アップデート]ボタンをクリックすると、対象ドライブがイジェクトされ
                         // アップデートが開始されます。
                         "[\x83\x41\x83\x62\x83\x76\x83\x66\x81\x5b\x83\x67]\x83\x7b\x83\x5e\x83"
                         "\x93\x82\xf0\x83\x4e\x83\x8a\x83\x62\x83\x4e\x82\xb7\x82\xe9\x82\xc6\x81"
                         "\x41\x91\xce\x8f\xdb\x83\x68\x83\x89\x83\x43\x83\x75\x82\xaa\x83\x43\x83"
                         "\x57\x83\x46\x83\x4e\x83\x67\x82\xb3\x82\xea\x83\x41\x83\x62\x83\x76\x83"
                         "\x66\x81\x5b\x83\x67\x82\xaa\x8a\x4a\x8e\x6e\x82\xb3\x82\xea\x82\xdc\x82"
                         "\xb7\x81\x42");
      dialogs::SetJapaneseFont(*Label2, 9);
      // ファームウェアの確認
      Label2->SetCaption(
          "\x83\x74\x83\x40\x81\x5b\x83\x80\x83\x45\x83\x46\x83\x41\x82\xcc\x8a\x6d\x94\x46");
      dialogs::SetJapaneseFont(*Label3, 9);
      Label3->SetCaption("\x8c\xbb\x8d\xdd");  // 現在
      dialogs::SetJapaneseFont(*Label4, 9);
      Label4->SetCaption("\x83\x41\x83\x62\x83\x76\x83\x66\x81\x5b\x83\x67");  // アップデート
      dialogs::SetJapaneseFont(*Label5, 9);
      Label5->SetCaption("Version");
      dialogs::SetJapaneseFont(*cmdOK, 8);
      cmdOK->SetCaption("\x83\x41\x83\x62\x83\x76\x83\x66\x81\x5b\x83\x67");  // アップデート
      dialogs::SetJapaneseFont(*cmdCancel, 8);
      cmdCancel->SetCaption("\x83\x4c\x83\x83\x83\x93\x83\x5a\x83\x8b");  // キャンセル
      break;
    }
    default:
      // Any number other than 1 or 2 lands here, 0 and negative ones included. The texts are
      // written again so that English also replaces an earlier language.
      SetCaption("Update Confirm ...");
      Label1->SetCaption(
          "After you click the Update button, target drive will ejected then this program "
          "starts FW updating.");
      Label2->SetCaption("FW Information");
      Label3->SetCaption("Current");
      Label4->SetCaption("After Updating");
      Label5->SetCaption("Version");
      cmdOK->SetCaption("Update");
      cmdCancel->SetCaption("Cancel");
      break;
  }
}

void TUpdateCfm::cmdOKClick(ui::Object*) {
  // Stored before Close, so the answer is in place by the time the form closes. The byte is not
  // owned here and must stay valid until a button is clicked.
  if (answerTarget != nullptr) *answerTarget = 1;
  Close();
}

void TUpdateCfm::cmdCancelClick(ui::Object*) {
  // Writes 0 explicitly, so the result does not depend on what the caller's byte held before.
  if (answerTarget != nullptr) *answerTarget = 0;
  Close();
}
