// The already-up-to-date question. Texts are the bytes shown: ASCII for English, Big5 for
// Traditional Chinese, Shift-JIS for Japanese, each with its readable text beside it.
#include "dialogs/show_msg.h"

#include "data/icons.h"
#include "dialogs/dialog_support.h"

TShowMsg::TShowMsg(ui::Component* owner) : ui::Form(owner, "ShowMsg") {
  SetBorderStyle(ui::BorderStyle::kDialog);
  SetBorderIcons(ui::kBiSystemMenu);
  SetPosition(ui::FormPosition::kOwnerFormCenter);
  SetClientSize(362, 104);
  Font().SetName("MS Sans Serif");
  Font().SetSize(8);
  SetCaption("ShowMsg");
  SetIcon(dialogs::ToPicture(QuestionBubbleIcon()));  // the window icon
  OnClose = [this](ui::Object* sender, ui::CloseAction& action) { FormClose(sender, action); };

  lblShowMsg = new ui::Label(this, "lblShowMsg");
  dialogs::SetFont(*lblShowMsg, "Tahoma", 8, 0, ui::kAnsiCharset, ui::kClBlack);
  lblShowMsg->SetBounds(60, 27, 250, 13);
  lblShowMsg->SetCaption("Your drive's Firmware is already the most updated ! ");

  Image1 = new ui::Image(this, "Image1");
  Image1->SetBounds(8, 16, 32, 32);
  Image1->SetAutoSize(true);
  Image1->SetPicture(dialogs::ToPicture(WarningTriangleIcon()));

  cmdYes = new ui::BitBtn(this, "cmdYes");
  cmdYes->SetBounds(110, 68, 77, 25);
  cmdYes->SetCaption("&Yes");
  cmdYes->SetHint("Yes");
  cmdYes->SetShowHint(true);
  cmdYes->SetDefault(true);
  cmdYes->SetModalResult(ui::kMrYes);
  dialogs::SetFont(*cmdYes, "Tahoma", 8, 0, ui::kAnsiCharset, ui::kClWindowText);
  cmdYes->SetGlyph(dialogs::ToPicture(YesButtonGlyph()));
  cmdYes->SetNumGlyphs(2);
  cmdYes->OnClick = [this](ui::Object* sender) { cmdYesClick(sender); };

  cmdNo = new ui::BitBtn(this, "cmdNo");
  cmdNo->SetBounds(193, 68, 77, 25);
  cmdNo->SetCaption("&No");
  cmdNo->SetHint("No");
  cmdNo->SetShowHint(true);
  cmdNo->SetCancel(true);
  cmdNo->SetModalResult(ui::kMrNo);
  dialogs::SetFont(*cmdNo, "Tahoma", 8, 0, ui::kAnsiCharset, ui::kClWindowText);
  cmdNo->SetGlyph(dialogs::ToPicture(NoButtonGlyph()));
  cmdNo->SetNumGlyphs(2);
  cmdNo->OnClick = [this](ui::Object* sender) { cmdNoClick(sender); };
}

void TShowMsg::ApplyLanguage(std::int32_t language, std::int32_t visualStyle) {
  if (visualStyle == 0 || visualStyle == 1 || visualStyle == 2) {
    SetCaption("Warning");
    switch (language) {
      case 1:
        lblShowMsg->SetCaption(
            // 您的光碟機韌體已經是最新版本 !\n
            "\xb1\x7a\xaa\xba\xa5\xfa\xba\xd0\xbe\xf7\xb6\xb4\xc5\xe9\xa4\x77\xb8\x67\xac\x4f\xb3"
            "\xcc\xb7\x73\xaa\xa9\xa5\xbb !\n"
            // 您確定要繼續嗎 ?
            "\xb1\x7a\xbd\x54\xa9\x77\xad\x6e\xc4\x7e\xc4\xf2\xb6\xdc ?");
        cmdYes->SetCaption("\xbd\x54\xa9\x77");  // 確定
        cmdNo->SetCaption("\xa8\xfa\xae\xf8");   // 取消
        break;
      case 2:
        // The Japanese font keeps the design size and style.
        for (ui::Control* control :
             {static_cast<ui::Control*>(lblShowMsg), static_cast<ui::Control*>(cmdYes),
              static_cast<ui::Control*>(cmdNo)}) {
          control->Font().SetName("MS Gothic");
          control->Font().SetCharset(ui::kShiftJisCharset);
        }
        lblShowMsg->SetCaption(
            // お客様のドライブのファームウェアはすでに最新バージョンになっています。
            "\x82\xa8\x8b\x71\x97\x6c\x82\xcc\x83\x68\x83\x89\x83\x43\x83\x75\x82\xcc\x83\x74\x83"
            "\x40\x81\x5b\x83\x80\x83\x45\x83\x46\x83\x41\x82\xcd\x82\xb7\x82\xc5\x82\xc9\x8d\xc5"
            "\x90\x56\x83\x6f\x81\x5b\x83\x57\x83\x87\x83\x93\x82\xc9\x82\xc8\x82\xc1\x82\xc4\x82"
            "\xa2\x82\xdc\x82\xb7\x81\x42"
            " \n"
            // 継続しますか？
            "\x8c\x70\x91\xb1\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81\x48");
        cmdYes->SetCaption("\x82\xcd\x82\xa2");         // はい
        cmdNo->SetCaption("\x82\xa2\x82\xa2\x82\xa6");  // いいえ
        break;
      default:
        if (visualStyle == 2) {
          lblShowMsg->Font().SetCharset(ui::kChineseBig5Charset);
          lblShowMsg->Font().SetSize(9);
        }
        lblShowMsg->SetCaption(
            "Your drive's Firmware is already the most updated !\n"
            "Do you wish to continue ?");
        cmdYes->SetCaption("&Yes");
        cmdNo->SetCaption("&No");
        break;
    }
  }
  LayOut();
}

// The dialog is as wide as the picture, the label (sized to its text) and a margin; the two
// buttons sit 10 pixels apart about the middle of that width.
void TShowMsg::LayOut() {
  const int width = Image1->Width() + lblShowMsg->Width() + 34;
  SetWidth(width);
  cmdYes->SetLeft(width / 2 - cmdYes->Width() - 5);
  cmdNo->SetLeft(width / 2 + 5);
}

void TShowMsg::cmdYesClick(ui::Object*) {
  if (answerTarget != nullptr) *answerTarget = 1;
  Close();
}

void TShowMsg::cmdNoClick(ui::Object*) {
  if (answerTarget != nullptr) *answerTarget = 0;
  Close();
}

void TShowMsg::FormClose(ui::Object*, ui::CloseAction&) {
  // Only the buttons answer; the dialog is hidden and its caller frees it.
}
