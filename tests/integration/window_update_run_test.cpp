// An update run in real windows on a simulated machine: the main window is captured while the
// flash runs and the success box when it appears (build directory, screenshots/update/; the
// documentation keeps copies). Without a display an Xvfb server of the test's own is started;
// when neither is available the test is skipped.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/frmZephyr.h"
#include "tests/integration/run_fixture.h"
#include "ui/message_form.h"
#include "ui/png.h"
#include "ui/screenshot.h"
#include "ui/testing/window_shot.h"
#include "ui/testing/x_display.h"
#include "ui/ui.h"
#include "ui/window/window_frontend.h"

namespace {

bool Maroon(int r, int g, int b) {
  return r > 90 && g < 60 && b < 60;
}

bool Highlight(int r, int g, int b) {
  return b > 90 && r < 60 && g < 60;
}

// The screenshots' folder under the build folder, made if missing, with `names` removed from it.
std::filesystem::path ShotFolder(std::initializer_list<const char*> names) {
  const char* buildDir = std::getenv("ZEPHYR_BUILD_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(buildDir != nullptr ? buildDir : ".") / "screenshots" / "update";
  std::filesystem::create_directories(dir);
  for (const char* name : names) std::filesystem::remove(dir / name);
  return dir;
}

// The main window in real windows on the simulated machine `run`, shown, at 20 times the real
// speed; nullptr with `error` set when no window front end can start (the test skips), nullptr
// with a failure recorded when the window did not open.
TZephyrMain* OpenMainWindow(runtest::RunSetup& run, std::string* error) {
  run.machine().SetSpeed(20);
  ui::App().Reset();
  std::unique_ptr<ui::FrontEnd> frontEnd = ui::MakeWindowFrontEnd(error);
  if (frontEnd == nullptr) return nullptr;
  ui::App().InitializeWith(std::move(frontEnd), {"zephyr"});
  ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
  if (ui::App().Terminated()) {
    ADD_FAILURE() << "the main window did not open";
    return nullptr;
  }
  ZephyrMain->Show();
  for (int i = 0; i < 5; ++i) ui::App().ProcessMessages();
  return ZephyrMain;
}

// Update pressed; returns once the bar has reached `position` (or the program ended).
void UpdateTo(TZephyrMain& window, int position) {
  window.cmdUpdate->Click();
  while (window.pbar->Position() < position && !ui::App().Terminated()) ui::App().HandleMessage();
}

TEST(UpdateRunWindows, MainWindowWhileFlashingAndTheSuccessBox) {
  if (!ui::testing::EnsureXDisplay()) GTEST_SKIP() << "no display and no Xvfb";
  const std::filesystem::path dir = ShotFolder({"main-window-flashing.png", "success-box.png"});
  const std::string flashing = (dir / "main-window-flashing.png").string();
  const std::string success = (dir / "success-box.png").string();

  // The first block write waits a minute of machine time, so the flash is surely still running
  // when the bar has filled to 40 %.
  runtest::RunSetup run("", {runtest::Drive('E', 0, "KM01",
                                            R"("faults": [{"kind": "delay", "opcode": "0x3B",
                                                           "seconds": 60}])")});
  ASSERT_TRUE(run.ok());
  std::string error;
  TZephyrMain* opened = OpenMainWindow(run, &error);
  if (opened == nullptr && !error.empty()) GTEST_SKIP() << error;
  ASSERT_NE(opened, nullptr);
  TZephyrMain& window = *opened;

  // Update pressed; the capture at 40 %.
  UpdateTo(window, 144);
  ASSERT_EQ(window.threadsRunning, 1);
  ASSERT_TRUE(ui::Screenshot(window, flashing));
  ui::testing::WindowShot main;
  ASSERT_TRUE(main.Read(flashing));
  EXPECT_EQ(main.width, window.Width());
  EXPECT_EQ(main.height, window.Height());
  // The bar is partly filled, the status line drawn in maroon.
  const int barArea = window.pbar->Width() * window.pbar->Height();
  const int filled = main.Count(window, *window.pbar, Highlight);
  EXPECT_GT(filled, barArea / 5);
  EXPECT_LT(filled, barArea * 3 / 5);
  EXPECT_GT(main.Count(window, *window.lblMsg, Maroon), 20);

  // The success box is captured and answered from inside its own modal loop.
  bool captured = false;
  auto* watcher = new ui::Timer(&ui::App());
  watcher->SetInterval(50);
  watcher->OnTimer = [&](ui::Object*) {
    auto* box = dynamic_cast<ui::MessageForm*>(ui::App().ActiveForm());
    if (box == nullptr || captured) return;
    captured = ui::Screenshot(*box, success);
    ui::testing::WindowShot shot;
    if (captured && shot.Read(success)) {
      EXPECT_EQ(shot.width, box->Width());
      EXPECT_GT(shot.Count(*box, *box->Buttons().front(), ui::testing::Ink), 10);
    }
    box->PressEnter();
  };
  watcher->SetEnabled(true);
  while (!ui::App().Terminated()) ui::App().HandleMessage();
  EXPECT_TRUE(captured);
  EXPECT_TRUE(window.updateCompleted);
  EXPECT_EQ(run.drive('E').Revision(), runtest::kNewRevision);
  ui::App().Reset();
}

// The port-I/O path in real windows: the bar follows the engine's percent and the status line
// its step text. The 4000th page program waits a minute of machine time, so the capture is
// taken mid-way through the page loop.
TEST(UpdateRunWindows, MainWindowDuringAPortIoFlash) {
  if (!ui::testing::EnsureXDisplay()) GTEST_SKIP() << "no display and no Xvfb";
  const std::string flashing =
      (ShotFolder({"main-window-port-io.png"}) / "main-window-port-io.png").string();

  runtest::RunSetup run(
      R"("USE_MTKFLASH": 1)",
      {R"({"vendor": "VELMORA ", "product": "DVDRW ZQX-7410BX", "revision": "KM01",
           "ide": {"slot": 0}})"},
      R"({"family": "NT"}, "portDriver": {"faults": [{"code": "ProgramByteProgram",
           "kind": "delay", "nth": 4000, "seconds": 60}]})");
  ASSERT_TRUE(run.ok());
  std::string error;
  TZephyrMain* opened = OpenMainWindow(run, &error);
  if (opened == nullptr && !error.empty()) GTEST_SKIP() << error;
  ASSERT_NE(opened, nullptr);
  TZephyrMain& window = *opened;

  UpdateTo(window, 48);
  ASSERT_EQ(window.threadsRunning, 1);
  EXPECT_EQ(window.pbar->Max(), 100);
  EXPECT_EQ(window.lblMsg->Caption(), "Updating ...");
  EXPECT_EQ(window.lblPercent->Caption(), std::to_string(window.pbar->Position()) + " %");
  ASSERT_TRUE(ui::Screenshot(window, flashing));
  ui::testing::WindowShot main;
  ASSERT_TRUE(main.Read(flashing));
  const int barArea = window.pbar->Width() * window.pbar->Height();
  const int filled = main.Count(window, *window.pbar, Highlight);
  EXPECT_GT(filled, barArea / 5);
  EXPECT_LT(filled, barArea * 7 / 10);
  EXPECT_GT(main.Count(window, *window.lblMsg, Maroon), 20);

  // The rest of the run, to its success box.
  auto* watcher = new ui::Timer(&ui::App());
  watcher->SetInterval(50);
  watcher->OnTimer = [&](ui::Object*) {
    if (auto* box = dynamic_cast<ui::MessageForm*>(ui::App().ActiveForm())) box->PressEnter();
  };
  watcher->SetEnabled(true);
  while (!ui::App().Terminated()) ui::App().HandleMessage();
  EXPECT_TRUE(window.updateCompleted);
  EXPECT_EQ(run.machine().IdeDeviceAt(0)->chip().Contents(), runtest::Image());
  ui::App().Reset();
}

}  // namespace
