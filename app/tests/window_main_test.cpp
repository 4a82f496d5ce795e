// The main window in a real window, in English, Traditional Chinese and Japanese, written to
// PNG files (build directory, screenshots/main/) and checked for its texts, its version line
// laid out with the window front-end's own measure, and its frame. Without a display an Xvfb
// server of the test's own is started; when neither is available the test is skipped.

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

#include "app/frmZephyr.h"
#include "app/tests/app_fixture.h"
#include "ui/frontend.h"
#include "ui/png.h"
#include "ui/screenshot.h"
#include "ui/testing/window_shot.h"
#include "ui/testing/x_display.h"
#include "ui/ui.h"
#include "ui/window/window_frontend.h"

namespace apptest {
namespace {

using ui::testing::Ink;

// The versions are drawn in navy.
bool Navy(int r, int g, int b) {
  return b > 80 && r < 60 && g < 60;
}

TEST(MainWindowScreens, ShowTheTextsOfEachLanguage) {
  if (!ui::testing::EnsureXDisplay()) GTEST_SKIP() << "no display and no Xvfb";
  const std::filesystem::path dir =
      std::filesystem::path(ZEPHYR_BUILD_DIR_PATH) / "screenshots" / "main";
  std::filesystem::create_directories(dir);

  std::map<std::string, std::vector<std::uint8_t>> pictures;
  for (const Language& language : {kEnglish, kChinese, kJapanese}) {
    SCOPED_TRACE(language.tag);
    PackageScope package;
    package.Apply(Json{{"WARNING", 0}, {"LANGUAGE", language.number}});
    auto machine = Machine(NtMachine({Velmora('E', "KM01"), Norvanta('F')}, language.codePage));
    ui::App().Reset();
    // The application lets go of its windows before the machine goes, also on a failure.
    struct ResetAtEnd {
      ~ResetAtEnd() { ui::App().Reset(); }
    } resetAtEnd;
    std::string error;
    std::unique_ptr<ui::FrontEnd> frontEnd = ui::MakeWindowFrontEnd(&error);
    if (frontEnd == nullptr) GTEST_SKIP() << error;
    ui::App().InitializeWith(std::move(frontEnd), {"zephyr"});

    auto* window = ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
    ASSERT_FALSE(ui::App().Terminated());
    window->Show();
    for (int i = 0; i < 5; ++i) ui::App().ProcessMessages();

    // The version line follows the sentence as this front-end measures it.
    const ui::TextExtent sentence =
        ui::MeasureText(window->lblUpdateMsg->Font(), window->lblUpdateMsg->DisplayText(), 0);
    EXPECT_EQ(window->lblUpdateMsg->Width(), sentence.width);
    EXPECT_EQ(window->lblOldFW->Left(), 11 + sentence.width + 10);
    EXPECT_EQ(window->lblTo->Left(), window->lblOldFW->Left() + window->lblOldFW->Width() + 10);
    EXPECT_EQ(window->lblNewFW->Left(), window->lblTo->Left() + window->lblTo->Width() + 10);

    const std::string path = (dir / (std::string("ZephyrMain-") + language.tag + ".png")).string();
    ASSERT_TRUE(ui::Screenshot(*window, path));
    ui::testing::WindowShot shot;
    ASSERT_TRUE(shot.Read(path));
    EXPECT_EQ(shot.width, window->Width());
    EXPECT_EQ(shot.height, window->Height());
    // The heading, the sentence, both versions and the list are drawn.
    EXPECT_GT(shot.Count(*window, *window->Label1, Ink), 40);
    EXPECT_GT(shot.Count(*window, *window->lblUpdateMsg, Ink), 40);
    EXPECT_GT(shot.Count(*window, *window->lblOldFW, Navy), 10);
    EXPECT_GT(shot.Count(*window, *window->lblNewFW, Navy), 10);
    EXPECT_GT(shot.Count(*window, *window->cboDrives, Ink), 100);
    EXPECT_GT(shot.Colours(), 20u);
    pictures[language.tag] = shot.rgb;

    // No close box: the system menu lost its Close entry.
    EXPECT_FALSE(window->CanCloseFromFrame());
  }
  // Each language draws different texts.
  EXPECT_NE(pictures["en"], pictures["zh-TW"]);
  EXPECT_NE(pictures["en"], pictures["ja"]);
  EXPECT_NE(pictures["zh-TW"], pictures["ja"]);
}

}  // namespace
}  // namespace apptest
