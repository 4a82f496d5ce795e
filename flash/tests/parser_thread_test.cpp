// The flash worker on its own thread against simulated drives: unmasking, the choice of write
// procedure, the pause and the handshake, the result byte, and the termination handler on the
// user-interface thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <vector>

#include "flash/parser.h"
#include "flash/tests/flash_fixture.h"
#include "package/package.h"
#include "ui/application.h"
#include "ui/testing/text_session.h"

namespace flash_test {
namespace {

// Runs flash workers on their own threads against simulated drives and checks what reached each
// drive and in which order. Start() builds one machine and one drive access object per
// configuration, Record() fills the parameters of a worker, and Run() starts the workers and loops
// on the user-interface thread until the last termination handler has stored its Ending. The tests
// then compare that result with the simulated drive's firmware and command log. The image buffers,
// mask tables and drive objects are shared with the workers by pointer, so they must stay alive
// until Run() returns.
constexpr std::int32_t kMaskByte = 277;  // the checksum of "KM0M"

// A mask table whose every byte is non-zero, so each masked position really changes.
std::array<std::uint8_t, 1024> MaskTableOf(std::uint32_t seed) {
  // The generator is deterministic, so the same seed gives the same table on each run. Setting bit
  // 0 makes each entry odd: an XOR with it always changes the byte, and the offset taken from its
  // low six bits is odd too.
  std::array<std::uint8_t, 1024> table{};
  std::uint32_t x = seed;
  for (auto& b : table) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>((x >> 16) | 1);
  }
  return table;
}

// What the termination handler saw of one worker.
struct Ending {
  // The defaults are values a good run does not leave behind, so an Ending that no handler filled
  // in fails the checks for 0 and for true.
  bool onUiThread = false;
  bool executeReturned = false;
  std::uint8_t parserResult = 0xFF;
  std::uint8_t deviceResult = 0xFF;
  std::int64_t machineNanos = 0;
};

// A test may call Start() again only after TearDown(). Start() appends to devices_, so without the
// clearing Record(0, ...) would still pick the drive object of the previous machine.
class ParserTest : public ::testing::Test {
 protected:
  // The drive objects go before the machine they were opened on. Calling this by hand and then
  // again through the framework is harmless, as both members are empty by then.
  void TearDown() override {
    devices_.clear();
    machine_.reset();
  }

  // A machine with one drive per config (E:, F:, ...), each with its own drive access object.
  void Start(std::vector<sim::DriveConfig> drives, double speed = kMachineSpeed) {
    // The list is taken by value because each entry gets its own letter and target here: index 0
    // becomes E: with target 0, index 2 becomes G: with target 2. The index is also what
    // SelectDrive(), DriveNo() and Record() use for the same drive.
    sim::MachineConfig config;
    config.name = "worker-test";
    for (std::size_t i = 0; i < drives.size(); ++i) {
      drives[i].letter = static_cast<char>('E' + i);
      drives[i].address.target = static_cast<int>(i);
      config.drives.push_back(drives[i]);
    }
    machine_ = std::make_unique<sim::os::ScopedSimMachine>(
        std::make_unique<sim::os::SimMachine>(std::move(config)));
    (*machine_)->SetSpeed(speed);
    for (std::size_t i = 0; i < drives.size(); ++i) {
      auto device = std::make_unique<AtapiDevice>();
      ASSERT_TRUE(device->SelectDrive(static_cast<std::int16_t>(i)));
      device->flashResult = 0xEE;  // shows that the worker wrote it
      devices_.push_back(std::move(device));
    }
    // Each object's discovery spoke to every drive; only the flash counts.
    for (std::size_t i = 0; i < drives.size(); ++i) (*machine_)->DriveAt(i)->ClearCommands();
  }

  sim::Drive& DriveNo(std::size_t i) { return *(*machine_)->DriveAt(i); }

  // The record points into the caller's image and does not copy it, so the vector must not be
  // resized or destroyed while the worker runs. Tests that want the handshake set it on the
  // returned record.
  STRUCT_THREAD_PARAMETER Record(std::size_t drive, std::vector<std::uint8_t>& image,
                                 const std::uint8_t* maskTable, std::int32_t maskByte) {
    STRUCT_THREAD_PARAMETER record;
    record.atapiDevice = devices_.at(drive).get();
    record.image = image.data();
    record.imageSize = static_cast<std::int32_t>(image.size());
    record.maskTable = maskTable;
    record.maskByte = maskByte;
    record.bootCode = 1;
    return record;
  }

