// Drive access against machine files on the simulated machine, on the NT pass-through and on
// the 9x ASPI manager, with the machine clock sped up.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "drive/tests/command_catalogue.h"
#include "drive/tests/drive_double.h"
#include "sim/os/sim_machine.h"

namespace {

using drivetest::Transport;
using sim::os::ScopedSimMachine;
using sim::os::SimMachine;

constexpr std::int64_t kSecond = 1000000000;

// strnlen stops at the field's size, so a fixed-width field that is full and has no terminating
// zero is still read within its bounds.
std::string Text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// A machine of the transport's family with these drives (a JSON array's contents).
std::unique_ptr<ScopedSimMachine> Machine(Transport transport, const std::string& drives,
                                          const std::string& os = "", int speed = 1000) {
  // The transport decides the family and the ASPI manager together: NT without ASPI, or 9x with
  // it, so a drive can be reached in just one of the two ways.
  const bool nt = transport == Transport::kPassThrough;
  // `os` is pasted inside the "os" object after the family, so a non-empty value must begin with a
  // comma, as in `, "administrator": false`. `speed` is the factor by which the machine clock
  // outruns real time.
  const std::string json = std::string(R"({"speed": )") + std::to_string(speed) +
                           R"(, "os": {"family": ")" + (nt ? "NT" : "9x") + "\"" + os + "}, " +
                           R"("aspi": {"present": )" + (nt ? "false" : "true") + "}, " +
                           R"("drives": [)" + drives + "]}";
  std::string error;
  auto machine = SimMachine::FromJson(json, &error);
  // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
  // along with the JSON, and callers stop on the null pointer.
  EXPECT_NE(machine, nullptr) << error << "\n" << json;
  if (machine == nullptr) return nullptr;
  return std::make_unique<ScopedSimMachine>(std::move(machine));
}

