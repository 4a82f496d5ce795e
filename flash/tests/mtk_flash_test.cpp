// The port-I/O flash sequence against a tiny mock chip behind a driver double: the steps and
// their texts, the result codes, the controller settings restored on every exit, and the chip
// holding the image afterwards.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/mtk_driver.h"
#include "flash/tests/instant_clock.h"
#include "flash/tests/mtk_double.h"
#include "platform/testing/fake_machine.h"

namespace {

namespace mtk = platform::mtk;
using mtktest::DriverDouble;
using mtktest::InstantMachine;
using platform::testing::ScopedMachine;

// What the sinks received, in order ("%" entries are percents); the step texts also go to the
// timeline when a test keeps one.
std::vector<std::string> gSinks;
std::vector<std::string>* gTimeline = nullptr;
void OnProgress(int percent) {
  gSinks.push_back("%" + std::to_string(percent));
}
void OnMessage(const char* text) {
  gSinks.push_back(text);
  if (gTimeline != nullptr) gTimeline->push_back(std::string("msg ") + text);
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
    gTimeline = nullptr;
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
  // The two codes (NT, 9x) of one operation, as this family sends it.
  std::uint32_t Code(std::uint32_t nt, std::uint32_t vxd) const { return Nt() ? nt : vxd; }

  // Sleeps move the machine clock at once: the retry loops run in no real time.
  InstantMachine machine_;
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
    bool chipTouched;    // erased or programmed
    bool accessStarted;  // flash access asked for: a refused image never gets that far
  };
  auto failCode = [](std::uint32_t nt, std::uint32_t vxd) {
    return [nt, vxd](DriverDouble& d) {
      d.fails = [nt, vxd](std::uint32_t code, int) { return code == nt || code == vxd; };
    };
  };
  auto isProgram = [](std::uint32_t code) {
    return code == mtk::kNtProgramPageWrite || code == mtk::kVxdProgramPageWrite;
  };
  auto isRead = [](std::uint32_t code) {
    return code == mtk::kNtReadChipByte || code == mtk::kVxdReadChipByte;
  };
  const std::vector<Case> cases = {
      {"flash access never starts", failCode(mtk::kNtStartFlashAccess, mtk::kVxdStartFlashAccess),
       4096, 1, false, true},
      {"chip in no catalogue entry", [](DriverDouble& d) { d.chip.maker = 0x12; }, 4096, 13, false,
       true},
      {"erase fails",
       [&](DriverDouble& d) {
         d.chip.byteProgram = true;
         d.chip.maker = 0xBF;
         d.chip.device = 0xB7;
         failCode(mtk::kNtEraseChip, mtk::kVxdEraseChip)(d);
       },
       4096, 10, false, true},
      {"every program fails", failCode(mtk::kNtProgramPageWrite, mtk::kVxdProgramPageWrite), 4096,
       9, false, true},
      {"every read-back differs",
       [](DriverDouble& d) {
         d.chip.flakyAddress = 130;
         d.chip.flakyReadsLeft = 1000;
       },
       4096, 11, true, true},
      // The first page's attempts fail in different ways: the page's code is its last attempt's.
      {"five attempts fail to program, the sixth to read back",
       [=](DriverDouble& d) {
         d.fails = [=](std::uint32_t code, int nth) {
           return (isProgram(code) && nth <= 5 * 1001) || isRead(code);
         };
       },
       4096, 11, true, true},
      {"five attempts fail to read back, the sixth to program",
       [=](DriverDouble& d) {
         d.fails = [=](std::uint32_t code, int nth) {
           return (isProgram(code) && nth >= 6) || isRead(code);
         };
       },
       4096, 9, true, true},
      // A 64 KiB chip (DA/C8) under a 128 KiB image: the addresses would wrap and every page
      // still verify over a corrupted chip.
      {"image larger than the chip",
       [](DriverDouble& d) {
         d.chip.maker = 0xDA;
         d.chip.device = 0xC8;
       },
       131072, 12, false, true},
      {"image not whole pages", [](DriverDouble&) {}, 4000, 12, false, false},
      // One page beyond the engine's 32 image pages of 32768 bytes.
      {"image above 1 MiB", [](DriverDouble&) {}, 1048576 + 128, 12, false, false},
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
    EXPECT_EQ(driver_.Count(Code(mtk::kNtStartFlashAccess, mtk::kVxdStartFlashAccess)) > 0,
              c.accessStarted);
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

// Each retrying loop against a driver that refuses the loop's code n - 1 times and then
// answers, and against one that never answers: n calls either way, n - 1 pauses of the loop's
// length between them, and the step's outcome. A page is tried six times, each attempt its own
// loop.
TEST_P(MtkFlash, EveryRetryLoopMakesItsCountOfCalls) {
  struct Loop {
    const char* name;
    std::uint32_t nt, vxd;  // the code the loop repeats
    int limit;              // calls of one loop
    std::uint32_t pauseMs;
    std::function<void(MtkDriver&, DriverDouble&)> arrange;  // before the loop
    std::function<int(MtkDriver&)> run;                      // the loop; what the step gives
    int answered, never;                                     // the step's outcome in the two cases
    int answeredCalls, neverCalls;                           // calls of the code in all
  };
  const auto started = [](MtkDriver& e, DriverDouble& d) {
    d.flashStarted = true;
    ASSERT_TRUE(e.IdentifyChip());
  };
  const Loop loops[] = {
      {"flash access", mtk::kNtStartFlashAccess, mtk::kVxdStartFlashAccess, 17, 50, nullptr,
       [](MtkDriver& e) { return static_cast<int>(e.WriteCmd()); }, 0, 1, 17, 17},
      {"DMA mode read", mtk::kNtGetDmaMode, mtk::kVxdGetDmaMode, 129, 50,
       [](MtkDriver& e, DriverDouble&) { e.mwdmaValid = 0; },
       [](MtkDriver& e) {
         e.GetDMAModeStep();
         return static_cast<int>(e.mwdmaValid);
       },
       1, 0, 129, 129},
      {"DMA mode set", mtk::kNtSetDmaMode, mtk::kVxdSetDmaMode, 10001, 500,
       [](MtkDriver& e, DriverDouble&) {
         e.mwdmaValid = 1;
         e.mwdmaMode = 2;
       },
       [this](MtkDriver& e) {
         e.SetDMAModeStep();
         return static_cast<int>(driver_.transferModes.size());
       },
       1, 0, 10001, 10001},
      {"reset", mtk::kNtResetDevice, mtk::kVxdResetDevice, 17, 50, nullptr,
       [this](MtkDriver& e) {
         e.ResetDeviceStep();
         return driver_.resets;
       },
       1, 0, 17, 17},
      {"drive selection", mtk::kNtSelectDevice, mtk::kVxdSelectDevice, 1001, 50, nullptr,
       [](MtkDriver& e) {
         e.UpdateMessage();
         return e.currentIndex;
       },
       0, 0, 1001, 1001},
      {"chip identity", mtk::kNtReadChipId, mtk::kVxdReadChipId, 1001, 50,
       [](MtkDriver&, DriverDouble& d) { d.flashStarted = true; },
       [](MtkDriver& e) { return e.IdentifyChip() ? 1 : 0; }, 1, 0, 1001, 1001},
      {"erase", mtk::kNtEraseChip, mtk::kVxdEraseChip, 1001, 100,
       [](MtkDriver&, DriverDouble& d) {
         d.chip.maker = 0xBF;
         d.chip.device = 0xB7;  // a byte-program chip: erased before it is programmed
         d.chip.byteProgram = true;
       },
       [](MtkDriver& e) { return static_cast<int>(e.WriteCmd()); }, 0, 10, 1001, 1001},
      {"page program", mtk::kNtProgramPageWrite, mtk::kVxdProgramPageWrite, 1001, 500, started,
       [](MtkDriver& e) { return static_cast<int>(e.ProgramAndVerifyPage(0)); }, 0, 9, 1001,
       6 * 1001},
      // Answered at the 1001st read, the other 127 bytes of the page read at once.
      {"byte read", mtk::kNtReadChipByte, mtk::kVxdReadChipByte, 1001, 50, started,
       [](MtkDriver& e) { return static_cast<int>(e.ProgramAndVerifyPage(0)); }, 0, 11, 1001 + 127,
       6 * 1001},
  };
  for (const Loop& loop : loops) {
    for (const bool answers : {true, false}) {
      SCOPED_TRACE(std::string(loop.name) + (answers ? ", answered at the last call" : ", never"));
      driver_ = DriverDouble{};
      driver_.places[0].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
      driver_.identify[mtk::kIdentifyMwdmaSelected] = 0x04;
      std::vector<std::uint8_t> image = Image(128);
      MtkDriver engine;
      engine.driver = 0x77;
      engine.DetectDrives();
      ASSERT_TRUE(engine.SelectDrive(0));
      MTKFLASH_PARAMETER parameter;
      parameter.image = image.data();
      parameter.imageSize = 128;
      parameter.write = 1;
      engine.SetParameter(parameter);
      if (loop.arrange) loop.arrange(engine, driver_);

      const std::uint32_t code = Code(loop.nt, loop.vxd);
      const int limit = loop.limit;
      driver_.counts.clear();
      driver_.fails = [code, limit, answers](std::uint32_t c, int nth) {
        return c == code && (!answers || nth < limit);
      };
      machine_.instant.sleeps.clear();
      EXPECT_EQ(loop.run(engine), answers ? loop.answered : loop.never);

      const int calls = answers ? loop.answeredCalls : loop.neverCalls;
      EXPECT_EQ(driver_.Count(code), calls);
      const std::vector<std::uint32_t> pauses(
          static_cast<std::size_t>((calls / limit) * (limit - 1)), loop.pauseMs);
      EXPECT_TRUE(machine_.instant.sleeps == pauses)
          << machine_.instant.sleeps.size() << " pauses, " << pauses.size() << " of "
          << loop.pauseMs << " ms expected";
    }
  }
}

// The transfer mode put back after the flash: the drive's multiword DMA mode when one is
// selected, else its Ultra DMA mode, each the highest selected bit; when every read of the
// modes fails, the modes known from before stay.
TEST_P(MtkFlash, TheTransferModeSetBackIsTheOneTheDriveHad) {
  struct Case {
    const char* name;
    std::uint8_t mwdmaSelected, udmaSelected;  // IDENTIFY bytes 127 and 177
    bool readsFail;
    std::uint8_t knownMwdma, knownUdma;  // modes known before the flash: 0x80 | mode, or 0
    std::vector<std::uint8_t> transferModes;
    std::uint8_t mwdmaValid, mwdmaMode, udmaValid, udmaMode;  // afterwards
  };
  const Case cases[] = {
      {"both selected: multiword DMA wins", 0x02, 0x20, false, 0, 0, {0x21}, 1, 1, 1, 5},
      {"the highest selected bit", 0x05, 0x00, false, 0, 0, {0x22}, 1, 2, 0, 0},
      {"Ultra DMA only", 0x00, 0x24, false, 0, 0, {0x45}, 0, 0, 1, 5},
      {"a good read replaces the modes of before", 0x00, 0x20, false, 0x81, 0, {0x45}, 0, 0, 1, 5},
      {"every read fails: the modes of before stay", 0x04, 0x00, true, 0, 0x83, {0x43}, 0, 0, 1, 3},
      {"every read fails, no mode known: none is set", 0x04, 0x20, true, 0, 0, {}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_ = DriverDouble{};
    driver_.places[0].inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
    driver_.chip.contents.assign(524288, 0x00);
    driver_.identify[mtk::kIdentifyMwdmaSelected] = c.mwdmaSelected;
    driver_.identify[mtk::kIdentifyUdmaSelected] = c.udmaSelected;
    if (c.readsFail) {
      driver_.fails = [](std::uint32_t code, int) {
        return code == mtk::kNtGetDmaMode || code == mtk::kVxdGetDmaMode;
      };
    }
    MtkDriver engine;
    engine.mwdmaValid = c.knownMwdma >> 7;
    engine.mwdmaMode = c.knownMwdma & 0x7F;
    engine.udmaValid = c.knownUdma >> 7;
    engine.udmaMode = c.knownUdma & 0x7F;
    std::vector<std::uint8_t> image = Image(128);
    EXPECT_EQ(Flash(engine, image), 0);
    EXPECT_EQ(driver_.transferModes, c.transferModes);
    EXPECT_EQ(engine.mwdmaValid, c.mwdmaValid);
    EXPECT_EQ(engine.mwdmaMode, c.mwdmaMode);
    EXPECT_EQ(engine.udmaValid, c.udmaValid);
    EXPECT_EQ(engine.udmaMode, c.udmaMode);
  }
}

// Where each pause falls: a second after the timing is set, three after the reset, one after
// the transfer mode and before the drives are probed again and the CD-ROM devices come back.
TEST_P(MtkFlash, EachPauseFollowsItsStep) {
  std::vector<std::string> timeline;
  const std::uint32_t sis = mtk::PciAddress(0, 2, 1, 0);
  driver_.pci[mtk::PciAddress(0, 0, 0, 0)] = 0x06301039;
  driver_.pci[sis] = 0x55131039;
  driver_.chip.contents.assign(524288, 0x00);
  driver_.timeline = &timeline;
  machine_.instant.timeline = &timeline;
  gTimeline = &timeline;
  std::vector<std::uint8_t> image = Image(256);
  MtkDriver engine;
  ASSERT_EQ(Flash(engine, image), 0);
  gTimeline = nullptr;

  // From the first step on: the step texts, the pauses (not the probe's 3 ms polls), the
  // controller's register writes and the calls around the pauses.
  const auto first = std::find(timeline.begin(), timeline.end(), "msg Stop CDROM ...");
  ASSERT_NE(first, timeline.end());
  std::vector<std::string> seen;
  for (auto it = first; it != timeline.end(); ++it) {
    const std::string& entry = *it;
    const bool kept = entry.rfind("msg ", 0) == 0 ||
                      (entry.rfind("sleep ", 0) == 0 && entry != "sleep 3") ||
                      entry == "pci write" || entry == "StopCdrom" || entry == "RestartCdrom" ||
                      entry == "ResetDevice" || entry == "SetDMAMode" ||
                      (entry == "IdentifyStatus" && seen.back() != "IdentifyStatus");
    if (kept) seen.push_back(entry);
  }
  std::vector<std::string> expected = {"msg Stop CDROM ...",
                                       "StopCdrom",
                                       "msg DetectSiSChip ...",
                                       "msg RecordPCIData ...",
                                       "msg SetSiSTimming ...",
                                       "pci write",
                                       "sleep 1000",
                                       "msg UpdateMessage ...",
                                       "msg GetDMAMode ...",
                                       "msg WriteCmd ...",
                                       "msg Updating ...",
                                       "msg RestorePCIData ...",
                                       "pci write",
                                       "pci write",
                                       "msg ResetDevice ...",
                                       "ResetDevice",
                                       "sleep 3000",
                                       "msg SetDMAMode ...",
                                       "SetDMAMode",
                                       "sleep 1000",
                                       "IdentifyStatus",
                                       "RestartCdrom"};
  if (Nt()) {
    // The NT family reaches the CD-ROM devices through the setup library, not the driver.
    expected.erase(std::remove(expected.begin(), expected.end(), "StopCdrom"), expected.end());
    expected.erase(std::remove(expected.begin(), expected.end(), "RestartCdrom"), expected.end());
  }
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, MtkFlash, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "NT" : "Win9x"; });

}  // namespace
