// Every wait and retry loop of docs/waits.md against a drive or a port-I/O driver that never
// answers well: the machine time the loop takes must stay within the bound the list gives.
// Sleeps (pauses, polls, a command's own time) move the machine clock on at once, so a loop's
// machine time is what it asked for; the clock otherwise runs at real speed (faster only for
// a row that waits on an event), and the program's own work adds at most half a real second.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/atapi_device.h"
#include "flash/mtk_driver.h"
#include "sim/drive.h"
#include "sim/machine_config.h"
#include "sim/os/sim_machine.h"

namespace {

using sim::os::ScopedSimMachine;
using sim::os::SimMachine;

constexpr double kCommandSeconds = 0.002;  // every drive command of the rows' drive
constexpr double kWorkRealSeconds = 0.5;

std::unique_ptr<ScopedSimMachine> Machine(const std::string& json, double speed) {
  std::string error;
  auto machine = SimMachine::FromJson(json, &error);
  EXPECT_NE(machine, nullptr) << error;
  if (machine == nullptr) return nullptr;
  machine->SetSpeed(speed);
  machine->machineClock().SetInstantSleeps(true);
  return std::make_unique<ScopedSimMachine>(std::move(machine));
}

double Seconds(std::int64_t nanos) {
  return static_cast<double>(nanos) / 1e9;
}

// Runs `loop` and checks the machine time it took against `boundSeconds`.
void ExpectWithin(SimMachine& machine, double boundSeconds, const std::function<void()>& loop) {
  const std::int64_t start = machine.machineClock().Nanos();
  loop();
  const double took = Seconds(machine.machineClock().Nanos() - start);
  EXPECT_LE(took, boundSeconds + kWorkRealSeconds * machine.machineClock().Speed())
      << "machine seconds of the loop";
}

// ---- ATAPI path: one drive E: that never answers well ----

std::string AtapiMachine(const std::string& family, const std::string& faults) {
  std::string json = R"({"name": "waits", "os": {"family": ")" + family + R"("},)";
  if (family == "9x") json += R"("aspi": {"present": true},)";
  json += R"("drives": [{"letter": "E", "revision": "KM01", "flashId": "BF D6 00 01",
              "powerOnUnitAttention": false, "timings": {"command": 0.002},
              "faults": )" +
          faults + "}]}";
  return json;
}

struct AtapiRow {
  const char* name;
  const char* faults;  // armed after the discovery
  double boundSeconds;
  double speed;  // of the machine clock: above 1 where the loop waits on an event
  std::function<void(AtapiDevice&)> loop;
  std::function<void(AtapiDevice&, const sim::Drive&)> check;  // after the loop; may be empty
};

std::vector<std::uint8_t> Image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return image;
}