// `more` must begin with a comma and goes in last. It may repeat a key written before it, such as
// revision or flashId in the discovery test, and the later value is the one expected to count.
std::string Drive(char letter, int ha, int targetId, const std::string& more = "") {
  return std::string(R"({"letter": ")") + letter + R"(", "address": {"hostAdapter": )" +
         std::to_string(ha) + R"(, "target": )" + std::to_string(targetId) +
         R"(}, "vendor": "VELMORA ", "product": "DVDRW ZQX-7410BX", "revision": "KM01", )" +
         R"("flashId": "BF D6 00 01")" + more + "}";
}

// Renders each record as adapter-path-target-lun, then root and revision, for example "1-0-0-0
// G:\R0G1", so that order and content are checked in one comparison.
std::vector<std::string> Table(AtapiDevice& d) {
  std::vector<std::string> rows;
  for (unsigned i = 0; i < static_cast<unsigned>(d.DriveCount()); ++i) {
    const DriveRecord* r = d.Drive(i);
    rows.push_back(std::to_string(r->hostAdapter) + "-" + std::to_string(r->pathId) + "-" +
                   std::to_string(r->target) + "-" + std::to_string(r->lun) + " " +
                   Text(r->root, sizeof r->root) + Text(r->revision, sizeof r->revision));
  }
  return rows;
}

class OnMachine : public ::testing::TestWithParam<Transport> {
 protected:
  // Lets a test state the few results that differ by transport, such as the drive root and the
  // transferred count.
  bool Nt() const { return GetParam() == Transport::kPassThrough; }
};

TEST_P(OnMachine, EveryCommandReachesTheDriveAsBuilt) {
  for (const drivetest::CommandCase& c : drivetest::Catalogue()) {
    SCOPED_TRACE(c.name);
    // A new machine for each command keeps the effects of one, such as a moved tray or a stopped
    // disc, from changing how the next is answered.
    auto machine = Machine(GetParam(), Drive('E', 1, 0, R"(, "disc": {"present": true})"));
    ASSERT_NE(machine, nullptr);
    AtapiDevice d;
    ASSERT_TRUE(d.SelectDrive(0));
    sim::Drive* drive = (*machine)->DriveByLetter('E');
    // Drops what discovery and selection sent, so the log holds just what c.send issues.
    drive->ClearCommands();
    c.send(d);
    const auto commands = drive->Commands();
    // An assertion and not an expectation, because commands[0] is read next.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].cdbLength, 12);
    EXPECT_EQ(std::vector<std::uint8_t>(commands[0].cdb.begin(), commands[0].cdb.begin() + 12),
              c.cdb);
    EXPECT_EQ(static_cast<int>(commands[0].direction), c.direction);
    EXPECT_EQ(commands[0].dataLength, c.length);
  }
}

TEST_P(OnMachine, StatusFollowsWhatTheDriveAnswered) {
  struct Case {
    const char* name;
    std::string more;                // drive settings
    std::vector<sim::Fault> faults;  // armed once the drive is selected
    bool result;
    // Completion is 1 for a good answer, 2 when the drive returned sense data and 0 when the
    // command failed without an answer, in which case the sense fields are 0 as well.
    std::uint8_t completion, senseKey, asc, ascq;
  };
  const sim::Fault transport{.kind = sim::FaultKind::kTransport, .opcode = 0};
  // The first sense value is 0x14, and 0x14 & 0x0F gives sense key 4. The upper bits must not
  // reach status.senseKey.
  const sim::Fault hardware{
      .kind = sim::FaultKind::kSense, .opcode = 0, .sense = {0x14, 0x44, 0x05}};
  const std::vector<Case> cases = {
      {"disc ready", R"(, "disc": {"present": true})", {}, true, 1, 0, 0, 0},
      {"no disc", "", {}, false, 2, 2, 0x3A, 0x01},
      {"tray open", R"(, "trayOpen": true)", {}, false, 2, 2, 0x3A, 0x02},
      {"sense key in the low 4 bits", "", {hardware}, false, 2, 4, 0x44, 0x05},
      {"transport failure", "", {transport}, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = Machine(GetParam(), Drive('E', 1, 0, c.more));
    ASSERT_NE(machine, nullptr);
    AtapiDevice d;
    ASSERT_TRUE(d.SelectDrive(0));
    // Clearing comes before the faults are armed, since its own TEST UNIT READY commands could
    // otherwise use them up or pick up a pending attention in their place.
    d.ClearUnitAttention();
    for (const sim::Fault& f : c.faults) (*machine)->DriveByLetter('E')->InjectFault(f);
    EXPECT_EQ(d.TestUnitReady(), c.result);
    EXPECT_EQ(d.status.completion, c.completion);
    EXPECT_EQ(d.status.senseKey, c.senseKey);
    EXPECT_EQ(d.status.asc, c.asc);
    EXPECT_EQ(d.status.ascq, c.ascq);
    // TEST UNIT READY moves no data, so the count is 0 on success and on failure, on either
    // transport.
    EXPECT_EQ(d.status.transferred, 0);
  }
}

TEST_P(OnMachine, TransferredIsWhatTheDriverReportsOrWhatWasAsked) {
  auto machine = Machine(GetParam(), Drive('E', 1, 0, R"(, "inquiryLength": 36)"));
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  ASSERT_TRUE(d.Identify());
  // Identify asks for 96 bytes and this drive sends 36. The pass-through reports the real count,
  // while on ASPI the requested length is kept, so there the count does not prove how much
  // arrived.
  EXPECT_EQ(d.status.transferred, Nt() ? 36 : 96);
  EXPECT_EQ(Text(d.revision, 5), "KM01");
  EXPECT_EQ(Text(d.vendorSpecific, 17), "") << "bytes 36.. were not sent";
}

TEST_P(OnMachine, ACommandBeyondTheTimeOutFailsAsTimedOut) {
  auto machine = Machine(GetParam(), Drive('E', 1, 0, R"(, "disc": {"present": true})"));
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  d.ClearUnitAttention();
  (*machine)->DriveByLetter('E')->InjectFault(
      {.kind = sim::FaultKind::kDelay, .opcode = 0, .seconds = 2.5});
  // The armed delay is 2.5 s, so a limit of 1 s expires first. The limit is set after the clearing
  // above, which therefore runs under the earlier one.
  d.SetTimeout(1);
  EXPECT_FALSE(d.TestUnitReady());
  EXPECT_EQ(d.status.completion, 0);
  // Completion 0 is also what a transport failure gives, so this flag is what names the cause.
  EXPECT_EQ(d.status.timedOut, 1);
  EXPECT_GE(d.status.elapsedSeconds, 1.0);
  // Raises the limit far above the delay again, so the next command is judged by the drive's
  // answer and not by the clock.
  d.SetTimeout(108000);
  EXPECT_TRUE(d.TestUnitReady()) << "the drive answers the next command as usual";
}

TEST_P(OnMachine, ARefusedCommandReachesNoDriveAndKeepsTheStatus) {
  auto machine = Machine(GetParam(), Drive('E', 1, 0));
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  d.TestUnitReady();  // no disc: 2/3A
  const CommandStatus before = d.status;
  d.CloseDrive();
  sim::Drive* drive = (*machine)->DriveByLetter('E');
  drive->ClearCommands();
  // INQUIRY with an allocation length of 96 in byte 4. The remaining bytes are zero-initialized.
  const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 96};
  EXPECT_FALSE(d.ExecuteCommand(cdb, 1, 96));
  d.ClearUnitAttention();
  EXPECT_FALSE(d.WaitReady(0));
  // The kept status still reads 2/3A, so a result taken from it would be true. Nothing was asked,
  // so the answer has to be false.
  EXPECT_FALSE(d.IsMediumAbsent());
  // Comparing the whole structure also covers the fields no other line checks here, such as the
  // elapsed time and the transferred count.
  EXPECT_EQ(0, std::memcmp(&before, &d.status, sizeof before));
  EXPECT_TRUE(drive->Commands().empty());
}

TEST_P(OnMachine, DiscoveryFindsOrdersAndIdentifiesTheDrives) {
  // The drives are given out of order on purpose. Sorted by host adapter and then target, 1/1, 0/3
  // and 1/0 become 0/3, 1/0 and 1/1, that is E, F, D.
  auto machine = Machine(
      GetParam(), Drive('D', 1, 1) + "," +
                      Drive('E', 0, 3, R"(, "revision": "0M08", "flashId": "DA C8 00 00")") + "," +
                      Drive('F', 1, 0, R"(, "vendorCommands": false)"));
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 3);
  // Through ASPI a drive is known by its address and not by a letter, so its root stays empty.
  EXPECT_EQ(Text(d.Drive(0)->root, 4), Nt() ? "E:\\" : "");
  EXPECT_EQ(Text(d.Drive(0)->revision, 5), "0M08");
  EXPECT_EQ(d.Drive(0)->hostAdapter, 0);
  EXPECT_EQ(d.Drive(0)->target, 3);
  EXPECT_EQ(d.Drive(0)->flashId[0], 0xDA);
  EXPECT_EQ(d.Drive(1)->target, 0);
  EXPECT_EQ(d.Drive(1)->flashId[0], 0) << "no vendor commands: no flash identity";
  EXPECT_EQ(d.Drive(2)->target, 1);
  EXPECT_EQ(d.Drive(2)->flashId[0], 0xBF);
  // The field is 8 bytes of vendor followed by 16 of product. The length is passed explicitly
  // because those 24 characters are what is compared, whatever follows them.
  EXPECT_EQ(std::string(d.Drive(2)->vendorProduct, 24), "VELMORA DVDRW ZQX-7410BX");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.Drive(i)->viaAspi, Nt() ? 0 : 1);
  // Discovery has to open drives to identify them, yet it must leave none selected and no handle
  // open.
  EXPECT_EQ(d.CurrentDriveIndex(), kNoDriveSelected);
  EXPECT_EQ((*machine)->OpenDeviceHandles(), 0u);
}

