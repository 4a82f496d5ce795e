// The wizard edition in a real window: each of its six pages, and the result of a check that
// found another version, written to PNG files (build directory, screenshots/wizard/) and checked
// for their texts, one band of ink per line, the brand panel and each page's own content.
// Without a display an Xvfb server of the test's own is started; when neither is available the
// test is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/frmMainCV.h"
#include "app/frmZephyr.h"
#include "app/tests/app_fixture.h"
#include "ui/frontend.h"
#include "ui/screenshot.h"
#include "ui/testing/window_shot.h"
#include "ui/testing/x_display.h"
#include "ui/ui.h"
#include "ui/window/window_frontend.h"

namespace apptest {
namespace {

using ui::testing::Ink;

bool BrandBlue(int r, int g, int b) {
  return b > 130 && r < 80 && g < 110;
}
// The versions' hot-light colour.
bool HotLight(int r, int g, int b) {
  return b > 90 && r < 70 && g < 70;
}
bool Green(int r, int g, int b) {
  return g > 140 && r < 110 && b < 110;
}
bool Red(int r, int g, int b) {
  return r > 170 && g < 90 && b < 90;
}

// The bands of ink rows of a control (less `inset` pixels all round), inside the form's client
// area: one per line of text, also where a line runs into the frame.
std::size_t TextLines(const ui::testing::WindowShot& shot, const ui::Form& form,
                      const ui::Control& label, int inset = 0) {
  const int frame = form.FrameWidth() / 2;
  const int left = frame + label.Left() + inset;
  const int right =
      std::min(frame + label.Left() + label.Width() - inset, frame + form.ClientWidth());
  const int top = form.FrameHeight() - frame + label.Top() + inset;
  std::size_t bands = 0;
  bool inBand = false;
  for (int y = top; y < top + label.Height() - 2 * inset; ++y) {
    bool ink = false;
    for (int x = left; x < right && !ink; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * shot.width + x) * 3;
      ink = y < shot.height && Ink(shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2]);
    }
    if (ink && !inBand) ++bands;
    inBand = ink;
  }
  return bands;
}

// Lines of a text that hold more than blanks.
int InkedLines(const std::string& text) {
  int lines = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.find_first_not_of(' ', start) < end) ++lines;
    start = end + 1;
  }
  return lines;
}

// The main window with the window front-end on a machine with the demo drive; its first paint
// has handed over to the wizard.
class WizardWindow {
 public:
  WizardWindow(std::vector<std::string> args, const std::string& revision, double speed) {
    package_.Apply(Json{{"VISUAL_STYLE", 2},
                        {"WARNING", 0},
                        {"REBOOT", 0},
                        {"CLOSEAP", 0},
                        {"images", Json::array({Image("KM0M")})},
                        {"constraints", Json::array({SampleRules()})}});
    // A drive that takes its time: 20 ms a command (about 10 s for the image) and 8 s busy
    // after the flash.
    Json drive = Velmora('E', revision);
    drive["timings"] = Json{{"command", 0.02}, {"commitBusy", 8}};
    machine_ = Machine(NtMachine({drive, Norvanta('F')}));
    if (machine_ != nullptr) (*machine_)->SetSpeed(speed);
    ui::App().Reset();
    std::string error;
    std::unique_ptr<ui::FrontEnd> frontEnd = ui::MakeWindowFrontEnd(&error);
    if (frontEnd == nullptr) return;
    ui::App().InitializeWith(std::move(frontEnd), std::move(args));
    main = ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
    main->Show();
    for (int i = 0; i < 5 && wizard == nullptr; ++i) {
      ui::App().ProcessMessages();
      for (ui::Form* form : ui::App().ShownForms())
        if (auto* found = dynamic_cast<TMainCV*>(form)) wizard = found;
    }
  }
  ~WizardWindow() { ui::App().Reset(); }

  // Runs the loop until `done` holds (or the application ends).
  void RunUntil(const std::function<bool()>& done) {
    while (!ui::App().Terminated() && !done()) ui::App().HandleMessage();
  }

  TZephyrMain* main = nullptr;
  TMainCV* wizard = nullptr;

 private:
  PackageScope package_;
  std::unique_ptr<sim::os::ScopedSimMachine> machine_;
};

// A page as the screenshot must show it.
struct PageShot {
  const char* name;
  int state;  // the wizard's page number
  std::function<void(WizardWindow&)> show;
  // The control whose own colour must show, and the colour.
  std::function<ui::Control*(TMainCV&)> content;
  ui::testing::PixelTest colour;
};

