// The port-I/O engine on the Linux machine, with the port double for the IDE channels, a
// scratch sysfs and /proc, and the machine's clock sped up: the start-up finds the drives on
// free channels only, and the flash sequence runs to its failure (flash access is not
// available on Linux) with the drive's transfer mode set again, the drive reset and the CD-ROM
// devices back on line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flash/mtk_driver.h"
#include "platform/host/host_machine.h"
#include "platform/host/tests/fixtures.h"
#include "platform/host/tests/ide_double.h"
#include "platform/testing/fake_machine.h"
#include "platform/trace.h"

namespace platform::host {
namespace {

using testing::IdeDevice;
using testing::IdeDouble;
using testing::ScratchDir;

// The Linux machine with a clock 500 times faster, so that the engine's pauses cost little.
class FastHost : public ForwardingMachine {
 public:
  // The base class is constructed before host_, so at that point it is handed a machine that does
  // not exist yet; calls may be forwarded only once this constructor is done.
  explicit FastHost(const HostOptions& options)
      : ForwardingMachine(host_), host_(options), clock_(500.0) {}
  Clock& clock() override { return clock_; }

 private:
  HostMachine host_;
  platform::testing::FakeClock clock_;
};

// The callback is a plain function pointer without a context argument, so the messages go to a
// global that SetUp empties for each test.
std::vector<std::string> gMessages;
void OnMessage(const char* text) {
  gMessages.push_back(text);
}

class EngineOnLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gMessages.clear();
    // The IDE ranges carry only the PCI function's address and no driver name, so the channels
    // count as free.
    proc_.Write("ioports",
                "0000-0cf7 : PCI Bus 0000:00\n  0170-0177 : 0000:00:01.1\n"
                "  01f0-01f7 : 0000:00:01.1\n  0376-0376 : 0000:00:01.1\n"
                "  03f6-03f6 : 0000:00:01.1\n0cf8-0cff : PCI conf1\n");
    std::string bridge(64, '\0');
    // Vendor and device id in little-endian order: the four bytes read as 0x12378086, the value
    // the trace is searched for later.
    bridge[0] = '\x86', bridge[1] = '\x80', bridge[2] = '\x37', bridge[3] = '\x12';
    sys_.Write("bus/pci/devices/0000:00:00.0/config", bridge);
    // An optical drive on another controller, which the CD-ROM class takes off line.
    host::testing::AddBlockDevice(sys_, "sr0", 5, "2:0:0:0", "pci0000:00/0000:00:03.0/ata3");
    sys_.Write("devices/pci0000:00/0000:00:03.0/ata3/host/target/2:0:0:0/state", "running\n");
    IdeDevice& first = ports_.device(0, 0);
    first.kind = IdeDevice::kAtapi;
    first.inquiry = "VELMORA DVDRW ZQX-7410BXKM01";
    // Byte 177 is the high byte of IDENTIFY word 88, where bit 5 marks Ultra DMA 5 as the selected
    // mode. It comes back as transfer mode 0x40 | 5 = 0x45 when the engine sets the mode again.
    first.identify[177] = 0x20;  // Ultra DMA 5 selected
    IdeDevice& second = ports_.device(1, 1);
    second.kind = IdeDevice::kAtapi;
    second.inquiry = "QEMU    QEMU DVD-ROM    ZQ02";
    // The last two channels read FFh, as if no controller were there, so just two of the eight
    // places hold a drive.
    ports_.Float(2);
    ports_.Float(3);
    options_.sysRoot = sys_.path();
    options_.procRoot = proc_.path();
    options_.stateDir = state_.path();
    options_.devRoot = state_.path();
    options_.ports = &ports_;
  }

  std::string Trace() { return state_.Read("trace.log"); }

  ScratchDir sys_, proc_, state_;
  IdeDouble ports_;
  HostOptions options_;
};

