// The final state of a simulated machine read back as a machine file: the machine as the run
// left it, with the description it was read from.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/services.h"
#include "sim/os/sim_machine.h"
#include "sim/tests/cdb.h"
#include "sim/tests/machine_fixture.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

using ::sim::testing::MachineFixture;

// Writes `image` into the drive by WRITE BUFFER and activates it.
void Flash(::sim::Drive& drive, const std::vector<std::uint8_t>& image) {
  auto send = [&drive](const ::sim::testing::Cdb& cdb, ::sim::Direction direction,
                       std::uint8_t* data, std::uint32_t length) {
    return drive.Execute(cdb.data(), cdb.size(), direction, data, length).outcome;
  };
  send(::sim::testing::TestUnitReadyCdb(), ::sim::Direction::kNone, nullptr, 0);
  for (std::uint32_t at = 0; at < image.size(); at += 2048) {
    std::vector<std::uint8_t> chunk(image.begin() + at, image.begin() + at + 2048);
    ASSERT_EQ(send(::sim::testing::WriteBufferCdb(at, 2048, 0), ::sim::Direction::kOut,
                   chunk.data(), 2048),
              ::sim::Outcome::kGood);
  }
  ASSERT_EQ(send(::sim::testing::WriteBufferCdb(0, 0, 0x80), ::sim::Direction::kNone, nullptr, 0),
            ::sim::Outcome::kGood);
}

std::unique_ptr<SimMachine> Reload(const SimMachine& machine, nlohmann::json* state) {
  const std::string path = ::testing::TempDir() + "/state_as_machine.json";
  EXPECT_TRUE(machine.WriteState(path));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  *state = nlohmann::json::parse(text.str());
  std::string error;
  auto reloaded = SimMachine::FromFile(path, &error);
  EXPECT_NE(reloaded, nullptr) << error;
  std::remove(path.c_str());
  return reloaded;
}

TEST(SimStateTest, ReadsBackAsTheMachineTheRunLeft) {
  std::string error;
  auto m = SimMachine::FromFile(MachineFixture("nt_two_drives.json"), &error);
  ASSERT_NE(m, nullptr) << error;
  m->SetSpeed(1e6);
  ::sim::Drive& e = *m->DriveByLetter('E');
  Flash(e, ::sim::testing::ImageWithRevision(1 << 20, "KM0M"));
  ASSERT_EQ(e.Revision(), "KM0M");
  m->DriveByLetter('F')->SetTrayOpen(false);
  Handle key = kNullHandle;
  ASSERT_TRUE(m->registry().CreateKey(
      Hive::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", &key));
  ASSERT_TRUE(m->registry().SetString(key, "CVFWUpdate", "C:\\upd.exe /CVCHECK 0 KM0M"));
  ASSERT_TRUE(m->registry().DeleteValue(key, "Other"));
  m->registry().CloseKey(key);

  nlohmann::json state;
  auto again = Reload(*m, &state);
  ASSERT_NE(again, nullptr);
  // The record of the run is still there for a reader of the state.
  EXPECT_EQ(state["machine"], "NT, two drives, sped up");
  EXPECT_EQ(state["drives"][0]["firmware"]["commits"], 1);

  // The drive reports its new firmware; the other drive's tray stays as the run left it.
  ::sim::Drive& e2 = *again->DriveByLetter('E');
  EXPECT_EQ(e2.Revision(), "KM0M");
  EXPECT_FALSE(e2.HasCommittedFirmware());  // nothing written in this start yet
  EXPECT_FALSE(again->DriveByLetter('F')->TrayOpen());
  // Everything the description set up is as it was.
  const ::sim::MachineConfig& c = again->config();
  EXPECT_EQ(c.name, "NT, two drives, sped up");
  EXPECT_EQ(c.os.ansiCodePage, 950u);
  EXPECT_EQ(c.os.epoch, 1100000000);
  ASSERT_EQ(c.logicalDrives.size(), 3u);
  EXPECT_EQ(c.logicalDrives[2].letter, 'Z');
  ASSERT_EQ(c.drives.size(), 2u);
  EXPECT_EQ(c.drives[0].vendorSpecific.substr(0, 10), "2005/03/14");
  EXPECT_EQ(c.drives[0].unlock.words[4], 48879);
  EXPECT_EQ(c.drives[0].disc.backgroundFormat, 2);
  EXPECT_TRUE(c.drives[0].disc.present);
  EXPECT_FALSE(c.drives[1].vendorCommands);
  EXPECT_EQ(c.drives[1].address.target, 1);
  // The registry as the run left it.
  const auto registry = again->RegistryContents();
  const auto& runOnce = registry.at("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
  EXPECT_EQ(runOnce.count("Other"), 0u);
  EXPECT_EQ(runOnce.at("CVFWUpdate"), "C:\\upd.exe /CVCHECK 0 KM0M");
  // A start of its own: no restart asked for yet.
  EXPECT_TRUE(again->RestartRequests().empty());

  // And once more: the state of the reloaded machine reads back the same way.
  nlohmann::json second;
  auto third = Reload(*again, &second);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->DriveByLetter('E')->Revision(), "KM0M");
  EXPECT_EQ(second["drives"][0]["firmware"]["commits"], 0);
  EXPECT_EQ(second["drives"][0]["unlock"]["words"][4], 48879);
}

TEST(SimStateTest, RecordKeysAreCheckedLikeTheRest) {
  const std::pair<const char*, const char*> bad[] = {
      {R"({"restartRequests": {}})", "restartRequests: must be a list"},
      {R"({"machine": 3})", "machine: must be a string"},
      {R"({"drives": [{"letter": "E", "firmware": 1}]})", "drives[0].firmware: must be an object"},
      {R"({"drives": [{"letter": "E", "vanished": "no"}]})",
       "drives[0].vanished: must be true or false"},
      {R"({"drives": [{"letter": "E", "unlock": {"opened": true}}]})",
       "drives[0].unlock.opened: unknown key"},
  };
  for (const auto& [json, message] : bad) {
    SCOPED_TRACE(json);
    std::string error;
    EXPECT_EQ(SimMachine::FromJson(json, &error), nullptr);
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sim::os
