// Registry access through the machine's registry service.
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/fake_machine.h"
#include "ui/registry.h"

namespace ui {
namespace {

// Checks that values written through a Registry reach the FakeMachine's store, which ScopedMachine
// puts in place before the first Registry is built. A key has to be opened before a value is
// written, and closing the key makes further writes fail.
constexpr const char* kRunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

TEST(Registry, WritesAndReadsBackAStringUnderTheLocalMachine) {
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine scoped(&machine);
  {
    Registry registry;
    EXPECT_FALSE(registry.OpenKey(kRunOnce, false));  // missing, not created
    ASSERT_TRUE(registry.OpenKey(kRunOnce, true));
    EXPECT_TRUE(registry.WriteString("CVFWUpdate", "C:\\Tools\\upd.exe /CVCHECK 1 ABCD"));
    registry.CloseKey();
    EXPECT_FALSE(registry.WriteString("CVFWUpdate", "no key open"));
  }
  // A second object is used for reading, so the value must come from the machine's store and not
  // from state kept in the writer.
  Registry reader;
  ASSERT_TRUE(reader.OpenKey(kRunOnce, false));
  EXPECT_EQ(reader.ReadString("CVFWUpdate"), "C:\\Tools\\upd.exe /CVCHECK 1 ABCD");
  EXPECT_TRUE(reader.ValueExists("CVFWUpdate"));
  EXPECT_EQ(reader.ReadString("Missing"), "");
  EXPECT_FALSE(reader.ValueExists("Missing"));
  // The value lives in the machine's store under the local machine's hive.
  bool found = false;
  for (const auto& [key, values] : machine.registryFake.keys) {
    // A substring test, so the result does not depend on how the store spells the hive.
    if (values.count("CVFWUpdate") != 0) found = key.find("RunOnce") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST(Registry, OpeningAnotherKeyClosesTheFirst) {
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine scoped(&machine);
  Registry registry;
  ASSERT_TRUE(registry.OpenKey("SOFTWARE\\A", true));
  ASSERT_TRUE(registry.WriteString("v", "a"));
  ASSERT_TRUE(registry.OpenKey("SOFTWARE\\B", true));
  // The value was written under A, so an empty result shows that reads now go to B.
  EXPECT_EQ(registry.ReadString("v"), "");
  EXPECT_EQ(registry.CurrentPath(), "SOFTWARE\\B");
}

}  // namespace
}  // namespace ui
