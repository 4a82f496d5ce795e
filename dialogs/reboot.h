// The restart question after a successful update: Later closes the dialog, Now asks the
// operating system to restart (applications are closed without being asked to save). A
// refused restart is not reported; the caller ends the application either way.
//
//   auto* dialog = new TReboot(mainWindow);
//   dialog->ApplyLanguage(PackageSettings.LANGUAGE);
//   dialog->ShowModal();
//   dialog->Free();
#pragma once

#include <cstdint>

#include "ui/controls.h"
#include "ui/form.h"

class TReboot : public ui::Form {
 public:
  explicit TReboot(ui::Component* owner);

  // Texts for `language` (1 Traditional Chinese, 2 Japanese, other English); Japanese also
  // changes the fonts of the label and the buttons.
  void ApplyLanguage(std::int32_t language);

  void cmdRebootLaterClick(ui::Object* sender);
  void cmdRebootNowClick(ui::Object* sender);

  ui::Label* Label1;
  ui::Image* Image1;
  ui::BitBtn* cmdRebootLater;
  ui::BitBtn* cmdRebootNow;
};
