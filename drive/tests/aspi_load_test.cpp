// The ASPI manager's load failures as the user sees them, and a manager that loads.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "sim/os/sim_machine.h"
#include "ui/application.h"
#include "ui/testing/text_session.h"

namespace {

using sim::os::ScopedSimMachine;
using sim::os::SimMachine;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a drive access object on a simulated machine whose ASPI manager is broken in a chosen way
// or works, then compares the text session's transcript with the object's fields. Machine composes
// the JSON and BuildOnUiThread constructs the object inside the message loop, so that a message
// box can be shown and answered. The machine has to exist before the object is built, because
// construction is what loads the manager.
std::unique_ptr<ScopedSimMachine> Machine(const std::string& aspi, const std::string& family) {
  // The aspi text is pasted in as a complete JSON object, while family is a bare word that gets
  // its quotes here.
  const std::string json = R"({"speed": 1000, "os": {"family": ")" + family + R"("}, "aspi": )" +
                           aspi +
                           R"(, "drives": [{"letter": "E", "address": {"hostAdapter": 1}}]})";
  std::string error;
  auto machine = SimMachine::FromJson(json, &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine == nullptr ? nullptr : std::make_unique<ScopedSimMachine>(std::move(machine));
}

// Builds the drive access object on the user-interface thread and answers what it shows.
struct Built {
  std::unique_ptr<AtapiDevice> device;
  std::string transcript;
};

Built BuildOnUiThread(const std::string& answers) {
  Built built;
  ui::testing::TextSession session(answers);
  // The task is queued before Run and ends the loop itself once the object is built. Capturing
  // built by reference is sound because Run returns before this function does.
  ui::App().Post([&built] {
    built.device = std::make_unique<AtapiDevice>();
    ui::App().Terminate();
  });
  session.Run();
  built.transcript = session.Transcript();
  return built;
}

TEST(LoadAspi, EachFailureShowsItsEnglishMessageAndLeavesNoManager) {
  struct Case {
    const char* name;
    std::string aspi;
    std::string caption;
    std::string text;
  };
  // The first three rows fail while the library and its entries are looked up; the other four load
  // fully and fail on the reported support status. Status 4 stands for any value without a message
  // of its own.
  const std::vector<Case> cases = {
      {"library missing", R"({"present": false})", "Error FS 002",
       "LoadLibrary:\n   WNASPI32.DLL not found."},
      {"support entry missing", R"({"present": true, "missing": ["GetASPI32SupportInfo"]})",
       "Error FS 003", "GetProcAddress:\n   GetASPI32SupportInfo not fount."},
      {"command entry missing", R"({"present": true, "missing": ["SendASPI32Command"]})",
       "Error FS 004", "GetProcAddress:\n   pfnSendASPI32Command not found."},
      {"no manager", R"({"present": true, "supportStatus": 227})",
       "GetASPISupportInfo:", "Could not find the ASPI manager."},
      {"real mode", R"({"present": true, "supportStatus": 226})",
       "GetASPISupportInfo:", "ASPI for Windows does not support real mode."},
      {"old manager", R"({"present": true, "supportStatus": 225})",
       "GetASPISupportInfo:", "Old ASPI manager."},
      {"any other status", R"({"present": true, "supportStatus": 4})",
       "GetASPISupportInfo:", "Error initializing ASPI."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = Machine(c.aspi, "9x");
    ASSERT_NE(machine, nullptr);
    // The single newline is the answer that closes the one expected box.
    Built built = BuildOnUiThread("\n");
    ASSERT_NE(built.device, nullptr);
    // The transcript indents the box text by three spaces, which is why the two-line texts in the
    // table carry the same indent after their line break.
    EXPECT_THAT(built.transcript,
                HasSubstr("== box error: " + c.caption + "\n   " + c.text + "\n"));
    EXPECT_EQ(built.device->aspiModule, platform::kNullHandle);
    EXPECT_EQ(built.device->aspiSupportInfoEntry, nullptr);
    EXPECT_EQ(built.device->aspiSendCommandEntry, nullptr);
    EXPECT_EQ(built.device->DriveCount(), 0) << "no transport: an empty table";
    // A failed load does not switch the object to the pass-through: the choice of ASPI stands,
    // with no manager behind it.
    EXPECT_TRUE(built.device->useAspi);
  }
}

TEST(LoadAspi, AWorkingManagerShowsNothingAndFindsTheDrive) {
  for (const char* family : {"9x", "NT"}) {
    SCOPED_TRACE(family);
    auto machine = Machine(R"({"present": true})", family);
    ASSERT_NE(machine, nullptr);
    // No answers are supplied, since no box should appear.
    Built built = BuildOnUiThread("");
    ASSERT_NE(built.device, nullptr);
    EXPECT_THAT(built.transcript, Not(HasSubstr("== box")));
    EXPECT_EQ(built.device->DriveCount(), 1);
    // Only the 9x family loads the manager; NT uses the pass-through.
    EXPECT_EQ(built.device->aspiModule != platform::kNullHandle, std::string(family) == "9x");
    // On NT this runs with no manager loaded, and must still leave both fields null.
    built.device->UnloadAspi();
    EXPECT_EQ(built.device->aspiModule, platform::kNullHandle);
    EXPECT_EQ(built.device->aspiSendCommandEntry, nullptr);
  }
}

}  // namespace
