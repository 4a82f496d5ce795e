// The port-I/O flash sequence against a tiny mock chip behind a driver double: the steps and
// their texts, the result codes, the controller settings restored on every exit, and the chip
// holding the image afterwards.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/mtk_driver.h"
#include "flash/tests/mtk_double.h"
#include "platform/testing/fake_machine.h"

namespace {

namespace mtk = platform::mtk;
using mtktest::DriverDouble;
using platform::testing::FakeMachine;
using platform::testing::ScopedMachine;

// What the sinks received, in order ("%" entries are percents).
std::vector<std::string> gSinks;
void OnProgress(int percent) {
  gSinks.push_back("%" + std::to_string(percent));
}
void OnMessage(const char* text) {
  gSinks.push_back(text);
}

std::vector<std::string> Messages() {
  std::vector<std::string> texts;
  for (const std::string& s : gSinks)
    if (s[0] != '%') texts.push_back(s);
  return texts;
}
std::vector<int> Percents() {
  std::vector<int> values;
  for (const std::string& s : gSinks)
    if (s[0] == '%') values.push_back(std::stoi(s.substr(1)));
  return values;
}

std::vector<std::uint8_t> Image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return image;
}

class MtkFlash : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gSinks.clear();
    machine_.securityFake.platformId =
        Nt() ? platform::kVerPlatformWin32Nt : platform::kVerPlatformWin32Windows;
    machine_.devicesPtr = &driver_;
    driver_.places[0].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
    driver_.identify[mtk::kIdentifyMwdmaSelected] = 0x04;  // multiword DMA mode 2 selected
  }
  bool Nt() const { return GetParam(); }

  // Opens the engine's driver, probes, selects slot `slot` and runs the flash of `image`.
  std::uint8_t Flash(MtkDriver& engine, std::vector<std::uint8_t>& image, int slot = 0) {
    engine.driver = 0x77;
    engine.DetectDrives();
    engine.SelectDrive(slot);
    MTKFLASH_PARAMETER parameter;
    parameter.image = image.data();
    parameter.imageSize = static_cast<std::int32_t>(image.size());
    parameter.write = 1;
    parameter.onProgress = OnProgress;
    parameter.onMessage = OnMessage;
    engine.SetParameter(parameter);
    start_ = machine_.clock().MachineNanos();
    engine.RunFlash();
    return engine.flashResult;
  }
  std::int64_t Elapsed() { return machine_.clock().MachineNanos() - start_; }

  FakeMachine machine_{1e6};
  ScopedMachine installed_{&machine_};
  DriverDouble driver_;
  std::int64_t start_ = 0;
};

TEST_P(MtkFlash, APageWriteChipTakesTheImageWithoutAnErase) {
  driver_.chip = mtktest::Chip{};  // DA/46, page-write, 64 KiB of FFh
  driver_.chip.contents.assign(524288, 0x00);
  std::vector<std::uint8_t> image = Image(4096);
  MtkDriver engine;
  EXPECT_EQ(Flash(engine, image), 0);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Stop CDROM ...", "DetectSiSChip ...", "RecordPCIData ...",
                                      "SetSiSTimming ...", "UpdateMessage ...", "GetDMAMode ...",
                                      "WriteCmd ...", "Updating ...", "RestorePCIData ...",
                                      "ResetDevice ...", "SetDMAMode ..."}));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), driver_.chip.contents.begin()));
  EXPECT_EQ(driver_.erases, 0);
  EXPECT_EQ(driver_.Count(Nt() ? mtk::kNtProgramPageWrite : mtk::kVxdProgramPageWrite), 32);
  EXPECT_EQ(driver_.Count(Nt() ? mtk::kNtProgramByteProgram : mtk::kVxdProgramByteProgram), 0);
  EXPECT_EQ(engine.chipIndex, 16);
  EXPECT_EQ(driver_.transferModes, (std::vector<std::uint8_t>{0x22}));
  EXPECT_EQ(driver_.resets, 1);
  // The pauses after the timing, the reset and the transfer mode: 1 + 3 + 1 seconds.
  EXPECT_GE(Elapsed(), 5'000'000'000LL);
  if (!Nt()) {
    EXPECT_EQ(driver_.cdromCodes,
              (std::vector<std::uint32_t>{mtk::kVxdStopCdrom, mtk::kVxdRestartCdrom}));
  }
}

