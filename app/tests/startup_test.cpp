// The main window's start-up through the terminal front-end, on simulated machines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/frmZephyr.h"
#include "app/tests/app_fixture.h"
#include "ui/application.h"
#include "ui/testing/text_session.h"

using ::testing::HasSubstr;

namespace {

const char* kVelmora = "VELMORA ";
const char* kModel = "DVDRW ZQX-7410BX";

TEST(Startup, ShowsTheQualifyingDrive) {
  apptest::PackageScope package;
  auto machine = apptest::Machine(
      std::string("{\"speed\": 1000, \"drives\": [") +
      apptest::Drive('E', kVelmora, kModel, "KM01", 1, 0) + "]}");
  ui::testing::TextSession session("Yes\n");
  ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
  session.Run();
  std::printf("%s\n", session.Transcript().c_str());
}

}  // namespace
