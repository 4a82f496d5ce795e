// The port-I/O engine's control wrappers and probe against a driver double that records every
// control call and answers like an IDE controller with drives at chosen places, on both
// families.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/mtk_driver.h"
#include "flash/tests/mtk_double.h"
#include "platform/testing/fake_machine.h"

namespace {

namespace mtk = platform::mtk;
using mtktest::Call;
using mtktest::DriverDouble;
using mtktest::Words;
using platform::testing::FakeMachine;
using platform::testing::ScopedMachine;

// Runs each test once per Windows family, with the bool parameter true for NT. A test builds its
// own MtkDriver, marks its driver open, calls wrappers or the probe, then reads what the double
// recorded in `driver_.calls` and what the engine stored. Construction and opening are separate so
// that the engine can also be tried without a driver. Engines are locals of the tests, so they are
// gone before the machine and the double they talk to.
class MtkControl : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The platform has to be set before a test constructs its engine: `isNT` is already expected
    // to be right straight after construction, and it decides which control codes are sent.
    machine_.securityFake.platformId =
        Nt() ? platform::kVerPlatformWin32Nt : platform::kVerPlatformWin32Windows;
    machine_.devicesPtr = &driver_;
  }
  bool Nt() const { return GetParam(); }
  // An engine whose driver is open, as after a good InstallDriver.
  void Open(MtkDriver& engine) { engine.driver = 0x77; }

  // Declaration order matters: `installed_` takes the address of `machine_`, so the machine is
  // built first and destroyed after it.
  FakeMachine machine_{1000.0};
  ScopedMachine installed_{&machine_};
  DriverDouble driver_;
};