TEST_F(EngineOnLinuxTest, FindsTheDrivesAndRunsTheSequenceToItsFailure) {
  FastHost host(options_);
  const std::string file = state_.path() + "/trace.log";
  std::unique_ptr<Machine> traced = WrapWithTrace(&host, file.c_str());
  platform::testing::ScopedMachine scoped(traced.get());
  {
    // The engine has a block of its own so that it is destroyed while the tracing machine it works
    // through still exists; that machine is released further down.
    MtkDriver engine;
    engine.InstallDriver();
    EXPECT_EQ(engine.lastError, 0u);
    ASSERT_EQ(engine.DriveCount(), 2);
    const DriveRecord* first = engine.DriveItem(0);
    // Items are addressed by place and not by rank: channel 1, device 1 is item 1 * 2 + 1 = 3,
    // although only two drives are found.
    const DriveRecord* second = engine.DriveItem(3);
    EXPECT_EQ(std::string(first->vendorProduct, 24), "VELMORA DVDRW ZQX-7410BX");
    EXPECT_EQ(std::string(first->revision, 4), "KM01");
    EXPECT_EQ(second->hostAdapter, 1);
    EXPECT_EQ(second->target, 1);
    EXPECT_EQ(std::string(second->revision, 4), "ZQ02");

    ASSERT_TRUE(engine.SelectDrive(0));
    std::vector<std::uint8_t> image(2048, 0x5A);
    MTKFLASH_PARAMETER parameter;
    parameter.image = image.data();
    parameter.imageSize = static_cast<std::int32_t>(image.size());
    parameter.write = 1;
    parameter.onMessage = OnMessage;
    engine.SetParameter(parameter);
    engine.RunFlash();
    EXPECT_EQ(engine.flashResult, MtkDriver::kNotStarted);
    EXPECT_EQ(engine.DriveCount(), 2) << "the drives are probed again";
  }
  // Exactly one mode was sent, the one read from the drive before the sequence, and only the
  // selected drive was reset.
  EXPECT_EQ(ports_.device(0, 0).transferModes, std::vector<std::uint8_t>{0x45});
  EXPECT_EQ(ports_.device(0, 0).resets, 1);
  EXPECT_EQ(ports_.device(1, 1).resets, 0);
  EXPECT_EQ(sys_.Read("devices/pci0000:00/0000:00:03.0/ata3/host/target/2:0:0:0/state"),
            "running\n");
  EXPECT_EQ(ports_.unpermittedAccesses, 0);
  // The list does not end at "WriteCmd ...", the step that fails: the three after it are the
  // clean-up, which has to run in spite of the failure.
  const std::vector<std::string> steps = {
      "Stop CDROM ...",    "DetectSiSChip ...", "RecordPCIData ...", "SetSiSTimming ...",
      "UpdateMessage ...", "GetDMAMode ...",    "WriteCmd ...",      "RestorePCIData ...",
      "ResetDevice ...",   "SetDMAMode ..."};
  EXPECT_EQ(gMessages, steps);

  // The trace holds each step's codes in order.
  traced.reset();
  // Read only after the tracing machine is gone, so that its log file is finished.
  const std::string trace = Trace();
  std::size_t at = 0;
  for (const char* part : {
           "SERVICE START MTK -> ok",
           "IDENTIFY-STATUS -> ok done=1 kind=2 inquiry=\"VELMORA DVDRW ZQX-7410BXKM01\"",
           "IDENTIFY-STATUS -> ok done=1 kind=2 inquiry=\"QEMU    QEMU DVD-ROM    ZQ02\"",
           "sr0 scsi=2:0:0:0 state running left as found: stop",
           "READ-PORT port=0xCFC width=3 -> ok value=0x12378086",
           "GET-DMA-MODE -> ok status=1 mwdma-selected=0x00 udma-selected=0x20",
           "START-FLASH-ACCESS -> ok status=0",
           "RESET-DEVICE -> ok status=1",
           "SET-DMA-MODE feature=3 mode=0x45 -> ok status=1",
           "SELECT-DEVICE port=0x168 select=0xB0",
           "sr0 scsi=2:0:0:0 state running left as found: start",
       }) {
    // The search starts at the previous match, which enforces the order. A part that is missing
    // leaves the offset alone, so the parts after it are still checked.
    const std::size_t found = trace.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\nafter offset " << at << " in:\n" << trace;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(trace.find("WRITE-PORT port=0xCFC"), std::string::npos) << "no SiS: nothing written";
}

TEST_F(EngineOnLinuxTest, ChannelsTheKernelHoldsShowNoDrive) {
  // Replaces the file from SetUp before the machine is built. The nested lines now name ata_piix
  // under both channels' command and control ports.
  proc_.Write("ioports",
              "0000-0cf7 : PCI Bus 0000:00\n  0170-0177 : 0000:00:01.1\n    0170-0177 : ata_piix\n"
              "  01f0-01f7 : 0000:00:01.1\n    01f0-01f7 : ata_piix\n"
              "  0376-0376 : 0000:00:01.1\n    0376-0376 : ata_piix\n"
              "  03f6-03f6 : 0000:00:01.1\n    03f6-03f6 : ata_piix\n0cf8-0cff : PCI conf1\n");
  FastHost host(options_);
  platform::testing::ScopedMachine scoped(&host);
  MtkDriver engine;
  engine.InstallDriver();
  EXPECT_EQ(engine.lastError, 0u) << "the driver opens; only the channels are refused";
  EXPECT_EQ(engine.DriveCount(), 0);
  // Not even a status read is allowed, since the ports belong to the kernel driver; the sum covers
  // both command blocks and both control ports.
  EXPECT_EQ(ports_.AccessesBetween(0x170, 0x177) + ports_.AccessesBetween(0x1F0, 0x1F7) +
                ports_.AccessesBetween(0x376, 0x376) + ports_.AccessesBetween(0x3F6, 0x3F6),
            0);
}

TEST_F(EngineOnLinuxTest, WithoutTheRightToThePortsTheDriverNeverOpens) {
  // Must be set before InstallDriver, because the right to the ports is tested when the service
  // starts, ahead of any open.
  ports_.refusePermit = true;
  FastHost host(options_);
  platform::testing::ScopedMachine scoped(&host);
  MtkDriver engine;
  engine.InstallDriver();
  EXPECT_EQ(engine.driver, kInvalidHandle);
  EXPECT_EQ(engine.lastError, kErrorAccessDenied) << "shown as missing rights";
  EXPECT_EQ(engine.DriveCount(), 0);
  EXPECT_TRUE(ports_.accesses.empty());
}

}  // namespace
}  // namespace platform::host