TEST_P(OnMachine, NoDrivesAndMoreThanSixteen) {
  {
    // The inner block ends this machine before the next one is set up, so the two never exist
    // together.
    auto machine = Machine(GetParam(), "");
    ASSERT_NE(machine, nullptr);
    AtapiDevice d;
    EXPECT_EQ(d.DriveCount(), 0);
    EXPECT_EQ(d.Drive(0), nullptr);
  }
  std::string drives;
  for (int i = 0; i < 18; ++i) {
    if (i != 0) drives += ",";
    // i / 9 and i % 9 spread 18 drives over adapters 0 and 1 with targets 0 to 8, already in
    // address order. The revisions run from RA01 to RR01, so the 16 records kept must be RA01 to
    // RP01 and the last two drives are left out.
    drives += Drive(static_cast<char>('D' + i), i / 9, i % 9,
                    R"(, "revision": "R)" + std::string(1, static_cast<char>('A' + i)) + "01\"");
  }
  auto machine = Machine(GetParam(), drives);
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(Text(d.Drive(i)->revision, 5),
              std::string("R").append(1, static_cast<char>('A' + i)).append("01"));
  }
}

TEST_P(OnMachine, ADriveWithoutAnIdentityStaysPresentWithoutOne) {
  struct Case {
    const char* name;
    std::string more;
  };
  // In the first case INQUIRY succeeds but names no vendor or product, and the revision it carries
  // must then be dropped too. In the second, opcode 18 is INQUIRY (0x12), and a count of 0 makes
  // the fault repeat without end.
  const std::vector<Case> cases = {
      {"vendor and product all zero",
       R"(, "vendor": "\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000", )"
       R"("product": "\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000)"
       R"(\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000")"},
      {"no INQUIRY answered",
       R"(, "faults": [{"kind": "sense", "opcode": 18, "count": 0, "sense": "05/24/00"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = Machine(GetParam(), Drive('E', 1, 0, c.more));
    ASSERT_NE(machine, nullptr);
    AtapiDevice d;
    ASSERT_EQ(d.DriveCount(), 1);
    EXPECT_EQ(d.Drive(0)->present, 1);
    EXPECT_EQ(Text(d.Drive(0)->vendor, 9), "");
    EXPECT_EQ(Text(d.Drive(0)->revision, 5), "");
    // The flash identity comes from a command of its own, so it is present even when INQUIRY gives
    // nothing.
    EXPECT_EQ(d.Drive(0)->flashId[0], 0xBF);
    // Discovery asks a drive without an identity 10 times before it settles for an empty one.
    EXPECT_EQ((*machine)->DriveByLetter('E')->CommandCounts()[0x12], 10u);
  }
}