// The pages of an update, in order on one wizard.
const PageShot kUpdatePages[] = {
    {"1-welcome", 1, [](WizardWindow&) {}, [](TMainCV& w) -> ui::Control* { return w.lblVersion; },
     Ink},
    {"2-select", 2, [](WizardWindow& w) { w.wizard->btnNext->Click(); },
     [](TMainCV& w) -> ui::Control* { return w.lblOldFW; }, HotLight},
    {"3-updating", 3,
     [](WizardWindow& w) {
       w.wizard->ShowUpdatingPage();
       // Some way into the run.
       w.RunUntil([&w] { return w.wizard->pbar->Position() >= 40; });
     },
     [](TMainCV& w) -> ui::Control* { return w.pbar; }, HotLight},
    {"4-complete", 4,
     [](WizardWindow& w) { w.RunUntil([&w] { return w.wizard->wizardState == 4; }); },
     [](TMainCV& w) -> ui::Control* { return w.btnCancel; }, Ink},
};

// The pages of the check after the restart, on a wizard started with "/CVCHECK 0 KM0M" for a
// drive that reports KM0M.
const PageShot kCheckPages[] = {
    {"5-verifying", 5, [](WizardWindow& w) { w.wizard->ShowVerifyingPage(); },
     [](TMainCV& w) -> ui::Control* { return w.lblMessage; }, Ink},
    {"6-result", 6, [](WizardWindow& w) { w.wizard->ShowResultPage(w.wizard->Verify()); },
     [](TMainCV& w) -> ui::Control* { return w.imgCheck; }, Green},
};

std::filesystem::path ShotDir() {
  const std::filesystem::path dir =
      std::filesystem::path(ZEPHYR_BUILD_DIR_PATH) / "screenshots" / "wizard";
  std::filesystem::create_directories(dir);
  return dir;
}

// Takes the wizard's picture and checks the page text: ink in as many bands as the text has
// lines that are not blank, and the brand panel.
void CheckShot(TMainCV& wizard, const std::string& name, ui::testing::WindowShot* shot) {
  const int state = wizard.wizardState;
  for (int i = 0; i < 5; ++i) ui::App().ProcessMessages();
  ASSERT_EQ(wizard.wizardState, state) << "the page changed before its picture was taken";
  const std::string path = (ShotDir() / ("MainCV-" + name + ".png")).string();
  ASSERT_TRUE(ui::Screenshot(wizard, path));
  ASSERT_TRUE(shot->Read(path));
  EXPECT_EQ(shot->width, wizard.Width());
  EXPECT_EQ(shot->height, wizard.Height());
  // The select page's drive list lies inside the page text's rectangle, in its blank lines:
  // one band more.
  const bool listInside =
      wizard.cboDrives->Visible() && wizard.cboDrives->Top() > wizard.lblMessage->Top() &&
      wizard.cboDrives->Top() < wizard.lblMessage->Top() + wizard.lblMessage->Height();
  EXPECT_EQ(TextLines(*shot, wizard, *wizard.lblMessage),
            static_cast<std::size_t>(InkedLines(wizard.lblMessage->Caption()) + listInside));
  for (ui::Image* logo : {wizard.imgLogo1, wizard.imgLogo2})
    EXPECT_GT(shot->Count(wizard, *logo, BrandBlue), 300) << logo->Name();
  EXPECT_GT(shot->Colours(), 20u);
}

void ShowPages(WizardWindow& window, const PageShot* pages, std::size_t count) {
  ASSERT_NE(window.wizard, nullptr);
  TMainCV& wizard = *window.wizard;
  for (std::size_t i = 0; i < count; ++i) {
    const PageShot& page = pages[i];
    SCOPED_TRACE(page.name);
    page.show(window);
    ASSERT_FALSE(ui::App().Terminated());
    ASSERT_EQ(wizard.wizardState, page.state);
    ui::testing::WindowShot shot;
    CheckShot(wizard, page.name, &shot);
    ui::Control* content = page.content(wizard);
    ASSERT_TRUE(content->Visible());
    EXPECT_GT(shot.Count(wizard, *content, page.colour), 8) << content->Name();
  }
}

TEST(WizardScreens, ShowEachPage) {
  if (!ui::testing::EnsureXDisplay()) GTEST_SKIP() << "no display and no Xvfb";
  {
    // Slow enough for the updating page to be seen before the run completes.
    WizardWindow window({"/opt/Corvane/upd"}, "KM01", 20);
    if (window.main == nullptr) GTEST_SKIP() << "no window front-end";
    ShowPages(window, kUpdatePages, std::size(kUpdatePages));
  }
  WizardWindow window({"/opt/Corvane/upd", "/CVCHECK", "0", "KM0M"}, "KM0M", 1000);
  ShowPages(window, kCheckPages, std::size(kCheckPages));
}