  // Starts one worker per record and runs the user-interface loop until every handler ran.
  std::vector<Ending> Run(const std::vector<STRUCT_THREAD_PARAMETER>& records) {
    // At least one record is needed: the loop is ended only by the handler that brings the counter
    // to zero, and with no records no handler would do so.
    ui::testing::TextSession session("");
    std::vector<Ending> endings(records.size());
    // A plain int is enough, because the handlers that count it down run one after another on the
    // user-interface thread.
    int running = static_cast<int>(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      AtapiDevice* device = records[i].atapiDevice;
      // The handler captures locals by reference, which holds because session.Run() returns only
      // after the last handler has asked for the end. Results are stored by record index, so the
      // order in which workers finish does not matter.
      new Parser(records[i], [this, i, device, &endings, &running](ui::Object* sender) {
        auto* worker = static_cast<Parser*>(sender);
        endings[i] = {ui::App().IsUiThread(), worker->Finished(), worker->flashResult,
                      device != nullptr ? device->flashResult : std::uint8_t{0xFF},
                      (*machine_)->machineClock().Nanos()};
        if (--running == 0) ui::App().Terminate();
      });
    }
    session.Run();
    EXPECT_EQ(running, 0);
    return endings;
  }

  Ending RunOne(const STRUCT_THREAD_PARAMETER& record) { return Run({record}).at(0); }

  // Counts the handshake's commands only; commands with the same opcode but 0x11 in byte 1 are
  // left out. A complete handshake counts 3.
  std::size_t UnlockCommands(std::size_t drive) {
    std::size_t n = 0;
    for (const auto& c : DriveNo(drive).Commands())
      if (c.opcode == sim::kOpVendorFlash && c.cdb[1] != 0x11) ++n;
    return n;
  }