// Each wrapper sends its family's code with the block laid out as the driver expects.
TEST_P(MtkControl, EveryWrapperSendsItsCodeAndBlock) {
  const std::uint8_t page[128] = {0x11, 0x22};
  struct Case {
    const char* name;
    std::function<void(MtkDriver&)> call;
    std::vector<Call> nt, vxd;  // what reaches the driver; empty: nothing
  };
  // The page block is 140 bytes: the address, a zero word, the 128 data bytes (8 + 128 = 136) and
  // four zero bytes. Both programming modes send the same block; the mode shows only in the
  // control code.
  std::vector<std::uint8_t> pageBlock = Words({0x4080, 0});
  pageBlock.insert(pageBlock.end(), page, page + 128);
  pageBlock.resize(140, 0);
  // Byte 1 carries the transfer mode, which is also where the double picks it up; the rest of the
  // 520 bytes must be zero.
  std::vector<std::uint8_t> setDma(520, 0);
  setDma[0] = 3;
  setDma[1] = 0x44;
  // NT reaches a PCI register in two port calls, the address to CF8h and then the data at CFCh, so
  // its order is part of the expectation. The 9x driver takes address and value in one call.
  const std::vector<Case> cases = {
      {"SelectDevice",
       [](MtkDriver& d) { d.SelectDevice(0x170, 0xB0, 1, 1); },
       {{0x95002414, Words({0x170, 0xB0, 1, 1})}},
       {{0x1009, Words({0x170, 0xB0, 1, 1})}}},
      {"PCI read",
       [](MtkDriver& d) { EXPECT_EQ(d.ReadPciConfig(0x80000844), 0x12345678u); },
       {{0x95002404, Words({0xCF8, 0x80000844, 3, 0})}, {0x95002400, Words({0xCFC, 0, 3, 0})}},
       {{0x1000, Words({0x80000844, 0})}}},
      {"PCI write",
       [](MtkDriver& d) { d.WritePciConfig(0x80000840, 0x05030000); },
       {{0x95002404, Words({0xCF8, 0x80000840, 3, 0})},
        {0x95002404, Words({0xCFC, 0x05030000, 3, 0})}},
       {{0x1001, Words({0x80000840, 0x05030000})}}},
      {"ReadChipByte",
       [](MtkDriver& d) {
         // Left unset on purpose of the comparison: the expected block has fixed contents, so
         // nothing of the caller's variable may reach the driver.
         std::uint8_t v;
         d.ReadChipByte(0x1234, &v);
       },
       {{0x9500241C, Words({0x1234, 0, 1, 0})}},
       {{0x100A, Words({0x1234, 0, 1, 0})}}},
      {"ReadChipId alternate",
       [](MtkDriver& d) {
         std::uint8_t maker, device;
         d.ReadChipId(1, &maker, &device);
       },
       {{0x95002428, Words({0, 0, 1, 0})}},
       {{0x100B, Words({0, 0, 1, 0})}}},
      {"ProgramPage page-write",
       [&](MtkDriver& d) { d.ProgramPage(0, 0x4080, page); },
       {{0x95002424, pageBlock}},
       {{0x1006, pageBlock}}},
      {"ProgramPage byte-program",
       [&](MtkDriver& d) { d.ProgramPage(1, 0x4080, page); },
       {{0x95002444, pageBlock}},
       {{0x1012, pageBlock}}},
      {"EraseChip", [](MtkDriver& d) { d.EraseChip(); }, {{0x9500242C, {}}}, {{0x100C, {}}}},
      {"ResetDevice", [](MtkDriver& d) { d.ResetDevice(); }, {{0x95002434, {}}}, {{0x100F, {}}}},
      {"StartFlashAccess",
       [](MtkDriver& d) { d.StartFlashAccess(); },
       {{0x95002438, {}}},
       {{0x100E, {}}}},
      {"GetDMAMode",
       [](MtkDriver& d) {
         // Only an output: the block sent is expected to be 520 zero bytes whatever this array
         // holds.
         std::uint8_t data[512];
         d.GetDMAMode(data);
       },
       {{0x9500243C, std::vector<std::uint8_t>(520, 0)}},
       {{0x1010, std::vector<std::uint8_t>(520, 0)}}},
      {"SetDMAMode",
       [](MtkDriver& d) { d.SetDMAMode(0x44); },
       {{0x95002440, setDma}},
       {{0x1011, setDma}}},
      {"StopCdrom (9x only)", [](MtkDriver& d) { d.StopCdrom(); }, {}, {{0x1003, {}}}},
      {"RestartCdrom (9x only)", [](MtkDriver& d) { d.RestartCdrom(); }, {}, {{0x1004, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MtkDriver engine;
    ASSERT_EQ(engine.isNT, Nt() ? 1 : 0);
    Open(engine);
    // The PCI read case gets this value back through the double. On NT that works only if the
    // address went out first, since the double answers a data port read from the last address
    // written.
    driver_.pci[0x80000844] = 0x12345678;
    // Cleared after the engine is built and opened, so only the calls of this one wrapper are
    // compared.
    driver_.calls.clear();
    c.call(engine);
    const std::vector<Call>& expected = Nt() ? c.nt : c.vxd;
    // Fatal on a mismatch because the loop below indexes both lists. An empty list, as for
    // StopCdrom on NT, demands that no call was made at all.
    ASSERT_EQ(driver_.calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(driver_.calls[i].code, expected[i].code) << i;
      EXPECT_EQ(driver_.calls[i].in, expected[i].in) << i;
    }
  }
}

TEST_P(MtkControl, ReadChipBlockHandsTheDriverTheEnginesBuffer) {
  MtkDriver engine;
  Open(engine);
  engine.ReadChipBlock(0x300);
  ASSERT_EQ(driver_.calls.size(), 1u);
  const Call& call = driver_.calls[0];
  EXPECT_EQ(call.code, Nt() ? 0x9500245Cu : 0x1018u);
  // The block ends in a native pointer, so its size follows the build: 136 + 8 = 144 bytes with
  // 64-bit pointers, 140 with 32-bit ones. The check is fatal since the lines below read up to
  // that size.
  ASSERT_EQ(call.in.size(), 136 + sizeof(void*));
  EXPECT_EQ(std::vector<std::uint8_t>(call.in.begin(), call.in.begin() + 4), Words({0x300}));
  EXPECT_EQ(std::vector<std::uint8_t>(call.in.begin() + 4, call.in.begin() + 136),
            std::vector<std::uint8_t>(132, 0));
  std::uint8_t* buffer = nullptr;
  // Compares the address and not the data: the driver is told to fill the engine's own
  // `blockBuffer`, so that buffer must stay in place during the call.
  std::memcpy(&buffer, call.in.data() + 136, sizeof buffer);
  EXPECT_EQ(buffer, engine.blockBuffer);
}

// Pins the closed-driver results a caller can meet: value reads give 0, the other wrappers give
// false. The 0 from ReadPort or ReadPciConfig is therefore no proof that hardware answered.
TEST_P(MtkControl, WithoutAnOpenDriverNothingIsSent) {
  MtkDriver engine;  // never installed: no driver
  std::uint8_t byte = 0, maker = 0, device = 0;
  std::uint8_t data[512] = {};
  const std::uint8_t page[128] = {};
  EXPECT_EQ(engine.ReadPort(0x1F7), 0u);
  EXPECT_FALSE(engine.WritePort(0x1F6, 0xA0));
  EXPECT_EQ(engine.ReadPciConfig(0x80000000), 0u);
  EXPECT_FALSE(engine.WritePciConfig(0x80000040, 1));
  EXPECT_FALSE(engine.StopCdrom());
  EXPECT_FALSE(engine.RestartCdrom());
  EXPECT_FALSE(engine.IdentifyDevice(0x1F0, 0xA0, 1, 0));
  EXPECT_FALSE(engine.SelectDrive(1));
  EXPECT_FALSE(engine.StartFlashAccess());
  EXPECT_FALSE(engine.ReadChipId(0, &maker, &device));
  EXPECT_FALSE(engine.EraseChip());
  EXPECT_FALSE(engine.ProgramPage(1, 0, page));
  EXPECT_FALSE(engine.ReadChipByte(0, &byte));
  EXPECT_FALSE(engine.ReadChipBlock(0));
  EXPECT_FALSE(engine.ResetDevice());
  EXPECT_FALSE(engine.GetDMAMode(data));
  EXPECT_FALSE(engine.SetDMAMode(0x22));
  // The probe has no result of its own; without a driver it must end with an empty count and no
  // control call.
  engine.DetectDrives();
  EXPECT_EQ(engine.DriveCount(), 0);
  EXPECT_TRUE(driver_.calls.empty());
}

TEST_P(MtkControl, ProbingListsEachAnsweringPlaceAsChannelAndDevice) {
  driver_.places[0].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
  driver_.places[3].inquiry = "OTHERCO CD-RW 52X         1.10";
  // Cuts the text to the 28 bytes of vendor (8), product (16) and revision (4), as the double
  // copies the whole string into its reply.
  driver_.places[3].inquiry.resize(28);
  driver_.places[3].identifyCalls = 40;  // slow, but within the bound
  MtkDriver engine;
  Open(engine);
  engine.DetectDrives();
  EXPECT_EQ(engine.DriveCount(), 2);
  const DriveRecord* first = engine.PresentDriveItem(0);
  const DriveRecord* second = engine.PresentDriveItem(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // PresentDriveItem counts only listed drives while DriveItem takes the slot number, so positions
  // 0 and 1 here are slots 0 and 3, and position 2 is past the end.
  EXPECT_EQ(engine.PresentDriveItem(2), nullptr);
  EXPECT_EQ(first, engine.DriveItem(0));
  EXPECT_EQ(second, engine.DriveItem(3));
  // Compared by an explicit length of 24, vendor and product together, where the separate fields
  // below are read as terminated strings.
  EXPECT_EQ(std::string(first->vendorProduct, 24), "VELMORA DVDRW ZQX-7410BX");
  EXPECT_STREQ(first->vendor, "VELMORA ");
  EXPECT_STREQ(first->product, "DVDRW ZQX-7410BX");
  EXPECT_STREQ(first->revision, "KM01");
  EXPECT_EQ(first->hostAdapter, 0);
  EXPECT_EQ(first->target, 0);
  // Slot number = 2 * channel + device, so slot 3 is channel 1, device 1.
  EXPECT_EQ(second->hostAdapter, 1);
  EXPECT_EQ(second->target, 1);
  EXPECT_EQ(second->present, 1);
  EXPECT_STREQ(engine.identityText[3], "OTHERCO CD-RW 52X       ");
  EXPECT_STREQ(engine.revisionText[0], "KM01");
  // Empty slots still have an item to point at; `present` tells them apart, not a null pointer.
  for (int empty : {1, 2, 4, 5, 6, 7}) EXPECT_EQ(engine.DriveItem(empty)->present, 0) << empty;
}

// Fixes the polling bound from both sides: an answer on call 101 counts, one due on call 102 is
// never seen. A place without a device costs the full 101 calls.
TEST_P(MtkControl, IdentifyGivesUpAfterItsHundredAndFirstStatusCall) {
  struct Case {
    const char* name;
    int identifyCalls;  // 0: no device
    bool found;
    std::size_t statusCalls;
  };
  const Case cases[] = {{"empty place", 0, false, 101},
                        {"answers on the last call", 101, true, 101},
                        {"answers one call too late", 102, false, 101}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.places[2].inquiry = c.identifyCalls == 0 ? "" : "VELMORA DVDRW ZQX-7410BXKM01";
    driver_.places[2].identifyCalls = c.identifyCalls;
    MtkDriver engine;
    Open(engine);
    driver_.calls.clear();
    const std::int64_t start = machine_.clock().MachineNanos();
    EXPECT_EQ(engine.IdentifyDevice(0x170, 0xA0, 1, 0), c.found);
    const std::int64_t waited = machine_.clock().MachineNanos() - start;
    // One selection comes before the status calls, so an empty place makes 1 + 101 = 102 calls in
    // all.
    ASSERT_EQ(driver_.calls.size(), 1 + c.statusCalls);
    EXPECT_EQ(driver_.calls[0].code, Nt() ? mtk::kNtSelectDevice : mtk::kVxdSelectDevice);
    // 101 calls have 100 gaps, so at least 300 ms of machine time must pass. Only the lower bound
    // is checked.
    EXPECT_GE(waited, 100 * 3'000'000LL) << "3 ms between status calls";
  }
}

TEST_P(MtkControl, SelectDriveSendsThePortTableAndThePartnersPresence) {
  driver_.places[2].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
  MtkDriver engine;
  Open(engine);
  engine.DetectDrives();
  driver_.calls.clear();
  // Slot 3 is empty, yet selecting it succeeds: selection needs a valid index, not a drive. The
  // last word sent is 1 because the partner, slot 2, answered the probe.
  EXPECT_TRUE(engine.SelectDrive(3));
  ASSERT_EQ(driver_.calls.size(), 1u);
  EXPECT_EQ(driver_.calls[0].in, Words({0x170, 0xB0, 1, 1}));
  EXPECT_EQ(engine.currentIndex, 3);
  EXPECT_EQ(engine.portBase, 0x170);
  EXPECT_EQ(engine.deviceSelect, 0xB0);
  driver_.calls.clear();
  EXPECT_TRUE(engine.SelectDrive(4));
  // Slot 4's partner, slot 5, did not answer, so the last word is 0.
  EXPECT_EQ(driver_.calls[0].in, Words({0x1E8, 0xA0, 1, 0}));
  EXPECT_FALSE(engine.SelectDrive(8));
  EXPECT_EQ(engine.currentIndex, 4) << "an index beyond the table changes nothing";
}

// A drive that stops answering keeps its item for the list, while the count no longer has it.
TEST_P(MtkControl, ASlotThatStopsAnsweringKeepsItsItem) {
  driver_.places[1].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
  MtkDriver engine;
  Open(engine);
  engine.DetectDrives();
  ASSERT_EQ(engine.DriveCount(), 1);
  driver_.places[1].inquiry.clear();
  // The second probe clears the presence flag and the identity text but leaves the drive's item
  // alone. DriveCount can thus be 0 while PresentDriveItem(0) still returns an item, so neither
  // may be used to bound the other.
  engine.DetectDrives();
  EXPECT_EQ(engine.DriveCount(), 0);
  EXPECT_EQ(engine.drivePresent[1], 0);
  EXPECT_STREQ(engine.identityText[1], "");
  ASSERT_NE(engine.PresentDriveItem(0), nullptr);
  EXPECT_EQ(engine.PresentDriveItem(0), engine.DriveItem(1));
  EXPECT_STREQ(engine.DriveItem(1)->revision, "KM01");
}

TEST_P(MtkControl, RefreshTakesTheNewIdentityOfTheCurrentSlot) {
  driver_.places[5].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
  MtkDriver engine;
  Open(engine);
  engine.DetectDrives();
  engine.SelectDrive(5);
  // The same drive reports another revision, as after a flash. Refreshing must update the item in
  // place, without a new DetectDrives and without moving the selection.
  driver_.places[5].inquiry = "VELMORA DVDRW ZQX-7410BXKM0M";
  engine.RefreshCurrentDrive();
  EXPECT_STREQ(engine.CurrentDriveItem()->revision, "KM0M");
  EXPECT_EQ(engine.CurrentDriveItem(), engine.DriveItem(5));
}

TEST_P(MtkControl, AFailedCallIsAFailureWhateverTheBlockHeld) {
  driver_.refuseAll = true;
  MtkDriver engine;
  Open(engine);
  // Marker values: a refused call must leave the caller's variables as they were, and a zero or
  // FFh written by mistake would show.
  std::uint8_t byte = 0x5A, maker = 0x5A, device = 0x5A;
  EXPECT_FALSE(engine.SelectDrive(0));
  EXPECT_FALSE(engine.ReadChipByte(0, &byte));
  EXPECT_FALSE(engine.ReadChipId(0, &maker, &device));
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(maker, 0x5A);
  EXPECT_FALSE(engine.IdentifyDevice(0x1F0, 0xA0, 1, 0));
}

// Instantiates every test for both families; the name function makes them end in NT or Win9x
// instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(BothFamilies, MtkControl, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "NT" : "Win9x"; });

}  // namespace
