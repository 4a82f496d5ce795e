// The restart question. Texts are the bytes shown: ASCII for English, Big5 for Traditional
// Chinese, Shift-JIS for Japanese, each with its readable text beside it.
#include "dialogs/reboot.h"

#include "data/icons.h"
#include "dialogs/dialog_support.h"
#include "dialogs/restart.h"

TReboot::TReboot(ui::Component* owner) : ui::Form(owner, "Reboot") {
  SetBorderStyle(ui::BorderStyle::kDialog);
  SetBorderIcons(0);
  SetPosition(ui::FormPosition::kOwnerFormCenter);
  // The design gives the outer size, frame and title bar included.
  SetWidth(310);
  SetHeight(131);
  Font().SetName("MS Sans Serif");
  Font().SetSize(8);
  SetCaption("Reboot Warning");
  SetIcon(dialogs::ToPicture(QuestionBubbleIcon()));  // the window icon

  Label1 = new ui::Label(this, "Label1");
  Label1->SetBounds(56, 28, 211, 13);
  dialogs::SetFont(*Label1, "Tahoma", 8, ui::kFsBold, ui::kAnsiCharset, ui::kClNavy);
  Label1->SetCaption("Your computer needs to be rebooted.");

  Image1 = new ui::Image(this, "Image1");
  Image1->SetBounds(8, 16, 29, 33);
  // The 32 x 32 icon is fitted into the 29 x 33 picture rather than clipped.
  Image1->SetStretch(true);
  Image1->SetPicture(dialogs::ToPicture(WarningTriangleIcon()));

  cmdRebootLater = new ui::BitBtn(this, "cmdRebootLater");
  cmdRebootLater->SetKind(ui::BitBtnKind::kClose);
  cmdRebootLater->SetBounds(71, 68, 77, 25);
  cmdRebootLater->SetCaption("&Later");
  cmdRebootLater->SetHint("Reboot Later");
  cmdRebootLater->SetShowHint(true);
  dialogs::SetFont(*cmdRebootLater, "Tahoma", 8, ui::kFsBold, ui::kAnsiCharset, ui::kClWindowText);
  cmdRebootLater->OnClick = [this](ui::Object* sender) { cmdRebootLaterClick(sender); };

  cmdRebootNow = new ui::BitBtn(this, "cmdRebootNow");
  cmdRebootNow->SetKind(ui::BitBtnKind::kYes);
  cmdRebootNow->SetBounds(163, 68, 77, 25);
  cmdRebootNow->SetCaption("&Now");
  cmdRebootNow->SetHint("Reboot Now");
  cmdRebootNow->SetShowHint(true);
  dialogs::SetFont(*cmdRebootNow, "Tahoma", 8, ui::kFsBold, ui::kAnsiCharset, ui::kClWindowText);
  cmdRebootNow->OnClick = [this](ui::Object* sender) { cmdRebootNowClick(sender); };
}

void TReboot::ApplyLanguage(std::int32_t language) {
  switch (language) {
    case 1:
      SetCaption("\xad\xab\xb7\x73\xb1\xd2\xb0\xca\xc4\xb5\xa7\x69");  // 重新啟動警告
      // 您的電腦必須重新啟動 !
      Label1->SetCaption(
          "\xb1\x7a\xaa\xba\xb9\x71\xb8\xa3\xa5\xb2\xb6\xb7\xad\xab\xb7\x73\xb1\xd2"
          "\xb0\xca !");
      cmdRebootLater->SetCaption("\xb5\x79\xab\xe1");  // 稍後
      cmdRebootNow->SetCaption("\xa5\xdf\xa7\x59");    // 立即
      break;
    case 2:
      SetCaption("\x8d\xc4\x8b\x4e\x93\xae\x8c\x78\x8d\x90");  // 再起動警告
      dialogs::SetJapaneseFont(*Label1, 9);
      // システムを再起動する必要があります。 !
      Label1->SetCaption(
          "\x83\x56\x83\x58\x83\x65\x83\x80\x82\xf0\x8d\xc4\x8b\x4e\x93\xae\x82\xb7"
          "\x82\xe9\x95\x4b\x97\x76\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb7\x81\x42"
          " !");
      dialogs::SetJapaneseFont(*cmdRebootLater, 8);
      cmdRebootLater->SetCaption("\x82\xa0\x82\xc6\x82\xc5");  // あとで
      dialogs::SetJapaneseFont(*cmdRebootNow, 8);
      cmdRebootNow->SetCaption("\x82\xa2\x82\xdc");  // いま
      break;
    default:
      // The English captions drop the accelerators of the design.
      SetCaption("Reboot Warning");
      Label1->SetCaption("Your computer needs to be rebooted.");
      cmdRebootLater->SetCaption("Later");
      cmdRebootNow->SetCaption("Now");
      break;
  }
}

void TReboot::cmdRebootLaterClick(ui::Object*) {
  Close();
}

// The button's kind closes the dialog with the result Yes once this returns.
void TReboot::cmdRebootNowClick(ui::Object*) {
  dialogs::RequestRestart();
}