TEST_P(OnMachine, RefreshIdentityWaitsOutADriveBusyAfterAFlash) {
  struct Case {
    const char* name;
    double commitBusy;  // seconds; 1000 inquiries take 5 s
    bool result;
    const char* revision;
  };
  // At 0.005 s a command, 2 s of busy time last about 400 inquiries, inside the 1000 allowed. 20 s
  // would need about 4000, so the attempts run out, the result is false and the old revision stays
  // in the record.
  for (const Case& c :
       {Case{"busy 2 s", 2.0, true, "KM0M"}, Case{"busy 20 s", 20.0, false, "KM01"}}) {
    SCOPED_TRACE(c.name);
    // A slower clock, so the program's own time per command stays small beside the drive's.
    auto machine = Machine(GetParam(),
                           Drive('E', 1, 0,
                                 R"(, "timings": {"command": 0.005, "commitBusy": )" +
                                     std::to_string(c.commitBusy) + "}"),
                           "", 10);
    ASSERT_NE(machine, nullptr);
    AtapiDevice d;
    ASSERT_TRUE(d.SelectDrive(0));
    // Write an image that carries the revision KM0M with the download commands.
    std::vector<std::uint8_t> image(131072, 0xFF);
    // The simulated drive takes its new revision from this marker in the image. Just the 8
    // characters are copied, without a terminating zero.
    std::memcpy(image.data() + 240, "REV=KM0M", 8);
    ASSERT_TRUE(d.DownloadBegin());
    for (std::uint32_t block = 0; block < 32; ++block) {
      // DownloadBlock sends what lies in outBuffer, so each block has to be copied there first. 32
      // blocks of 4096 bytes make up the 131072 that DownloadEnd is given.
      std::memcpy(d.outBuffer, image.data() + block * 4096, 4096);
      ASSERT_TRUE(d.DownloadBlock(block * 4096, 4096)) << block;
    }
    ASSERT_TRUE(d.DownloadEnd(131072));
    sim::Drive* drive = (*machine)->DriveByLetter('E');
    // Confirms that the drive accepted the image. Without a commit there would be no busy time,
    // and the checks below would say nothing about waiting.
    ASSERT_EQ(drive->Commits(), 1);
    drive->ClearCommands();
    EXPECT_EQ(d.RefreshIdentity(), c.result);
    EXPECT_EQ(Text(d.Drive(0)->revision, 5), c.revision);
    const std::size_t inquiries = drive->CommandCounts()[0x12];
    if (c.result) {
      // The bounds lie well to either side of the expected 400 or so, since the program's own time
      // per command lowers the number that fits into 2 s.
      EXPECT_LT(inquiries, 1000u);
      EXPECT_GT(inquiries, 100u);
    } else {
      EXPECT_EQ(inquiries, 1000u);
    }
  }
}