// A full 1 MiB image: 8192 page programs, a read-back of every byte, percent from 0 to 100
// rounded down (12800 / 1048576 is 0 after the first page).
TEST_P(MtkFlash, AWholeMegabyteReportsPercentRoundedDownFromZeroToAHundred) {
  driver_.logBlocks = false;
  driver_.chip.maker = 0xBF;
  driver_.chip.device = 0xD8;  // 1 MiB byte-program chip
  driver_.chip.byteProgram = true;
  driver_.chip.contents.assign(1048576, 0x5A);
  std::vector<std::uint8_t> image = Image(1048576);
  MtkDriver engine;
  ASSERT_EQ(Flash(engine, image), 0);
  EXPECT_EQ(driver_.erases, 1);
  EXPECT_EQ(driver_.chip.contents, image);
  const std::vector<int> percents = Percents();
  ASSERT_EQ(percents.size(), 8193u);
  EXPECT_EQ(percents[0], 0);
  EXPECT_EQ(percents[1], 0);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(driver_.Count(Nt() ? mtk::kNtReadChipByte : mtk::kVxdReadChipByte), 1048576);
}

TEST_P(MtkFlash, EveryFailureCodeStillRestoresTheControllerAndTheDrive) {
  const std::uint32_t sis = mtk::PciAddress(0, 2, 1, 0);
  struct Case {
    const char* name;
    std::function<void(DriverDouble&)> arrange;
    std::size_t imageSize;
    std::uint8_t result;
    bool chipTouched;  // erased or programmed
  };
  auto failCode = [](std::uint32_t nt, std::uint32_t vxd) {
    return [nt, vxd](DriverDouble& d) {
      d.fails = [nt, vxd](std::uint32_t code, int) { return code == nt || code == vxd; };
    };
  };
  const std::vector<Case> cases = {
      {"flash access never starts", failCode(mtk::kNtStartFlashAccess, mtk::kVxdStartFlashAccess),
       4096, 1, false},
      {"chip in no catalogue entry", [](DriverDouble& d) { d.chip.maker = 0x12; }, 4096, 13, false},
      {"erase fails",
       [&](DriverDouble& d) {
         d.chip.byteProgram = true;
         d.chip.maker = 0xBF;
         d.chip.device = 0xB7;
         failCode(mtk::kNtEraseChip, mtk::kVxdEraseChip)(d);
       },
       4096, 10, false},
      {"every program fails", failCode(mtk::kNtProgramPageWrite, mtk::kVxdProgramPageWrite), 4096,
       9, false},
      {"every read-back differs",
       [](DriverDouble& d) {
         d.chip.flakyAddress = 130;
         d.chip.flakyReadsLeft = 1000;
       },
       4096, 11, true},
      // A 64 KiB chip (DA/C8) under a 128 KiB image: the addresses would wrap and every page
      // still verify over a corrupted chip.
      {"image larger than the chip",
       [](DriverDouble& d) {
         d.chip.maker = 0xDA;
         d.chip.device = 0xC8;
       },
       131072, 12, false},
      {"image not whole pages", [](DriverDouble&) {}, 4000, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSinks.clear();
    driver_ = DriverDouble{};
    driver_.places[2].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
    driver_.places[3].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
    driver_.identify[mtk::kIdentifyUdmaSelected] = 0x20;  // Ultra DMA mode 5
    driver_.chip.contents.assign(524288, 0x33);
    driver_.pci[mtk::PciAddress(0, 0, 0, 0)] = 0x06301039;  // SiS host bridge
    driver_.pci[sis] = 0x55131039;
    driver_.pci[sis + 0x40] = 0xAAAABBBB;
    driver_.pci[sis + 0x44] = 0x12345678;
    c.arrange(driver_);
    const std::vector<std::uint8_t> before = driver_.chip.contents;
    std::vector<std::uint8_t> image = Image(c.imageSize);
    MtkDriver engine;
    EXPECT_EQ(Flash(engine, image, 3), c.result);
    EXPECT_EQ(driver_.chip.contents != before, c.chipTouched);
    // Slot 3 is device 1 at 0x170: register 44h set during the flash, then both restored.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes = {
        {sis + 0x44, 0x05035678}, {sis + 0x40, 0xAAAABBBB}, {sis + 0x44, 0x12345678}};
    EXPECT_EQ(driver_.pciWrites, writes);
    EXPECT_GE(driver_.resets, 1);
    EXPECT_EQ(driver_.transferModes, (std::vector<std::uint8_t>{0x45}));
    const std::vector<std::string> texts = Messages();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(texts.end() - 3, texts.end()),
        (std::vector<std::string>{"RestorePCIData ...", "ResetDevice ...", "SetDMAMode ..."}));
    EXPECT_EQ(engine.DriveCount(), 2) << "the drives are probed again";
    if (!Nt()) {
      EXPECT_EQ(driver_.cdromCodes.back(), mtk::kVxdRestartCdrom);
    }
  }
}

