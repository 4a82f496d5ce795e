// The update run on the port-I/O path, on simulated machines with drives on the IDE channels and
// a scripted user: the drive the run takes, the already-up-to-date question, the bar driven by
// the engine's sinks, the failure report for every result code, and the new revision read back
// after success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/frmZephyr.h"
#include "flash/mtk_driver.h"
#include "sim/machine_config.h"
#include "tests/integration/run_fixture.h"

namespace {

using runtest::InOrder;

constexpr char kPortIo[] = R"("USE_MTKFLASH": 1)";
constexpr char kSuccess[] = "Firmware has been updated successfully !";
constexpr char kFailure[] = "Unable to flash firmware. Please contact with your vendor !";

// A drive of the package's model only on the IDE channels, at `slot`, with `chip` members.
std::string IdeDrive(int slot, const std::string& revision = "KM01",
                     const std::string& chip = R"("maker": "0xBF", "device": "0xD8")") {
  return R"({"vendor": "VELMORA ", "product": "DVDRW ZQX-7410BX", "revision": ")" + revision +
         R"(", "ide": {"slot": )" + std::to_string(slot) + R"(, "chip": {)" + chip + "}}}";
}

std::string Family(const std::string& family, const std::string& portDriver = "") {
  std::string os = R"({"family": ")" + family + "\"}";
  return portDriver.empty() ? os : os + R"(, "portDriver": )" + portDriver;
}

class PortIoRun : public ::testing::TestWithParam<std::string> {};

TEST_P(PortIoRun, AutomodeUpdatesOnlyTheFirstQualifyingDrive) {
  runtest::Run run(std::string(kPortIo) + R"(, "AUTOMODE": 1)", {IdeDrive(1), IdeDrive(4)}, "",
                   R"({"family": ")" + GetParam() + "\"}");
  ASSERT_TRUE(run.ok());
  run.Finish();
  EXPECT_NE(run.Transcript().find(kSuccess), std::string::npos) << run.Transcript();
  sim::os::SimMachine& machine = run.machine();
  EXPECT_EQ(machine.IdeDeviceAt(1)->chip().Contents(), runtest::Image());
  EXPECT_EQ(machine.IdeDeviceAt(4)->chip().Programs(), 0) << "the second drive is left alone";
}

TEST_P(PortIoRun, TheSinksDriveTheBarToAHundredAndTheNewRevisionIsReadBack) {
  runtest::Run run(kPortIo, {IdeDrive(2)}, "Update\nOK\n", R"({"family": ")" + GetParam() + "\"}");
  ASSERT_TRUE(run.ok());
  run.Finish();
  const std::string transcript = run.Transcript();
  EXPECT_TRUE(
      InOrder(transcript, {"Stop CDROM ...", "DetectSiSChip ...", "WriteCmd ...", "Updating ...",
                           "pbar: 100 % (100/100)", "SetDMAMode ...", "Inquiry ...", kSuccess}))
      << transcript;
  EXPECT_EQ(transcript.find("/360)"), std::string::npos) << "no time-based bar on this path";
  EXPECT_EQ(run.machine().IdeDeviceAt(2)->chip().Contents(), runtest::Image());
}

// Every non-zero result of the engine ends in the failure report, never in the success text.
TEST_P(PortIoRun, EveryResultCodeEndsInTheFailureReport) {
  struct Case {
    const char* name;
    std::string drive;
    std::string portDriver;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"flash access never starts", IdeDrive(0),
       R"({"faults": [{"code": "StartFlashAccess", "kind": "fail", "count": 0}]})", 1},
      {"program fails", IdeDrive(0),
       R"({"faults": [{"code": "ProgramByteProgram", "kind": "fail", "count": 0}]})", 9},
      {"erase fails", IdeDrive(0),
       R"({"faults": [{"code": "EraseChip", "kind": "fail", "count": 0}]})", 10},
      {"verify fails", IdeDrive(0),
       R"({"faults": [{"code": "ReadChipByte", "kind": "flip", "count": 0}]})", 11},
      {"chip smaller than the image", IdeDrive(0, "KM01", R"("maker": "0xBF", "device": "0xB7")"),
       "", 12},
      {"chip in no catalogue entry", IdeDrive(0, "KM01", R"("maker": "0x12", "device": "0x34")"),
       "", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtest::Run run(kPortIo, {c.drive}, "Update\nOK\n", Family(GetParam(), c.portDriver));
    ASSERT_TRUE(run.ok());
    run.RunUntil([] { return false; });  // to the end the failure report asks for
    ASSERT_NE(ZephyrMain->mtkDriver, nullptr);
    EXPECT_EQ(ZephyrMain->mtkDriver->flashResult, c.code);
    run.Finish();
    EXPECT_NE(run.Transcript().find(kFailure), std::string::npos) << run.Transcript();
    EXPECT_EQ(run.Transcript().find(kSuccess), std::string::npos);
  }
}