TEST(WizardScreens, ShowTheFailedCheckWithItsDetails) {
  if (!ui::testing::EnsureXDisplay()) GTEST_SKIP() << "no display and no Xvfb";
  WizardWindow window({"/opt/Corvane/upd", "/CVCHECK", "0", "KM0M"}, "KM01", 1000);
  if (window.main == nullptr) GTEST_SKIP() << "no window front-end";
  ASSERT_NE(window.wizard, nullptr);
  TMainCV& wizard = *window.wizard;
  ASSERT_TRUE(wizard.memShowMsg->Visible());
  ui::testing::WindowShot shot;
  CheckShot(wizard, "6-result-failed", &shot);
  EXPECT_GT(shot.Count(wizard, *wizard.imgRedx, Red), 50);
  EXPECT_EQ(shot.Count(wizard, *wizard.imgCheck, Green), 0);
  // The memo's two lines, inside its border.
  EXPECT_EQ(TextLines(shot, wizard, *wizard.memShowMsg, 3), 2u);
}

// A rectangle of the picture, in its pixels.
struct Area {
  int left, top, right, bottom;  // right and bottom outside
};

Area AreaOf(const ui::testing::WindowShot& shot, const ui::Form& form, const ui::Control& c) {
  const int frame = form.FrameWidth() / 2;
  const int left = frame + c.Left();
  const int top = form.FrameHeight() - frame + c.Top();
  return {left, top, std::min(left + c.Width(), shot.width),
          std::min(top + c.Height(), shot.height)};
}

const std::uint8_t* Pixel(const ui::testing::WindowShot& shot, int x, int y) {
  return &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
}

// The first and last rows of `area` that hold a pixel passing `test`; {-1, -1} for none.
std::pair<int, int> InkRows(const ui::testing::WindowShot& shot, const Area& area,
                            const ui::testing::PixelTest& test) {
  std::pair<int, int> rows{-1, -1};
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      const std::uint8_t* p = Pixel(shot, x, y);
      if (!test(p[0], p[1], p[2])) continue;
      if (rows.first < 0) rows.first = y;
      rows.second = y;
      break;
    }
  }
  return rows;
}

// The select page: the two versions sit on the last line of the page text, "version ...
// to version", and cover none of its letters nor those of the line above.
TEST(WizardScreens, SelectPageShowsTheVersionsOnTheirLine) {
  if (!ui::testing::EnsureXDisplay()) GTEST_SKIP() << "no display and no Xvfb";
  WizardWindow window({"/opt/Corvane/upd"}, "KM01", 1000);
  if (window.main == nullptr) GTEST_SKIP() << "no window front-end";
  ASSERT_NE(window.wizard, nullptr);
  TMainCV& wizard = *window.wizard;
  wizard.btnNext->Click();
  ASSERT_EQ(wizard.wizardState, 2);
  ASSERT_TRUE(wizard.lblOldFW->Visible() && wizard.lblNewFW->Visible());
  ASSERT_EQ(wizard.lblOldFW->Caption(), "KM01");
  ui::testing::WindowShot shown;
  CheckShot(wizard, "2-select-versions", &shown);
  // The same page without the versions: the page text as it is drawn alone.
  wizard.lblOldFW->Hide();
  wizard.lblNewFW->Hide();
  ui::testing::WindowShot alone;
  CheckShot(wizard, "2-select-text-alone", &alone);
  ASSERT_EQ(shown.width, alone.width);
  ASSERT_EQ(shown.height, alone.height);

  // No letter of the page text is covered or changed by the two labels.
  const Area text = AreaOf(alone, wizard, *wizard.lblMessage);
  int covered = 0;
  for (int y = text.top; y < text.bottom; ++y) {
    for (int x = text.left; x < text.right; ++x) {
      const std::uint8_t* a = Pixel(alone, x, y);
      const std::uint8_t* b = Pixel(shown, x, y);
      if (Ink(a[0], a[1], a[2]) && (a[0] != b[0] || a[1] != b[1] || a[2] != b[2])) ++covered;
    }
  }
  EXPECT_EQ(covered, 0) << "the versions cover letters of the page text";

  // The versions' letters lie on the last text line: bottoms level, tops not above it.
  const Area words{text.left, text.top,
                   std::min(text.right, AreaOf(alone, wizard, *wizard.lblOldFW).left), text.bottom};
  int lastTop = -1, lastBottom = -1;
  {
    bool inBand = false;
    for (int y = words.top; y < words.bottom; ++y) {
      bool ink = false;
      for (int x = words.left; x < words.right && !ink; ++x) {
        const std::uint8_t* p = Pixel(alone, x, y);
        ink = Ink(p[0], p[1], p[2]);
      }
      if (ink && !inBand) lastTop = y;
      if (ink) lastBottom = y;
      inBand = ink;
    }
  }
  ASSERT_GE(lastTop, 0) << "no page text";
  for (ui::Label* version : {wizard.lblOldFW, wizard.lblNewFW}) {
    SCOPED_TRACE(version->Name());
    const std::pair<int, int> rows = InkRows(shown, AreaOf(shown, wizard, *version), HotLight);
    ASSERT_GE(rows.first, 0) << "the version is not drawn";
    EXPECT_NEAR(rows.second, lastBottom, 2) << "not on the line's baseline";
    EXPECT_GE(rows.first, lastTop - 4) << "reaches above the line";
  }
}

}  // namespace
}  // namespace apptest