TEST_P(MtkFlash, TimingFollowsTheDrivesChannelOnlyOnASiSController) {
  const std::uint32_t sis = mtk::PciAddress(0, 9, 1, 0);
  struct Case {
    const char* name;
    std::uint32_t hostBridge;
    int slot;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  };
  const std::vector<Case> cases = {
      {"not a SiS chipset", 0x71908086, 0, {}},
      {"0x1F0 device 0",
       0x06301039,
       0,
       {{sis + 0x40, 0xAAAA0503}, {sis + 0x40, 0xAAAABBBB}, {sis + 0x44, 0x12345678}}},
      {"0x1E8: no timing register, still restored",
       0x06301039,
       4,
       {{sis + 0x40, 0xAAAABBBB}, {sis + 0x44, 0x12345678}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_ = DriverDouble{};
    driver_.places[c.slot].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
    driver_.pci[mtk::PciAddress(0, 0, 0, 0)] = c.hostBridge;
    driver_.pci[sis] = 0x55131039;
    driver_.pci[sis + 0x40] = 0xAAAABBBB;
    driver_.pci[sis + 0x44] = 0x12345678;
    std::vector<std::uint8_t> image = Image(1024);
    MtkDriver engine;
    EXPECT_EQ(Flash(engine, image, c.slot), 0);
    EXPECT_EQ(driver_.pciWrites, c.writes);
    EXPECT_EQ(engine.sisFound, c.hostBridge == 0x06301039 ? 1 : 0);
  }
}

TEST_P(MtkFlash, ChipIdentificationEdgeCases) {
  struct Case {
    const char* name;
    std::uint8_t maker, device;
    bool alternateOnly;
    int entry;
    std::uint8_t alternate;
  };
  const Case cases[] = {
      {"7F/AF is entry 8, never 27", 0x7F, 0xAF, false, 8, 0},
      {"found only in alternate identification", 0xBF, 0xB7, true, 14, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_ = DriverDouble{};
    driver_.places[0].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
    driver_.chip.maker = c.maker;
    driver_.chip.device = c.device;
    driver_.chip.alternateOnly = c.alternateOnly;
    driver_.chip.byteProgram = true;
    driver_.chip.contents.assign(524288, 0x00);
    std::vector<std::uint8_t> image = Image(2048);
    MtkDriver engine;
    EXPECT_EQ(Flash(engine, image), 0);
    EXPECT_EQ(engine.chipIndex, c.entry);
    EXPECT_EQ(engine.alternateIdentify, c.alternate);
    EXPECT_EQ(engine.chipType, 1);
    EXPECT_EQ(driver_.erases, 1);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), driver_.chip.contents.begin()));
  }
}

TEST_P(MtkFlash, ADifferenceGoneOnTheSecondReadPasses) {
  driver_.chip.contents.assign(524288, 0x00);
  driver_.chip.flakyAddress = 300;
  driver_.chip.flakyReadsLeft = 1;
  std::vector<std::uint8_t> image = Image(1024);
  MtkDriver engine;
  EXPECT_EQ(Flash(engine, image), 0);
  EXPECT_EQ(driver_.Count(Nt() ? mtk::kNtProgramPageWrite : mtk::kVxdProgramPageWrite), 8)
      << "no page programmed twice";
  EXPECT_EQ(driver_.Count(Nt() ? mtk::kNtReadChipByte : mtk::kVxdReadChipByte), 1025);
}

TEST_P(MtkFlash, WithoutASelectedModeNoTransferModeIsSet) {
  driver_.identify.fill(0);
  driver_.chip.contents.assign(524288, 0x00);
  std::vector<std::uint8_t> image = Image(128);
  MtkDriver engine;
  EXPECT_EQ(Flash(engine, image), 0);
  EXPECT_TRUE(driver_.transferModes.empty());
  EXPECT_EQ(driver_.Count(Nt() ? mtk::kNtSetDmaMode : mtk::kVxdSetDmaMode), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, MtkFlash, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "NT" : "Win9x"; });

}  // namespace
