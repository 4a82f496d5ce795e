// The already-up-to-date question of the update run: Yes continues, No ends the application.
// The answer goes to the caller's answer byte, never through the modal result.
//
//   std::uint8_t answer = 0;
//   auto* dialog = new TShowMsg(mainWindow);
//   dialog->SetAnswerTarget(&answer);
//   dialog->ApplyLanguage(PackageSettings.LANGUAGE, PackageSettings.VISUAL_STYLE);
//   dialog->ShowModal();
//   dialog->Free();
//   if (answer != 1) ...  // No, or closed without an answer
#pragma once

#include <cstdint>

#include "ui/controls.h"
#include "ui/form.h"
#include "ui/types.h"

class TShowMsg : public ui::Form {
 public:
  explicit TShowMsg(ui::Component* owner);

  // The caller's answer byte: Yes writes 1 there, No writes 0. Null: nothing is written.
  void SetAnswerTarget(std::uint8_t* target) { answerTarget = target; }
  // Texts and fonts for `language` (1 Traditional Chinese, 2 Japanese, other English) when
  // `visualStyle` is 0, 1 or 2; then, in every case, the width and the button places.
  void ApplyLanguage(std::int32_t language, std::int32_t visualStyle);

  void cmdYesClick(ui::Object* sender);
  void cmdNoClick(ui::Object* sender);
  // Closing without a button (close box, Alt+F4) leaves the answer byte as it is.
  void FormClose(ui::Object* sender, ui::CloseAction& action);

  ui::Label* lblShowMsg;
  ui::Image* Image1;
  ui::BitBtn* cmdYes;
  ui::BitBtn* cmdNo;

  std::uint8_t* answerTarget = nullptr;

 private:
  void LayOut();
};
