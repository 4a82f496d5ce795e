// Machine files: the fixtures and the demo machine read as intended; mistakes are refused with
// the offending key named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/machine_config.h"

namespace sim {
namespace {

std::string Fixture(const std::string& name) {
  const char* root = std::getenv("ZEPHYR_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/sim/tests/machines/" + name;
}

MachineConfig Load(const std::string& name) {
  MachineConfig machine;
  std::string error;
  EXPECT_TRUE(LoadMachineFile(Fixture(name), &machine, &error)) << error;
  return machine;
}

TEST(MachineFileTest, ReadsAnNtMachineWithTwoDrives) {
  MachineConfig m = Load("nt_two_drives.json");
  EXPECT_EQ(m.speed, 1000);
  EXPECT_EQ(m.os.family, OsFamily::kNt);
  EXPECT_EQ(m.os.ansiCodePage, 950u);
  EXPECT_EQ(m.os.epoch, 1100000000);
  ASSERT_EQ(m.logicalDrives.size(), 3u);
  EXPECT_EQ(m.logicalDrives[0].letter, 'A');
  EXPECT_EQ(m.logicalDrives[0].type, 2u);
  EXPECT_EQ(m.logicalDrives[2].type, 4u);
  ASSERT_EQ(m.drives.size(), 2u);
  const DriveConfig& e = m.drives[0];
  EXPECT_EQ(e.letter, 'E');
  EXPECT_EQ(e.address, (Address{1, 0, 0, 0}));
  EXPECT_EQ(e.product, "DVDRW ZQX-7410BX");
  ASSERT_TRUE(e.flashId.has_value());
  EXPECT_EQ(*e.flashId, (std::array<std::uint8_t, 4>{0xBF, 0xD6, 0x00, 0x01}));
  EXPECT_TRUE(e.disc.present);
  EXPECT_EQ(e.disc.backgroundFormat, 2);
  EXPECT_EQ(e.disc.closesToStop, 3u);
  EXPECT_EQ(e.timings.commitBusy, 8);
  EXPECT_EQ(e.unlock.words[1], 0);
  ASSERT_TRUE(e.unlock.challenge.has_value());
  EXPECT_EQ((*e.unlock.challenge)[1], 193);
  const DriveConfig& f = m.drives[1];
  EXPECT_EQ(f.address, (Address{1, 0, 1, 0}));  // path id and LUN default to 0
  EXPECT_FALSE(f.vendorCommands);
  EXPECT_FALSE(f.flashId.has_value());
  EXPECT_TRUE(f.trayOpen);
  EXPECT_FALSE(f.disc.present);
  ASSERT_EQ(m.registry.count("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"), 1u);
}

TEST(MachineFileTest, ReadsFaultsInEitherSpelling) {
  MachineConfig m = Load("faults.json");
  ASSERT_EQ(m.drives.size(), 1u);
  const std::vector<Fault>& faults = m.drives[0].faults;
  ASSERT_EQ(faults.size(), 8u);
  EXPECT_EQ(faults[0].kind, FaultKind::kSense);
  EXPECT_EQ(faults[0].opcode, 0x3B);
  EXPECT_EQ(faults[0].nth, 3u);
  EXPECT_EQ(faults[0].sense, (Sense{3, 0x0C, 0}));
  EXPECT_EQ(faults[1].kind, FaultKind::kCorruptReadBuffer);
  EXPECT_EQ(faults[1].opcode, -1);
  EXPECT_EQ(faults[1].byteOffset, 100u);
  EXPECT_EQ(faults[1].xorMask, 0x80);
  EXPECT_EQ(faults[2].byte1, 3);
  EXPECT_EQ(faults[3].opcode, 18);
  EXPECT_EQ(faults[3].seconds, 30);
  EXPECT_EQ(faults[4].count, 0u);
  EXPECT_EQ(faults[5].sense, (Sense{2, 4, 1}));
  EXPECT_EQ(faults[6].count, 5u);
  EXPECT_EQ(faults[7].kind, FaultKind::kVanish);
}

TEST(MachineFileTest, EveryFixtureAndTheDemoMachineRead) {
  for (const char* name : {"9x_aspi.json", "refused_addresses.json", "standard_user.json"}) {
    SCOPED_TRACE(name);
    MachineConfig m = Load(name);
    EXPECT_FALSE(m.drives.empty());
  }
  MachineConfig m = Load("refused_addresses.json");
  EXPECT_EQ(m.drives[0].addressQuery, AddressQuery::kRefused);
  EXPECT_EQ(m.drives[3].addressQuery, AddressQuery::kEmpty);
  EXPECT_EQ(m.drives[0].address, (Address{0, 0, 0, 0}));  // default addresses by position
  EXPECT_EQ(m.drives[1].address, (Address{0, 0, 1, 0}));

  MachineConfig demo;
  std::string error;
  ASSERT_TRUE(ParseMachine(DemoMachineJson(), &demo, &error)) << error;
  EXPECT_EQ(demo.speed, 1);
  ASSERT_EQ(demo.drives.size(), 2u);
  EXPECT_EQ(demo.drives[0].vendor, "VELMORA ");
  EXPECT_EQ(demo.drives[0].product, "DVDRW ZQX-7410BX");
  EXPECT_EQ(demo.drives[0].revision, "KM01");
  EXPECT_TRUE(demo.drives[0].flashId.has_value());
  EXPECT_NE(demo.drives[1].vendor, "VELMORA ");
  for (const DriveConfig& d : demo.drives) {
    EXPECT_FALSE(d.disc.present);
    EXPECT_FALSE(d.trayOpen);
  }
}

TEST(MachineFileTest, MistakesAreRefusedWithTheKeyNamed) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"drives": [{"letter": "E", "vender": "X"}]})", "drives[0].vender: unknown key"},
      {R"({"drives": [{"letter": "E"}, {"letter": "e:"}]})",
       "drives[1].letter: drive letter E used twice"},
      {R"({"logicalDrives": [{"letter": "C"}], "drives": [{"letter": "C"}]})", "used twice"},
      {R"({"drives": [{"letter": "EF"}]})", "drives[0].letter: must be a drive letter"},
      {R"({"drives": [{"revision": "KM01"}]})", "drives[0].letter: missing"},
      {R"({"drives": [{"letter": "E", "flashId": "BF D6"}]})",
       "drives[0].flashId: must be 4 bytes"},
      {R"({"drives": [{"letter": "E", "flashId": "BF XX 00 01"}]})", "bad byte \"XX\""},
      {R"({"drives": [{"letter": "E", "vendor": "TOO LONG VENDOR"}]})",
       "drives[0].vendor: longer than 8"},
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "explode"}]}]})",
       "drives[0].faults[0].kind: unknown fault kind"},
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "sense", "opcode": "0x3B"}]}]})",
       "drives[0].faults[0].sense: a sense fault needs"},
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "sense", "opcode": "0x1FF", "sense": "05/24/00"}]}]})",
       "drives[0].faults[0].opcode: must be between 0 and 255"},
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "delay"}]}]})", "a delay needs seconds"},
      {R"({"drives": [{"letter": "E", "timings": {"tray": -1}}]})",
       "drives[0].timings.tray: must not be negative"},
      {R"({"os": {"family": "ME"}})", "os.family: must be \"NT\" or \"9x\""},
      {R"({"speed": 0})", "speed: must be above 0"},
      {R"({"aspi": {"hostAdapters": "many"}})", "aspi.hostAdapters: is not an integer"},
      {R"({"registry": {"HKCR\\X": {}}})", "registry.HKCR\\X: a registry key starts with"},
      {R"({"drives": [{"letter": "E", "addressQuery": "maybe"}]})", "drives[0].addressQuery"},
      {"not json", "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    MachineConfig m;
    std::string error;
    EXPECT_FALSE(ParseMachine(c.json, &m, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  MachineConfig m;
  std::string error;
  EXPECT_FALSE(LoadMachineFile(Fixture("no_such_machine.json"), &m, &error));
  EXPECT_NE(error.find("no_such_machine.json"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
