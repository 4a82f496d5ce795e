// The program's entry as far as the package reaches: decode the settings, apply the window
// title, stop with the no-firmware message when the package carries no image, and refuse a
// package whose images lie outside the image space before any drive is touched.
#include <cstdio>
#include <string>

#include "package/package.h"
#include "platform/machine.h"
#include "platform/testing/fake_machine.h"

namespace {

// A minimal error message display until the main window takes over.
void ShowError(const std::string& text) {
  std::printf("Error: %s\n", text.c_str());
}

}  // namespace

int main() {
  // The locale comparison of the placeholder test is all this entry needs of the machine.
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine installed(&machine);

  const std::string title = WindowTitle();
  std::printf("Window title: %s\n", title.c_str());
  ResetImageSelection();
  DecodePackageSettings();

  if (PackageSettings.HOW_MANY_BIN == 0) {
    ShowError(NoFirmwareText(PackageSettings.LANGUAGE));
    return 0;
  }
  if (const int bad = FindInvalidImage(PackageSettings.HOW_MANY_BIN); bad != 0) {
    ShowError(InvalidImageText(PackageSettings.LANGUAGE, bad));
    return 0;
  }
  std::printf("Package for %s: %d image(s), new version %s\n", ModelName().c_str(),
              PackageSettings.HOW_MANY_BIN, NewFwText(1).c_str());
  return 0;
}
