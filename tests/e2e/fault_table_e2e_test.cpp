// Faults over whole runs: the built program with a package, on a machine file whose drive or
// port-I/O driver misbehaves, answered by a scripted user. Each row names the fault, the end the
// run must reach (the failure report and its texts), the machine time it must end within, and
// what the machine must show afterwards. No row ends in a success text: two faults strike after
// the image was written and activated, and a drive that then never comes ready or refuses the
// handshake its package asks for is not an updated drive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

const char* const kFailure = "Unable to flash firmware. Please contact with your vendor !";
// The program's own work (under the sanitizers) also passes machine time, at the machine's
// speed: a row's bound allows this many real seconds of it on top of the waits it counts.
constexpr double kWorkRealSeconds = 10;

// Texts that only a successful run shows.
const char* const kSuccessTexts[] = {"Firmware has been updated successfully !", "Done."};

// What the machine must show at the end.
enum class After {
  kFirmwareUnchanged,  // nothing committed, the revision as before
  kPartialWrite,       // the chip was programmed (recorded) but does not hold the image
  kCommitted,          // the image was committed before the fault struck
};

struct FaultRow {
  const char* name;
  Json settings;                   // package settings on top of the defaults
  int imageSize;                   // 131072: vendor download; otherwise WRITE BUFFER
  Json machine;                    // the machine file without its name and speed
  double speed;                    // machine seconds per real second
  double boundSeconds;             // machine time the run must end within
  std::vector<std::string> shown;  // parts of the transcript
  After after;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.name;
}

// The package's drive on the ATAPI path with `faults` and `extra` members.
Json AtapiMachine(Json faults, Json extra = Json::object(), const char* family = "NT") {
  Json drive = ModelDrive("D", 0, "KM01", {{"faults", faults}});
  drive.update(extra);
  Json machine = {{"os", {{"family", family}}}, {"drives", Json::array({drive})}};
  if (std::string(family) == "9x") machine["aspi"] = {{"present", true}};
  return machine;
}

// The package's drive at IDE slot 0 behind a SiS controller (port-I/O path) with a 1 MiB
// byte-program chip, and port-driver `faults`.
Json PortIoMachine(Json faults) {
  Json drive = ModelDrive("D", 0, "KM01");
  drive["ide"] = {{"slot", 0}, {"chip", {{"maker", "0xBF"}, {"device", "0xD8"}}}};
  return {{"os", {{"family", "NT"}}},
          {"drives", Json::array({drive})},
          {"pci",
           {{"hostBridge", {{"vendor", "0x1039"}, {"device", "0x0630"}}},
            {"sis5513", {{"device", 2}}}}},
          {"portDriver", {{"faults", faults}}}};
}

// Every operation of the port-I/O driver fails as a refused call.
Json EveryDriverCallRefused() {
  Json faults = Json::array();
  for (const char* code :
       {"ReadPort", "WritePort", "ReadPciConfig", "WritePciConfig", "StopCdrom", "RestartCdrom",
        "SelectDevice", "IdentifyStatus", "GetDMAMode", "SetDMAMode", "ResetDevice",
        "StartFlashAccess", "ReadChipId", "EraseChip", "ProgramPageWrite", "ProgramByteProgram",
        "ReadChipByte", "ReadChipBlock"}) {
    faults.push_back({{"code", code}, {"kind", "error"}, {"count", 0}});
  }
  return faults;
}