TEST_P(OnMachine, ReadinessAndTraySequences) {
  auto machine = Machine(GetParam(), Drive('E', 1, 0,
                                           R"(, "disc": {"present": true, "backgroundFormat": 2},)"
                                           R"( "timings": {"tray": 1.5, "load": 3}, )"
                                           R"("powerOnUnitAttention": true)"));
  ASSERT_NE(machine, nullptr);
  sim::Drive* drive = (*machine)->DriveByLetter('E');
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  // A unit attention from power-on may still be pending here. It must be waited out and not
  // mistaken for a missing disc.
  EXPECT_FALSE(d.IsMediumAbsent());
  EXPECT_FALSE(d.IsTrayOpen());
  EXPECT_EQ(d.BackgroundFormatStatus(), 2);
  EXPECT_TRUE(d.CloseTrackSession(0, 0, 0, 0));
  // Closing the session ends the background format, so the status may be any value but 2, in
  // progress.
  EXPECT_NE(d.BackgroundFormatStatus(), 2);

  ASSERT_TRUE(d.EjectTray());
  EXPECT_TRUE(drive->TrayOpen());
  EXPECT_TRUE(d.IsTrayOpen());
  // An open tray ends the wait at once with true, because 2/3A is not a state that passes by
  // itself. The sense checked next tells the caller what was found.
  EXPECT_TRUE(d.WaitReady(120));
  EXPECT_TRUE(d.SenseIs(2, 0x3A)) << "tray out: medium not present";

  // Taken before LoadTray, so the measured time covers the tray's movement as well as the 3 s
  // load.
  const std::int64_t start = (*machine)->machineClock().Nanos();
  ASSERT_TRUE(d.LoadTray());
  EXPECT_FALSE(drive->TrayOpen());
  EXPECT_TRUE(d.WaitReady(120));
  EXPECT_TRUE(d.SenseKeyIs(0));
  EXPECT_GE((*machine)->machineClock().Nanos() - start, 3 * kSecond) << "waited for the load";
  EXPECT_FALSE(d.IsMediumAbsent());

  ASSERT_TRUE(d.StopUnit());
}

TEST_P(OnMachine, WaitReadyEdgeCases) {
  struct Case {
    const char* name;
    bool disc;
    std::vector<sim::Fault> faults;  // armed once the drive is selected
    std::int32_t limit;
    bool result;
    bool absent;
    // Bounds on the machine time spent in WaitReady, in seconds: the minimum is included and the
    // maximum is not.
    std::int64_t minSeconds, maxSeconds;
  };
  // Negative seconds keep the drive not ready for good, and a count of 0 in the next fault repeats
  // the unit attention without end.
  const sim::Fault notReadyForever{.kind = sim::FaultKind::kNotReady, .seconds = -1};
  const sim::Fault attentionForever{.kind = sim::FaultKind::kUnitAttention, .count = 0};
  const sim::Fault notReady50{.kind = sim::FaultKind::kNotReady, .seconds = 50};
  // The second case has no disc either, yet absent is false: while the drive stays not ready it
  // does not report 3A, so a wait that hit its limit says nothing about the disc.
  const std::vector<Case> cases = {
      {"no disc: at once", false, {}, 30, true, true, 0, 60},
      {"not ready past the limit", false, {notReadyForever}, 120, false, false, 120, 180},
      {"unit attention past the limit", true, {attentionForever}, 30, false, false, 30, 90},
      {"not ready for 50 s without a limit", true, {notReady50}, 0, true, false, 50, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 100 times real time: the bounds below leave the program a few hundred milliseconds.
    auto machine = Machine(
        GetParam(), Drive('E', 1, 0, c.disc ? R"(, "disc": {"present": true})" : ""), "", 100);
    ASSERT_NE(machine, nullptr);
    AtapiDevice d;
    ASSERT_TRUE(d.SelectDrive(0));
    // Done before the faults are armed, so the measured wait meets the fault under test and not an
    // attention left from start-up.
    d.ClearUnitAttention();
    sim::Drive* drive = (*machine)->DriveByLetter('E');
    for (const sim::Fault& f : c.faults) drive->InjectFault(f);
    const std::int64_t start = (*machine)->machineClock().Nanos();
    EXPECT_EQ(d.WaitReady(c.limit), c.result);
    const std::int64_t waited = (*machine)->machineClock().Nanos() - start;
    EXPECT_GE(waited, c.minSeconds * kSecond);
    EXPECT_LT(waited, c.maxSeconds * kSecond);
    EXPECT_EQ(d.SenseIs(2, 0x3A), c.absent);
  }
}

// A drive or bridge that answers unit attention to every command: the discovery ends after a
// bounded number of TEST UNIT READY and still lists the drive with the identity INQUIRY gives.
TEST_P(OnMachine, DiscoveryEndsWhenUnitAttentionNeverClears) {
  auto machine = Machine(GetParam(), Drive('E', 1, 0,
                                           R"(, "disc": {"present": true}, )"
                                           R"("faults": [{"kind": "unitAttention", "count": 0}])"));
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 1);
  EXPECT_EQ(Text(d.Drive(0)->revision, 5), "KM01");
  EXPECT_EQ(d.Drive(0)->present, 1);
  std::size_t testUnitReady = 0;
  for (const sim::CommandRecord& c : (*machine)->DriveByLetter('E')->Commands()) {
    if (c.opcode == 0x00) ++testUnitReady;
  }
  // The count equals the bound exactly, so discovery runs the clearing loop once for this drive
  // and sends no further TEST UNIT READY.
  EXPECT_EQ(testUnitReady, static_cast<std::size_t>(AtapiDevice::kMaxUnitAttentions));
}