// The question for a drive that already has the package's revision: asked in AUTOMODE whatever
// N2OMESSAGE says, in a manual run only with N2OMESSAGE; No ends the program before the drive
// is touched. After a success the window shows the revision the completion read from the drive,
// also when the flash's own probe missed the drive (slow to answer after its reset).
TEST_P(PortIoRun, TheQuestionAndTheRevisionShownAfterTheRun) {
  struct Case {
    const char* name;
    std::string settings;
    std::string revision;  // the drive's, before the run
    std::string answers;
    bool asked;
    bool flashed;
    bool slowAfterReset;
    const char* shownAfter;  // lblOldFW after the run; null when the program ends with it
  };
  const char* const kQuestion = "Your drive's Firmware is already the most updated !";
  const Case cases[] = {
      {"manual, N2OMESSAGE 1, Yes", R"("N2OMESSAGE": 1)", "KM0M", "Update\nYes\nOK\n", true, true,
       false, nullptr},
      {"manual, N2OMESSAGE 1, No", R"("N2OMESSAGE": 1)", "KM0M", "Update\nNo\n", true, false, false,
       nullptr},
      {"manual, N2OMESSAGE 0: not asked", R"("N2OMESSAGE": 0)", "KM0M", "Update\nOK\n", false, true,
       false, nullptr},
      {"AUTOMODE, N2OMESSAGE 0: asked, Yes", R"("AUTOMODE": 1, "N2OMESSAGE": 0)", "KM0M",
       "Yes\nOK\n", true, true, false, nullptr},
      {"AUTOMODE, No", R"("AUTOMODE": 1, "N2OMESSAGE": 0)", "KM0M", "No\n", true, false, false,
       nullptr},
      {"manual, the completion reads the new revision", R"("CLOSEAP": 0)", "KM01", "Update\nOK\n",
       false, true, true, "KM0M"},
      {"AUTOMODE, the completion reads the new revision", R"("AUTOMODE": 1, "CLOSEAP": 0)", "KM01",
       "OK\n", false, true, true, "KM0M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtest::Run run(std::string(kPortIo) + ", " + c.settings, {IdeDrive(2, c.revision)}, c.answers,
                     Family(GetParam()));
    ASSERT_TRUE(run.ok());
    sim::os::SimMachine& machine = run.machine();
    if (c.slowAfterReset) {
      // Every poll of the flash's final probe (the first since start-up) reads "not done".
      machine.InjectPortFault({.kind = sim::PortFaultKind::kNotDone,
                               .op = sim::PortOp::kIdentifyStatus,
                               .count = MtkDriver::kSlots * MtkDriver::kIdentifyCalls});
    }
    run.RunUntil([] { return ZephyrMain->updateCompleted && !ZephyrMain->RunInProgress(); });
    if (c.shownAfter != nullptr) {
      ASSERT_FALSE(ui::App().Terminated());
      EXPECT_EQ(ZephyrMain->lblOldFW->Caption(), c.shownAfter);
      EXPECT_EQ(ZephyrMain->cboDrives->Items().Count(), 1);
      EXPECT_NE(ZephyrMain->driveListText.find(c.shownAfter), std::string::npos)
          << ZephyrMain->driveListText;
    }
    run.Finish();
    const std::string transcript = run.Transcript();
    SCOPED_TRACE(transcript);
    EXPECT_EQ(transcript.find(kQuestion) != std::string::npos, c.asked);
    if (c.flashed) {
      EXPECT_TRUE(machine.IdeDeviceAt(2)->chip().Contents() == runtest::Image());
      EXPECT_NE(transcript.find(kSuccess), std::string::npos);
    } else {
      EXPECT_EQ(machine.IdeDeviceAt(2)->chip().Programs(), 0);
      EXPECT_EQ(machine.DriverCallCounts()["StartFlashAccess"], 0u);
      EXPECT_EQ(transcript.find("Stop CDROM ..."), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, PortIoRun, ::testing::Values("NT", "9x"),
                         [](const auto& info) { return info.param == "NT" ? "NT" : "Win9x"; });

}  // namespace
