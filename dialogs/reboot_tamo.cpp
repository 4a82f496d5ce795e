// The notebook edition's restart notice. Texts are the bytes shown: ASCII for English, Big5 for
// Traditional Chinese, Shift-JIS for Japanese, each with its readable text beside it.
#include "dialogs/reboot_tamo.h"

#include "data/icons.h"
#include "dialogs/dialog_support.h"
#include "dialogs/restart.h"

TRebootTAMO::TRebootTAMO(ui::Component* owner) : ui::Form(owner, "RebootTAMO") {
  SetBorderStyle(ui::BorderStyle::kDialog);
  SetBorderIcons(0);
  SetPosition(ui::FormPosition::kOwnerFormCenter);
  // The design gives the outer size, frame and title bar included.
  SetWidth(402);
  SetHeight(174);
  Font().SetName("MS Sans Serif");
  Font().SetSize(8);
  SetCaption("Reboot Warning");
  SetIcon(dialogs::ToPicture(QuestionBubbleIcon()));  // the window icon

  Label1 = new ui::Label(this, "Label1");
  Label1->SetBounds(52, 12, 212, 13);
  dialogs::SetFont(*Label1, "Tahoma", 8, ui::kFsBold, ui::kAnsiCharset, ui::kClBlack);
  Label1->SetCaption("FW updating is completely successful.");

  Image1 = new ui::Image(this, "Image1");
  Image1->SetBounds(12, 8, 29, 33);
  // The 32 x 32 icon is fitted into the 29 x 33 picture rather than clipped.
  Image1->SetStretch(true);
  Image1->SetPicture(dialogs::ToPicture(WarningTriangleIcon()));

  Label2 = new ui::Label(this, "Label2");
  Label2->SetAutoSize(false);
  Label2->SetWordWrap(true);
  Label2->SetBounds(52, 52, 329, 45);
  dialogs::SetFont(*Label2, "Tahoma", 8, ui::kFsBold, ui::kAnsiCharset, ui::kClBlack);
  Label2->SetCaption(
      "After reboot, updated program will be available.\n"
      "Please shutdown Windows and reboot.");

  cmdRebootTAMONow = new ui::BitBtn(this, "cmdRebootTAMONow");
  cmdRebootTAMONow->SetKind(ui::BitBtnKind::kYes);
  cmdRebootTAMONow->SetBounds(151, 112, 102, 25);
  cmdRebootTAMONow->SetCaption("Reboot");
  cmdRebootTAMONow->SetHint("RebootTAMO Now");
  cmdRebootTAMONow->SetShowHint(true);
  dialogs::SetFont(*cmdRebootTAMONow, "Tahoma", 8, ui::kFsBold, ui::kAnsiCharset,
                   ui::kClWindowText);
  cmdRebootTAMONow->OnClick = [this](ui::Object* sender) { cmdRebootTAMONowClick(sender); };
}

void TRebootTAMO::ApplyLanguage(std::int32_t language) {
  switch (language) {
    case 1:
      SetCaption("\xad\xab\xb7\x73\xb1\xd2\xb0\xca\xc4\xb5\xa7\x69");  // 重新啟動警告
      // 韌體更新已經完全成功 !
      Label1->SetCaption(
          "\xb6\xb4\xc5\xe9\xa7\xf3\xb7\x73\xa4\x77\xb8\x67\xa7\xb9\xa5\xfe\xa6\xa8"
          "\xa5\x5c !");
      Label2->SetCaption(
          // 新的韌體在重新啟動之後才能正常運作.\n
          "\xb7\x73\xaa\xba\xb6\xb4\xc5\xe9\xa6\x62\xad\xab\xb7\x73\xb1\xd2\xb0\xca\xa4\xa7\xab"
          "\xe1\xa4\x7e\xaf\xe0\xa5\xbf\xb1\x60\xb9\x42\xa7\x40.\n"
          // 請關閉視窗作業系統並重新啟動.
          "\xbd\xd0\xc3\xf6\xb3\xac\xb5\xf8\xb5\xa1\xa7\x40\xb7\x7e\xa8\x74\xb2\xce\xa8\xc3\xad"
          "\xab\xb7\x73\xb1\xd2\xb0\xca.");
      cmdRebootTAMONow->SetCaption("\xad\xab\xb7\x73\xb1\xd2\xb0\xca");  // 重新啟動
      break;
    case 2:
      SetCaption("\x8d\xc4\x8b\x4e\x93\xae\x8c\x78\x8d\x90");  // 再起動警告
      dialogs::SetJapaneseFont(*Label1, 9);
      // ファームウェアのアップデートは、正常に終了しました。
      Label1->SetCaption(
          "\x83\x74\x83\x40\x81\x5b\x83\x80\x83\x45\x83\x46\x83\x41\x82\xcc\x83\x41"
          "\x83\x62\x83\x76\x83\x66\x81\x5b\x83\x67\x82\xcd\x81\x41\x90\xb3\x8f\xed"
          "\x82\xc9\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42");
      dialogs::SetJapaneseFont(*Label2, 9);
      // 更新された内容は、コンピュータの再起動後有効になります。
      Label2->SetCaption(
          "\x8d\x58\x90\x56\x82\xb3\x82\xea\x82\xbd\x93\xe0\x97\x65\x82\xcd\x81\x41"
          "\x83\x52\x83\x93\x83\x73\x83\x85\x81\x5b\x83\x5e\x82\xcc\x8d\xc4\x8b\x4e"
          "\x93\xae\x8c\xe3\x97\x4c\x8c\xf8\x82\xc9\x82\xc8\x82\xe8\x82\xdc\x82\xb7"
          "\x81\x42");
      // The second sentence is appended to what the label holds.
      Label2->SetCaption(Label2->Caption() +
                         "\n"
                         // Windowsを終了し、コンピュータを再起動してください。
                         "Windows\x82\xf0\x8f\x49\x97\xb9\x82\xb5\x81\x41\x83\x52\x83\x93\x83\x73"
                         "\x83\x85\x81\x5b\x83\x5e\x82\xf0\x8d\xc4\x8b\x4e\x93\xae\x82\xb5\x82\xc4"
                         "\x82\xad\x82\xbe\x82\xb3\x82\xa2\x81\x42");
      dialogs::SetJapaneseFont(*cmdRebootTAMONow, 8);
      cmdRebootTAMONow->SetCaption("\x8d\xc4\x8b\x4e\x93\xae");  // 再起動
      break;
    default:
      SetCaption("Reboot Warning");
      Label1->SetCaption("FW updating is completely successful.");
      Label2->SetCaption(
          "After reboot, updated program will be available.\n"
          "Please shutdown Windows and reboot.");
      cmdRebootTAMONow->SetCaption("Reboot");
      break;
  }
}

// The button's kind closes the dialog with the result Yes once this returns.
void TRebootTAMO::cmdRebootTAMONowClick(ui::Object*) {
  dialogs::RequestRestart();
}