INSTANTIATE_TEST_SUITE_P(BothTransports, OnMachine,
                         ::testing::Values(Transport::kPassThrough, Transport::kAspi),
                         [](const auto& info) { return drivetest::TransportName(info.param); });

// ---- Pass-through only ----

TEST(OnNtMachine, RefusedAddressesFollowTheRealAdaptersAndEqualKeysKeepScanOrder) {
  auto machine =
      Machine(Transport::kPassThrough,
              R"({"letter": "E", "addressQuery": "refused", "revision": "R0E1"},)"
              R"({"letter": "F", "addressQuery": "refused", "revision": "R0F1"},)"
              R"({"letter": "G", "address": {"hostAdapter": 1}, "revision": "R0G1"},)"
              R"({"letter": "H", "addressQuery": "empty", "revision": "R0H1"},)"
              R"({"letter": "I", "address": {"hostAdapter": 0, "target": 0}, "revision": "R0I1"},)"
              R"({"letter": "J", "address": {"hostAdapter": 0, "target": 0}, "revision": "R0J1"})");
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  EXPECT_EQ(Table(d),
            (std::vector<std::string>{"0-0-0-0 I:\\R0I1", "0-0-0-0 J:\\R0J1", "1-0-0-0 G:\\R0G1",
                                      "2-0-0-0 E:\\R0E1", "3-0-0-0 F:\\R0F1"}));
}

TEST(OnNtMachine, AStandardUserIsRefusedEveryDriveWithErrorFive) {
  auto machine = Machine(Transport::kPassThrough, Drive('E', 1, 0) + "," + Drive('F', 1, 1),
                         R"(, "administrator": false)");
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  EXPECT_EQ(d.DriveCount(), 0);
  // 5 is the Windows code for access denied. It must survive the scan of both drives, so that a
  // caller can tell missing rights from a machine without drives.
  EXPECT_EQ(d.lastError, 5u);
}

TEST(OnNtMachine, StorageDescriptorIsKept) {
  auto machine = Machine(Transport::kPassThrough, Drive('E', 1, 0, R"(, "busType": 3)"));
  ASSERT_NE(machine, nullptr);
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 1);
  platform::StorageDeviceDescriptor descriptor;
  // The record keeps the descriptor as raw bytes. Copying them into a structure avoids reading
  // through a pointer that may be misaligned.
  std::memcpy(&descriptor, d.Drive(0)->storageDescriptor, sizeof descriptor);
  EXPECT_EQ(descriptor.BusType, 3u);
  // 5 is the SCSI peripheral type of CD and DVD drives.
  EXPECT_EQ(descriptor.DeviceType, 5);
}

}  // namespace
