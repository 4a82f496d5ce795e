// The notice of the notebook edition after a successful update: it reports the success, asks
// for a restart and has a single Reboot button that asks the operating system to restart. A
// refused restart is not reported; the caller ends the application either way.
//
//   auto* dialog = new TRebootTAMO(mainWindow);
//   dialog->ApplyLanguage(PackageSettings.LANGUAGE);
//   dialog->ShowModal();
//   dialog->Free();
#pragma once

#include <cstdint>

#include "ui/controls.h"
#include "ui/form.h"

class TRebootTAMO : public ui::Form {
 public:
  explicit TRebootTAMO(ui::Component* owner);

  // Texts for `language` (1 Traditional Chinese, 2 Japanese, other English); Japanese also
  // changes the fonts of the labels and the button.
  void ApplyLanguage(std::int32_t language);

  void cmdRebootTAMONowClick(ui::Object* sender);

  ui::Label* Label1;
  ui::Image* Image1;
  ui::Label* Label2;
  ui::BitBtn* cmdRebootTAMONow;
};
