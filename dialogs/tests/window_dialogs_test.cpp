// The four dialogs in real windows, each in English, Traditional Chinese and Japanese, written
// to PNG files (build directory, screenshots/dialogs/) and checked for their picture, their
// texts and their frame. Without a display an Xvfb server of the test's own is started; when
// neither is available the test is skipped.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dialogs/reboot.h"
#include "dialogs/reboot_tamo.h"
#include "dialogs/show_msg.h"
#include "dialogs/update_cfm.h"
#include "platform/testing/fake_machine.h"
#include "ui/png.h"
#include "ui/screenshot.h"
#include "ui/testing/window_shot.h"
#include "ui/testing/x_display.h"
#include "ui/ui.h"
#include "ui/window/window_frontend.h"

namespace {

struct Language {
  std::int32_t number;
  const char* tag;
  std::uint32_t codePage;  // the ANSI code page of a machine set up for the language
};

const Language kLanguages[] = {{0, "en", 1252}, {1, "zh-TW", 950}, {2, "ja", 932}};

// A dialog to show: its name and how it is made and localised.
struct DialogCase {
  const char* name;
  std::function<ui::Form*(std::int32_t language)> make;
  // The label whose text must show, and the picture.
  std::function<ui::Control*(ui::Form&)> label;
  std::function<ui::Control*(ui::Form&)> picture;
};

const DialogCase kDialogs[] = {
    {"ShowMsg",
     [](std::int32_t language) {
       auto* d = new TShowMsg(&ui::App());
       d->ApplyLanguage(language, 0);
       return static_cast<ui::Form*>(d);
     },
     [](ui::Form& f) -> ui::Control* { return static_cast<TShowMsg&>(f).lblShowMsg; },
     [](ui::Form& f) -> ui::Control* { return static_cast<TShowMsg&>(f).Image1; }},
    {"UpdateCfm",
     [](std::int32_t language) {
       auto* d = new TUpdateCfm(&ui::App());
       d->lblOldFW->SetCaption("1.00");
       d->lblNewFW->SetCaption("1.10");
       d->ApplyLanguage(language);
       return static_cast<ui::Form*>(d);
     },
     [](ui::Form& f) -> ui::Control* { return static_cast<TUpdateCfm&>(f).Label1; },
     [](ui::Form& f) -> ui::Control* { return static_cast<TUpdateCfm&>(f).Image1; }},
    {"Reboot",
     [](std::int32_t language) {
       auto* d = new TReboot(&ui::App());
       d->ApplyLanguage(language);
       return static_cast<ui::Form*>(d);
     },
     [](ui::Form& f) -> ui::Control* { return static_cast<TReboot&>(f).Label1; },
     [](ui::Form& f) -> ui::Control* { return static_cast<TReboot&>(f).Image1; }},
    {"RebootTAMO",
     [](std::int32_t language) {
       auto* d = new TRebootTAMO(&ui::App());
       d->ApplyLanguage(language);
       return static_cast<ui::Form*>(d);
     },
     [](ui::Form& f) -> ui::Control* { return static_cast<TRebootTAMO&>(f).Label2; },
     [](ui::Form& f) -> ui::Control* { return static_cast<TRebootTAMO&>(f).Image1; }},
};

bool Yellow(int r, int g, int b) {
  return r > 200 && g > 170 && b < 110;
}

using ui::testing::Ink;

TEST(DialogWindows, ScreenshotsShowTextsAndIconsInEveryLanguage) {
  if (!ui::testing::EnsureXDisplay()) GTEST_SKIP() << "no display and no Xvfb";
  const char* buildDir = std::getenv("ZEPHYR_BUILD_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(buildDir != nullptr ? buildDir : ".") / "screenshots" / "dialogs";
  std::filesystem::create_directories(dir);

  std::map<std::string, std::vector<std::uint8_t>> byLanguage[4];
  int dialogIndex = 0;
  for (const DialogCase& dialogCase : kDialogs) {
    for (const Language& language : kLanguages) {
      SCOPED_TRACE(std::string(dialogCase.name) + " " + language.tag);
      platform::testing::FakeMachine machine;
      machine.localeFake.codePage = language.codePage;
      platform::testing::ScopedMachine installed(&machine);
      ui::App().Reset();
      std::string error;
      std::unique_ptr<ui::FrontEnd> frontEnd = ui::MakeWindowFrontEnd(&error);
      if (frontEnd == nullptr) GTEST_SKIP() << error;
      ui::App().InitializeWith(std::move(frontEnd), {"zephyr"});

      ui::Form* dialog = dialogCase.make(language.number);
      dialog->Show();
      for (int i = 0; i < 5; ++i) ui::App().ProcessMessages();
      const std::string path =
          (dir / (std::string(dialogCase.name) + "-" + language.tag + ".png")).string();
      ASSERT_TRUE(ui::Screenshot(*dialog, path));

      // The window carries the dialogs' own 32 x 32 icon for the title bar and task list.
      const ui::TextExtent icon = ui::ShownWindowIconSize(*dialog);
      EXPECT_EQ(icon.width, 32);
      EXPECT_EQ(icon.height, 32);

      ui::testing::WindowShot shot;
      ASSERT_TRUE(shot.Read(path));
      // The picture is the outer size: the client area in its frame and title bar.
      EXPECT_EQ(shot.width, dialog->Width());
      EXPECT_EQ(shot.height, dialog->Height());
      // The warning triangle and the text are drawn.
      EXPECT_GT(shot.Count(*dialog, *dialogCase.picture(*dialog), Yellow), 100);
      EXPECT_GT(shot.Count(*dialog, *dialogCase.label(*dialog), Ink), 100);
      // Every line of the text fits the label: the last line is not cut off at its bottom
      // (the fallback fonts for the East Asian faces are taller than the design's).
      const std::vector<int> bands = shot.Bands(*dialog, *dialogCase.label(*dialog), Ink);
      ASSERT_FALSE(bands.empty());
      EXPECT_GE(bands.back() * 2, bands.front())
          << "last line " << bands.back() << " px of " << bands.front();
      EXPECT_GT(shot.Colours(), 20u);
      byLanguage[dialogIndex][language.tag] = shot.rgb;

      dialog->Free();
      ui::App().Reset();
    }
    // Each language draws different texts.
    EXPECT_NE(byLanguage[dialogIndex]["en"], byLanguage[dialogIndex]["zh-TW"]) << dialogCase.name;
    EXPECT_NE(byLanguage[dialogIndex]["en"], byLanguage[dialogIndex]["ja"]) << dialogCase.name;
    EXPECT_NE(byLanguage[dialogIndex]["zh-TW"], byLanguage[dialogIndex]["ja"]) << dialogCase.name;
    ++dialogIndex;
  }
}

}  // namespace