const std::vector<AtapiRow>& AtapiRows() {
  static const std::vector<AtapiRow> rows = {
      {"ClearUnitAttentionOnEndlessAttentions", R"([{"kind": "unitAttention", "count": 0}])",
       32 * kCommandSeconds, 1, [](AtapiDevice& d) { d.ClearUnitAttention(); },
       [](AtapiDevice&, const sim::Drive& drive) { EXPECT_LE(drive.Commands().size(), 32u); }},
      {"WaitReadyOnADriveThatStaysNotReady", R"([{"kind": "notReady", "sense": "02/04/01"}])",
       120 + 0.3 + 2 * kCommandSeconds, 1, [](AtapiDevice& d) { EXPECT_FALSE(d.WaitReady(120)); },
       nullptr},
      {"WaitReadyOnEndlessUnitAttentions", R"([{"kind": "unitAttention", "count": 0}])",
       120 + 0.3 + 2 * kCommandSeconds, 1, [](AtapiDevice& d) { EXPECT_FALSE(d.WaitReady(120)); },
       nullptr},
      {"IsMediumAbsentOnADriveThatStaysNotReady", R"([{"kind": "notReady", "sense": "02/04/01"}])",
       30 + 0.3 + 3 * kCommandSeconds, 1, [](AtapiDevice& d) { EXPECT_FALSE(d.IsMediumAbsent()); },
       nullptr},
      {"OneCommandThatIsNeverAnswered", R"([{"kind": "timeout", "opcode": "0x00", "count": 0}])",
       // An ASPI request is waited for on its event, at the clock's speed.
       20 + kCommandSeconds, 10,
       [](AtapiDevice& d) {
         d.SetTimeout(20);
         EXPECT_FALSE(d.TestUnitReady());
       },
       nullptr},
      {"WriteBufferAfterADriveThatStaysNotReady", R"([{"kind": "notReady", "sense": "02/04/01"}])",
       // The wait before the write gives up; a drive becoming ready still takes the buffer
       // writes, so the 32 chunks are written and read back and the activation pause follows.
       60 + 0.3 + 3 + (4 + 2 * 32 + 2) * kCommandSeconds, 1,
       [](AtapiDevice& d) {
         const std::vector<std::uint8_t> image = Image(65536);
         d.FlashByWriteBuffer(image.data(), 65536, true);
       },
       nullptr},
      {"WriteAndVerifyWhenEveryReadBackDiffers",
       R"([{"kind": "corruptReadBuffer", "count": 0, "byte": 5}])",
       // Three attempts, each ending at the first chunk's comparison.
       3 * 2 * kCommandSeconds, 1,
       [](AtapiDevice& d) {
         const std::vector<std::uint8_t> image = Image(65536);
         EXPECT_FALSE(d.WriteAndVerify(image.data(), 65536));
       },
       [](AtapiDevice&, const sim::Drive& drive) { EXPECT_LE(drive.Commands().size(), 6u); }},
      {"VendorDownloadWhenEveryBlockFails",
       R"([{"kind": "transport", "opcode": "0xF2", "byte1": 3, "count": 0}])",
       // Begin, three failed block attempts (each ending at its first block), nothing more.
       (2 + 3) * kCommandSeconds, 1,
       [](AtapiDevice& d) {
         const std::vector<std::uint8_t> image = Image(131072);
         EXPECT_FALSE(d.FlashByVendorWrite(image.data(), 131072));
       },
       nullptr},
  };
  return rows;
}

class AtapiWaits : public ::testing::TestWithParam<std::string> {};

TEST_P(AtapiWaits, EveryLoopEndsWithinItsBound) {
  for (const AtapiRow& row : AtapiRows()) {
    SCOPED_TRACE(row.name);
    auto scoped = Machine(AtapiMachine(GetParam(), "[]"), row.speed);
    ASSERT_NE(scoped, nullptr);
    SimMachine& machine = scoped->machine();
    AtapiDevice device;
    ASSERT_EQ(device.DriveCount(), 1);
    ASSERT_TRUE(device.SelectDrive(0));
    sim::Drive& drive = *machine.DriveByLetter('E');
    drive.ClearCommands();
    std::string error;
    auto faulty = SimMachine::FromJson(AtapiMachine(GetParam(), row.faults), &error);
    ASSERT_NE(faulty, nullptr) << row.faults << ": " << error;
    for (const sim::Fault& fault : faulty->config().drives[0].faults) drive.InjectFault(fault);

    ExpectWithin(machine, row.boundSeconds, [&] { row.loop(device); });
    if (row.check) row.check(device, drive);
  }
}

INSTANTIATE_TEST_SUITE_P(BothTransports, AtapiWaits, ::testing::Values("NT", "9x"),
                         [](const auto& info) {
                           return info.param == "NT" ? "PassThrough" : "Aspi";
                         });

// ---- Port-I/O path: the drive at IDE slot 0 behind a SiS controller, a byte-program chip ----

std::string PortIoMachine(const std::string& faults, const std::string& setupApi = "") {
  return R"({"name": "waits", "os": {"family": "NT"},
     "drives": [{"vendor": "VELMORA ", "product": "DVDRW ZQX-7410BX", "revision": "KM01",
                 "ide": {"slot": 0, "dma": {"udmaSupported": "0x3F", "udmaSelected": "0x04"},
                         "chip": {"maker": "0xBF", "device": "0xD8"}}}],
     "pci": {"hostBridge": {"vendor": "0x1039", "device": "0x0630"}, "sis5513": {"device": 2}},
     "portDriver": {"faults": )" +
         faults + "}" + setupApi + "}";
}

struct PortIoRow {
  const char* name;
  const char* faults;  // armed from the start
  double boundSeconds;
  std::function<void(MtkDriver&)> loop;  // on the opened driver with slot 0 selected
};