const FaultRow kRows[] = {
    {"DriveVanishesMidFlash",
     Json::object(),
     1048576,
     AtapiMachine({{{"kind", "vanish"}, {"opcode", "0x3B"}, {"nth", 100}}}),
     50,
     300,
     {kFailure},
     After::kFirmwareUnchanged},
    {"ReadBufferCorruptEveryTime",
     Json::object(),
     1048576,
     AtapiMachine({{{"kind", "corruptReadBuffer"}, {"count", 0}, {"byte", 7}}}),
     50,
     300,
     {kFailure},
     After::kFirmwareUnchanged},
    {"NeverReadyAfterActivation",
     Json::object(),
     1048576,
     AtapiMachine(Json::array(), {{"timings", {{"commitBusy", 1e6}}}}),
     50,
     300,
     {kFailure},
     After::kCommitted},
    {"UnitAttentionForever",
     Json::object(),
     1048576,
     AtapiMachine({{{"kind", "unitAttention"}, {"count", 0}}}),
     50,
     400,
     {kFailure},
     After::kFirmwareUnchanged},
    {"TrayDoesNotStayIn",
     {{"CHKDISC", 1}},
     1048576,
     AtapiMachine(Json::array(), {{"trayOpen", true}, {"trayDoesNotLatch", true}}),
     50,
     // Passes of the disc and tray check, each within its two waits: the first closes the
     // tray, each later one waits for an OK (three from the input, then sixteen given at the
     // end of input), and the next one finds nobody answering and the program ends.
     21 * (30 + 120 + 1),
     {"Please push the tray in."},
     After::kFirmwareUnchanged},
    {"AspiRequestNeverCompletes",
     Json::object(),
     1048576,
     AtapiMachine({{{"kind", "timeout"}, {"opcode", "0x3B"}, {"nth", 3}, {"count", 0}}},
                  Json::object(), "9x"),
     100000,
     3 * 108000 + 300,
     {kFailure},
     After::kFirmwareUnchanged},
    {"TransportFailureFromTheTenthDownloadBlock",
     Json::object(),
     131072,
     AtapiMachine(
         {{{"kind", "transport"}, {"opcode", "0xF2"}, {"byte1", 3}, {"nth", 10}, {"count", 0}}}),
     50,
     300,
     {kFailure},
     After::kFirmwareUnchanged},
    {"WriteBufferTimesOut",
     Json::object(),
     1048576,
     AtapiMachine({{{"kind", "timeout"}, {"opcode", "0x3B"}, {"nth", 3}, {"count", 0}}}),
     100000,
     3 * 108000 + 300,
     {kFailure},
     After::kFirmwareUnchanged},
    {"UnlockAnswerRefused",
     {{"handshake", true}},
     1048576,
     AtapiMachine({{{"kind", "sense"},
                    {"opcode", "0xDF"},
                    {"byte1", 0},
                    {"nth", 2},
                    {"count", 0},
                    {"sense", "05/24/00"}}}),
     50,
     300,
     {kFailure},
     After::kCommitted},
    {"PortDriverRefusesEveryCall",
     {{"USE_MTKFLASH", 1}},
     1048576,
     PortIoMachine(EveryDriverCallRefused()),
     200,
     100,
     // Nothing can be probed: no drive is listed, and the start-up says so.
     {"No matched drive detected !", "This utility is only for VELMORA DVDRW ZQX-7410BX drive."},
     After::kFirmwareUnchanged},
    {"ChipFailsEveryVerify",
     {{"USE_MTKFLASH", 1}},
     1048576,
     PortIoMachine({{{"code", "ReadChipByte"}, {"kind", "flip"}, {"count", 0}, {"xor", "0x01"}},
                    {{"code", "ReadChipBlock"}, {"kind", "flip"}, {"count", 0}, {"xor", "0x01"}}}),
     200,
     300,
     {kFailure},
     After::kPartialWrite},
    {"EraseFails",
     {{"USE_MTKFLASH", 1}},
     1048576,
     PortIoMachine({{{"code", "EraseChip"}, {"kind", "fail"}, {"count", 0}}}),
     200,
     300,
     {kFailure},
     After::kFirmwareUnchanged},
};

class FaultTable : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultTable, EndsAsTheRowSaysWithinItsBound) {
  const FaultRow& row = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();

  const fs::path program = WriteProgram(dir, ModelDescription(row.settings), row.imageSize);
  ASSERT_FALSE(program.empty());
  const fs::path image = dir / "image.bin";

  Json machine = row.machine;
  machine["name"] = row.name;
  machine["speed"] = row.speed;
  WriteText(dir / "machine.json", machine.dump(2));
  const fs::path state = dir / "state.json";
  const Result run =
      RunProcess(dir, {program.string()}, e2e::MachineRunEnv(dir, state), "Update\nOK\nOK\nOK\n");
  SCOPED_TRACE("transcript:\n" + run.out + "\nerrors:\n" + run.err);
  // The failure report exits 1; a row that never reaches a flash (the disc check that nobody
  // answers, no drive listed) took no drive and exits 2. Never 0.
  const bool reported = row.shown.front() == kFailure;
  EXPECT_EQ(run.exitCode, reported ? 1 : 2);
  EXPECT_NE(run.out.find("== end"), std::string::npos) << "the program ended by itself";
  for (const std::string& part : row.shown)
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  for (const char* success : kSuccessTexts)
    EXPECT_EQ(run.out.find(success), std::string::npos) << "a success text: " << success;

  const Json final = Json::parse(ReadText(state));
  const double machineSeconds = final["machineSeconds"].get<double>();
  EXPECT_LE(machineSeconds, row.boundSeconds + kWorkRealSeconds * row.speed)
      << "machine time of the run";

  const Json& drive = final["drives"][0];
  if (row.after == After::kCommitted) {
    EXPECT_EQ(drive["revision"], "KM0M");
    EXPECT_EQ(drive["firmware"]["commits"], 1);
    EXPECT_EQ(drive["firmware"]["sha256"], Sha256Hex(image));
    return;
  }
  // A partly programmed chip no longer answers the old identity.
  if (row.after == After::kFirmwareUnchanged) {
    EXPECT_EQ(drive["revision"], "KM01");
  }
  EXPECT_NE(drive["revision"], "KM0M");
  EXPECT_EQ(drive["firmware"]["commits"], 0) << "no firmware committed";
  EXPECT_TRUE(drive["firmware"]["sha256"].is_null());
  if (final.contains("portIo") && !final["portIo"]["ide"].empty()) {
    const Json& chip = final["portIo"]["ide"][0]["chip"];
    EXPECT_NE(chip["sha256"], Sha256Hex(image)) << "the chip does not hold the image";
    EXPECT_NE(chip["revision"], "KM0M");
    if (row.after == After::kPartialWrite) {
      EXPECT_GT(chip["programs"].get<int>(), 0) << "the partial write is recorded";
    } else {
      EXPECT_EQ(chip["programs"], 0) << "the chip was not programmed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