  std::unique_ptr<sim::os::ScopedSimMachine> machine_;
  std::vector<std::unique_ptr<AtapiDevice>> devices_;
};

TEST_F(ParserTest, FlashesAMaskedDemoImageByWriteBufferAndRunsTheHandshake) {
  sim::DriveConfig drive = PlainDrive("KM01");
  drive.flashId = std::array<std::uint8_t, 4>{0xDA, 0xB5, 0x00, 0x01};
  Start({drive});
  // The unmasked copy is kept as the reference, since MaskImage() and later the worker both change
  // the other buffer in place.
  const auto plain = pack::MakeDemoImage("KM0M", 1048576);
  const auto table = MaskTableOf(7);
  std::vector<std::uint8_t> image = plain;
  MaskImage(image.data(), 1048576, table.data(), kMaskByte);
  auto record = Record(0, image, table.data(), kMaskByte);
  record.handshake = 1;

  const Ending end = RunOne(record);

  EXPECT_TRUE(end.onUiThread);
  EXPECT_TRUE(end.executeReturned);
  EXPECT_EQ(end.deviceResult, 0);
  EXPECT_EQ(end.parserResult, 0);
  EXPECT_EQ(image, plain);  // unmasked in place
  EXPECT_EQ(DriveNo(0).CommittedFirmware(), plain);
  EXPECT_EQ(DriveNo(0).Revision(), "KM0M");
  EXPECT_EQ(DriveNo(0).ActivationControl(), 0xA0);
  EXPECT_TRUE(DriveNo(0).BootProfile().received);
  EXPECT_TRUE(DriveNo(0).Unlock().right);
}

TEST_F(ParserTest, AnImageOf131072BytesGoesByVendorWriteWithoutTheHandshake) {
  Start({PlainDrive("KM01")});
  const auto plain = pack::MakeDemoImage("KM0M", 131072);
  const auto table = MaskTableOf(9);
  std::vector<std::uint8_t> image = plain;
  MaskImage(image.data(), 131072, table.data(), kMaskByte);
  auto record = Record(0, image, table.data(), kMaskByte);
  // The handshake is requested on purpose: the count of 0 unlock commands below shows that the
  // vendor write path ignores the request.
  record.handshake = 1;

  const Ending end = RunOne(record);

  EXPECT_EQ(end.deviceResult, 0);
  EXPECT_EQ(DriveNo(0).CommittedFirmware(), plain);
  EXPECT_EQ(DriveNo(0).Revision(), "KM0M");
  EXPECT_EQ(DriveNo(0).CommandCounts()[sim::kOpVendorDownload], 34u);
  EXPECT_EQ(DriveNo(0).CommandCounts()[sim::kOpWriteBuffer], 0u);
  EXPECT_EQ(UnlockCommands(0), 0u);
}

TEST_F(ParserTest, PauseAndHandshakeFollowOnlyAGoodWrite) {
  struct Case {
    const char* name;
    std::uint8_t handshake;
    bool writeFails;
    bool challengeFails;
    std::uint8_t result;
    std::size_t unlockCommands;
  };
  // A result of 42 stands for a failed write as well as for a failed handshake. The two rows
  // differ in the unlock count, 2 against 0, and in whether the drive holds committed firmware.
  const Case cases[] = {
      {"handshake", 1, false, false, 0, 3},
      {"no handshake", 0, false, false, 0, 0},
      {"failing handshake", 1, false, true, 42, 2},
      {"failing write", 1, true, false, 42, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slow enough that the pause stands out from the time the worker itself takes.
    Start({PlainDrive()}, 10.0);
    if (c.writeFails)
      DriveNo(0).InjectFault({.kind = sim::FaultKind::kSense,
                              .opcode = sim::kOpWriteBuffer,
                              .count = 0,
                              .sense = {3, 0x0C, 0x00}});
    if (c.challengeFails)
      DriveNo(0).InjectFault({.kind = sim::FaultKind::kSense,
                              .opcode = sim::kOpVendorFlash,
                              .byte1 = 0x00,
                              .sense = {5, 0x24, 0x00}});
    std::vector<std::uint8_t> image = pack::MakeDemoImage("KM0M", 65536);
    const std::array<std::uint8_t, 1024> zeros{};
    auto record = Record(0, image, zeros.data(), 0);
    record.handshake = c.handshake;

    const Ending end = RunOne(record);

    EXPECT_EQ(end.deviceResult, c.result);
    EXPECT_EQ(end.parserResult, c.result);
    EXPECT_EQ(UnlockCommands(0), c.unlockCommands);
    // A handshake that fails comes after the activation, so the new firmware is already in the
    // drive although the result reports failure.
    EXPECT_EQ(DriveNo(0).HasCommittedFirmware(), !c.writeFails);
    const auto commands = DriveNo(0).Commands();
    if (c.handshake != 0 && !c.writeFails) {
      // After the activation: the 1-second pause, then WAIT READY (TEST UNIT READY only, at
      // least twice), then the handshake.
      std::size_t activation = 0;
      while (activation < commands.size() && commands[activation].cdb[9] != 0xA0) ++activation;
      // Two readiness checks and one handshake command must follow the activation, hence the 3. If
      // no activation was found, the index equals the size and the test stops here, before
      // anything is read past the end.
      ASSERT_LT(activation + 3, commands.size());
      EXPECT_EQ(commands[activation].opcode, sim::kOpWriteBuffer);
      EXPECT_GE(commands[activation + 1].machineNanos - commands[activation].machineNanos,
                1'000'000'000);
      // The handshake's commands are the last in the log, so counting back from the end finds the
      // first one. With 3 of them in a log of 20 commands it is index 17, and all between the
      // activation and that index must be readiness checks.
      const std::size_t handshake = commands.size() - c.unlockCommands;
      EXPECT_GE(handshake - activation - 1, 2u);
      for (std::size_t i = activation + 1; i < handshake; ++i)
        EXPECT_EQ(commands[i].opcode, sim::kOpTestUnitReady);
    }
    TearDown();
  }
}

TEST_F(ParserTest, AFailedWriteEndsWithoutThePause) {
  // At a faster machine clock, a short real delay before the handler runs could by itself look
  // like a one-second pause.
  Start({PlainDrive()}, 1.0);  // machine time at the speed of real time
  DriveNo(0).InjectFault({.kind = sim::FaultKind::kSense,
                          .opcode = sim::kOpReadBuffer,
                          .count = 0,
                          .sense = {3, 0x11, 0x00}});
  std::vector<std::uint8_t> image = pack::MakeDemoImage("KM0M", 65536);
  const std::array<std::uint8_t, 1024> zeros{};
  auto record = Record(0, image, zeros.data(), 0);
  record.handshake = 1;

  const Ending end = RunOne(record);

  EXPECT_EQ(end.deviceResult, 42);
  // Measures from the drive's last command to the moment the handler ran, where a pause would show
  // even though no command follows it.
  EXPECT_LT(end.machineNanos - DriveNo(0).Commands().back().machineNanos, 1'000'000'000);
}

TEST_F(ParserTest, UnmaskingTouchesOneByteInEachStretch) {
  Start({PlainDrive()});
  // The demo image is used as if it were masked, so the worker's unmasking leaves its marks in it
  // and each difference in the drive is a byte it touched.
  const auto masked = pack::MakeDemoImage("KM0M", 1048576);
  const auto table = MaskTableOf(11);
  std::vector<std::uint8_t> image = masked;
  auto record = Record(0, image, table.data(), kMaskByte);

  ASSERT_EQ(RunOne(record).deviceResult, 0);

  const auto written = DriveNo(0).CommittedFirmware();
  ASSERT_EQ(written.size(), masked.size());
  std::set<std::size_t> changed;
  for (std::size_t p = 0; p < written.size(); ++p)
    if (written[p] != masked[p]) changed.insert(p);
  // 1048576 bytes make 1024 stretches of 1024 bytes, one change in each. Stopping on another count
  // also keeps the index into the table below within its 1024 entries.
  ASSERT_EQ(changed.size(), 1024u);
  std::size_t stretch = 0;
  // The set yields positions in ascending order, so the running counter must match the stretch
  // each position lies in.
  for (std::size_t p : changed) {
    EXPECT_EQ(p / 1024, stretch);
    EXPECT_LT(p % 1024, 64u);
    EXPECT_EQ(p % 1024, table[stretch] & 0x3Fu);
    // Stretches are counted from 1 for the choice of key, and a remainder of 1 or 3 modulo 7 takes
    // the low byte of the mask value, 277 & 0xFF = 21. So stretches 0, 2, 7 and 9 use 21, while
    // stretch 1 uses table[1].
    const std::uint8_t key =
        (stretch + 1) % 7 == 1 || (stretch + 1) % 7 == 3 ? kMaskByte & 0xFF : table[stretch];
    EXPECT_EQ(written[p], masked[p] ^ key);
    ++stretch;
  }
}

TEST_F(ParserTest, AZeroMaskChangesNothingAndASecondUnmaskRestoresTheMask) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 1024> table;
    std::int32_t maskByte;
    int runs;
  };
  const Case cases[] = {
      {"zero mask", {}, 0, 1},
      {"twice", MaskTableOf(5), kMaskByte, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({PlainDrive()});
    const auto given = pack::MakeDemoImage("KM0M", 262144);
    // The buffer lives across the runs, so the second worker starts from what the first one left.
    // XOR with the same key at the same position cancels out: b ^ 21 ^ 21 is b again.
    std::vector<std::uint8_t> image = given;
    for (int run = 0; run < c.runs; ++run)
      ASSERT_EQ(RunOne(Record(0, image, c.table.data(), c.maskByte)).deviceResult, 0);
    // The second worker unmasked the first one's result again: the image is masked once more.
    EXPECT_EQ(DriveNo(0).CommittedFirmware(), given);
    EXPECT_EQ(image, given);
    TearDown();
  }
}

TEST_F(ParserTest, WorkersOfSeveralDrivesRunAtOnce) {
  Start({PlainDrive("KM01"), PlainDrive("0M08"), PlainDrive("KM01")});
  const auto table = MaskTableOf(3);
  std::vector<std::vector<std::uint8_t>> plain = {pack::MakeDemoImage("KM0M", 1048576),
                                                  pack::MakeDemoImage("0M09", 131072),
                                                  pack::MakeDemoImage("KM0N", 524288)};
  // All images are in place before the first record takes a pointer into one. Growing the list of
  // records later moves the records, not the image bytes.
  std::vector<std::vector<std::uint8_t>> images = plain;
  std::vector<STRUCT_THREAD_PARAMETER> records;
  for (std::size_t i = 0; i < images.size(); ++i) {
    MaskImage(images[i].data(), static_cast<std::int32_t>(images[i].size()), table.data(),
              kMaskByte);
    records.push_back(Record(i, images[i], table.data(), kMaskByte));
    records.back().handshake = 1;
  }

  const auto endings = Run(records);

  const char* revisions[] = {"KM0M", "0M09", "KM0N"};
  for (std::size_t i = 0; i < endings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(endings[i].onUiThread);
    EXPECT_EQ(endings[i].deviceResult, 0);
    EXPECT_EQ(DriveNo(i).CommittedFirmware(), plain[i]);
    EXPECT_EQ(DriveNo(i).Revision(), revisions[i]);
  }
  EXPECT_TRUE(DriveNo(0).Unlock().right);
  // The middle image has 131072 bytes and so takes the other write procedure, although its record
  // asks for the handshake like its neighbours.
  EXPECT_FALSE(DriveNo(1).Unlock().answered);  // vendor write: no handshake
  EXPECT_TRUE(DriveNo(2).Unlock().right);
}

TEST_F(ParserTest, ThePortIoPathWithoutAnEngineReportsThatTheFlashWasNotStarted) {
  Start({PlainDrive()});
  std::vector<std::uint8_t> image = pack::MakeDemoImage("KM0M", 65536);
  const std::array<std::uint8_t, 1024> zeros{};
  // Filled in by hand because Record() would attach the drive object. The 0xEE that Start() put
  // there must survive, and the drive's log, cleared by Start(), must stay empty.
  STRUCT_THREAD_PARAMETER record;
  record.useMtkDriver = 1;
  record.image = image.data();
  record.imageSize = 65536;
  record.maskTable = zeros.data();
  record.mtkParameter.write = 1;
  ASSERT_TRUE(record.mtkParameter.SetDumpFileName("dump.bin"));

  const Ending end = RunOne(record);

  EXPECT_TRUE(end.onUiThread);
  EXPECT_EQ(end.parserResult, kMtkFlashNotStarted);
  EXPECT_TRUE(DriveNo(0).Commands().empty());
  EXPECT_EQ(devices_[0]->flashResult, 0xEE);  // not the engine of this record
}

}  // namespace
}  // namespace flash_test