const std::vector<PortIoRow>& PortIoRows() {
  static const std::vector<PortIoRow> rows = {
      {"IdentifyAPlaceThatIsNeverDone", R"([{"code": "IdentifyStatus", "kind": "notDone",
                                            "count": 0}])",
       8 * 0.3, [](MtkDriver& e) { e.DetectDrives(); }},
      {"SelectTheDriveRefusedEveryTime",
       R"([{"code": "SelectDevice", "kind": "fail", "count": 0}])", 50,
       [](MtkDriver& e) { e.UpdateMessage(); }},
      {"DmaModeRefusedEveryTime", R"([{"code": "GetDMAMode", "kind": "fail", "count": 0}])", 6.4,
       [](MtkDriver& e) { e.GetDMAModeStep(); }},
      {"ResetRefusedEveryTime", R"([{"code": "ResetDevice", "kind": "fail", "count": 0}])", 0.8,
       [](MtkDriver& e) { e.ResetDeviceStep(); }},
      {"TransferModeRefusedEveryTime", R"([{"code": "SetDMAMode", "kind": "fail", "count": 0}])",
       5000,
       [](MtkDriver& e) {
         e.GetDMAModeStep();
         ASSERT_NE(e.udmaValid, 0) << "a mode to set again";
         e.SetDMAModeStep();
       }},
      {"FlashAccessRefusedEveryTime",
       R"([{"code": "StartFlashAccess", "kind": "fail", "count": 0}])", 0.8,
       [](MtkDriver& e) { EXPECT_NE(e.WriteCmd(), MtkDriver::kFlashOk); }},
      {"ChipIdentityRefusedEveryTime", R"([{"code": "ReadChipId", "kind": "fail", "count": 0}])",
       100, [](MtkDriver& e) { EXPECT_FALSE(e.IdentifyChip()); }},
      {"EraseRefusedEveryTime", R"([{"code": "EraseChip", "kind": "fail", "count": 0}])",
       0.8 + 100 + 100, [](MtkDriver& e) { EXPECT_EQ(e.WriteCmd(), MtkDriver::kEraseFailed); }},
      {"ProgramRefusedEveryTime", R"([{"code": "ProgramByteProgram", "kind": "fail", "count": 0}])",
       6 * 500,
       [](MtkDriver& e) {
         ASSERT_TRUE(e.StartFlashAccess());
         ASSERT_TRUE(e.IdentifyChip());
         EXPECT_EQ(e.ProgramAndVerifyPage(0), MtkDriver::kProgramFailed);
       }},
      {"ReadBackRefusedEveryTime", R"([{"code": "ReadChipByte", "kind": "fail", "count": 0}])",
       6 * (500 + 256 * 50),
       [](MtkDriver& e) {
         ASSERT_TRUE(e.StartFlashAccess());
         ASSERT_TRUE(e.IdentifyChip());
         EXPECT_NE(e.ProgramAndVerifyPage(0), MtkDriver::kFlashOk);
       }},
  };
  return rows;
}

TEST(PortIoWaits, EveryLoopEndsWithinItsBound) {
  std::vector<std::uint8_t> image(1048576, 0x5A);
  for (const PortIoRow& row : PortIoRows()) {
    SCOPED_TRACE(row.name);
    auto scoped = Machine(PortIoMachine("[]"), 1);
    ASSERT_NE(scoped, nullptr);
    SimMachine& machine = scoped->machine();
    MtkDriver engine;
    engine.InstallDriver();
    ASSERT_NE(engine.driver, platform::kInvalidHandle);
    ASSERT_TRUE(engine.SelectDrive(0));
    MTKFLASH_PARAMETER parameter;
    parameter.image = image.data();
    parameter.imageSize = static_cast<std::int32_t>(image.size());
    parameter.write = 1;
    engine.SetParameter(parameter);
    std::string error;
    auto faulty = SimMachine::FromJson(PortIoMachine(row.faults), &error);
    ASSERT_NE(faulty, nullptr) << error;
    for (const sim::PortFault& fault : faulty->config().portFaults) machine.InjectPortFault(fault);

    ExpectWithin(machine, row.boundSeconds, [&] { row.loop(engine); });
  }
}

// A driver that never opens: five attempts, four pauses of a second.
TEST(PortIoWaits, OpeningADriverThatNeverOpens) {
  auto scoped = Machine(
      PortIoMachine("[]", R"(, "setupApi": {"missing": ["SetupDiCallClassInstaller"]})"), 1);
  ASSERT_NE(scoped, nullptr);
  MtkDriver engine;
  ExpectWithin(scoped->machine(), 4, [&] { EXPECT_FALSE(engine.OpenDriver()); });
}

}  // namespace
