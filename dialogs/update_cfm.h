// The update confirmation of the edition with VISUAL_STYLE 1: the drive's current and new
// firmware revisions and the notice that the tray will be ejected. Update continues, Cancel
// ends the application. The answer goes to the caller's answer byte.
//
//   auto* dialog = new TUpdateCfm(mainWindow);
//   dialog->SetAnswerTarget(&answer);
//   dialog->lblNewFW->SetCaption(newVersion);
//   dialog->lblOldFW->SetCaption(drive.revision);
//   dialog->ApplyLanguage(PackageSettings.LANGUAGE);
//   dialog->ShowModal();
//   dialog->Free();
#pragma once

#include <cstdint>

#include "ui/controls.h"
#include "ui/form.h"
#include "ui/types.h"

class TUpdateCfm : public ui::Form {
 public:
  explicit TUpdateCfm(ui::Component* owner);

  // The caller's answer byte: Update writes 1 there, Cancel writes 0. Null: nothing is
  // written.
  void SetAnswerTarget(std::uint8_t* target) { answerTarget = target; }
  // Texts for `language` (1 Traditional Chinese, 2 Japanese, other English); Japanese also
  // changes the fonts of Label1 to Label5 and of the two buttons.
  void ApplyLanguage(std::int32_t language);

  void cmdOKClick(ui::Object* sender);
  void cmdCancelClick(ui::Object* sender);

  ui::Label* Label1;
  ui::Image* Image1;
  ui::BitBtn* cmdCancel;
  ui::BitBtn* cmdOK;
  ui::GroupBox* GroupBox1;
  ui::Label* Label2;
  ui::Label* Label3;
  ui::Label* Label4;
  ui::Label* Label5;
  ui::Label* lblOldFW;
  ui::Label* lblNewFW;
  ui::Label* Label8;

  std::uint8_t* answerTarget = nullptr;
};
