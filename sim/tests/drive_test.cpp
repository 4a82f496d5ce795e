// The simulated drive as a device model: state x command -> status, sense and data.
#include "sim/drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "data/sha256.h"
#include "sim/tests/cdb.h"

namespace sim {
namespace {

using testing::Cdb;

// A 64-bit constant, so that products such as 30 * kSecond are computed in 64 bits; 30,000,000,000
// would not fit a 32-bit int.
constexpr std::int64_t kSecond = 1'000'000'000LL;

// The baseline that the tests change field by field. The identity strings fill their INQUIRY
// fields exactly, with 8, 16, 4 and 16 characters, which is why the INQUIRY test can compare whole
// fields at bytes 8, 16, 32 and 36.
DriveConfig ReadyDrive() {
  DriveConfig c;
  c.vendor = "VELMORA ";
  c.product = "DVDRW ZQX-7410BX";
  c.revision = "KM01";
  c.vendorSpecific = "2005/03/14 09:30";
  c.flashId = std::array<std::uint8_t, 4>{0xBF, 0xD6, 0x00, 0x01};
  c.disc.present = true;
  // With this left on, the first TEST UNIT READY would get kSensePowerOnReset instead of the
  // answer a test is after.
  c.powerOnUnitAttention = false;
  return c;
}

// Each test gets its own clock and builds its drive with Make. The drive follows this same clock,
// so Advance ends its loading and busy periods. The clock is declared before the drive and is
// therefore destroyed after it; keep that order.
class DriveTest : public ::testing::Test {
 protected:
  // Calling Make again replaces the drive together with its buffer, committed image and pending
  // conditions, which is how the table tests give each row a fresh start. The clock is kept, so
  // machine time runs on from row to row.
  void Make(DriveConfig config) { drive = std::make_unique<Drive>(std::move(config), clock); }
  // The buffer starts out as 0xEE so that a test can tell bytes the drive wrote from bytes it left
  // alone. `length` is the size of the host's buffer and is independent of the allocation inside
  // the CDB. The whole buffer is copied out, whatever the outcome.
  Reply In(const Cdb& cdb, std::uint32_t length, std::vector<std::uint8_t>* data = nullptr) {
    std::vector<std::uint8_t> buffer(length, 0xEE);
    Reply r = drive->Execute(cdb.data(), cdb.size(), Direction::kIn, buffer.data(), length);
    if (data != nullptr) *data = buffer;
    return r;
  }
  // Execute takes one pointer for both directions and writes through it for data in, so it needs a
  // mutable buffer. Taking the vector by value lets callers pass const images and temporaries.
  Reply Out(const Cdb& cdb, std::vector<std::uint8_t> data) {
    return drive->Execute(cdb.data(), cdb.size(), Direction::kOut, data.data(),
                          static_cast<std::uint32_t>(data.size()));
  }
  Reply None(const Cdb& cdb) {
    return drive->Execute(cdb.data(), cdb.size(), Direction::kNone, nullptr, 0);
  }
  // Takes fractions of a second; what is left below a nanosecond is cut off by the cast.
  void Advance(double seconds) { clock.Advance(static_cast<std::int64_t>(seconds * kSecond)); }
  // Writes `image` into the buffer in 2048-byte chunks and activates it.
  void FlashByWriteBuffer(const std::vector<std::uint8_t>& image, std::uint8_t control = 0x80) {
    // The image size must be a multiple of 2048, because each chunk is copied as a full 2048 bytes
    // and a shorter tail would be read past the end. A 4096-byte image goes out as two chunks, at
    // 0 and 2048.
    for (std::size_t at = 0; at < image.size(); at += 2048) {
      std::vector<std::uint8_t> chunk(image.begin() + at, image.begin() + at + 2048);
      // A failed ASSERT leaves just this helper; the calling test runs on to its own checks.
      ASSERT_EQ(
          Out(testing::WriteBufferCdb(static_cast<std::uint32_t>(at), 2048, 0), chunk).outcome,
          Outcome::kGood);
    }
    // A write without data whose control byte is 0x80 activates what the loop has buffered. It has
    // to come last: with nothing buffered the drive answers kSenseSequenceError.
    ASSERT_EQ(None(testing::WriteBufferCdb(0, 0, control)).outcome, Outcome::kGood);
  }

  Clock clock{1.0};  // real speed; long periods are stepped over with Advance
  std::unique_ptr<Drive> drive;
};

// Leaving out the sense compares with a default Sense, so a good reply must also come without
// sense data. The three parts are checked one by one so that a failure shows which of them is off.
void ExpectReply(const Reply& r, Outcome outcome, Sense sense = {}) {
  EXPECT_EQ(r.outcome, outcome);
  EXPECT_EQ(r.sense.key, sense.key);
  EXPECT_EQ(r.sense.asc, sense.asc);
  EXPECT_EQ(r.sense.ascq, sense.ascq);
}

// ---- State x command ----

struct StateCommandCase {
  const char* name;
  // Runs on a fresh ReadyDrive configuration before the drive is built. It is called without a
  // check for emptiness, so a row that changes nothing passes Keep.
  std::function<void(DriveConfig&)> configure;
  // Runs on the finished drive, just before the command under test, to bring it into a state that
  // takes commands to reach.
  std::function<void(Drive&, Clock&)> prepare;  // may be empty
  Cdb cdb;
  Direction direction;
  // The size of the host's buffer. For data in it equals the CDB's allocation in each row, because
  // a shorter buffer would end in a transport error before the state could show.
  std::uint32_t length;
  Outcome outcome;
  Sense sense;
};

void NoDisc(DriveConfig& c) {
  c.disc.present = false;
}
void TrayOpen(DriveConfig& c) {
  c.trayOpen = true;
}
void PowerOnAttention(DriveConfig& c) {
  c.powerOnUnitAttention = true;
}
// Both settings go together here: the opcodes 0xDF and 0xF2 are then refused as unknown, while
// WRITE BUFFER still works. Clearing the flash identity alone gives a good reply full of zeros, as
// a later test shows.
void OtherMaker(DriveConfig& c) {
  c.vendorCommands = false;
  c.flashId.reset();
}
void Locked(DriveConfig& c) {
  c.ejectLocked = true;
}
// Stands in for "no change", since calling an empty std::function would throw.
void Keep(DriveConfig&) {}

// Tray open with a disc, then loaded: becoming ready for 1000 s.
void Loading(Drive& d, Clock&) {
  // The tray has to be open first so that the load has something to close. The load is sent as
  // immediate, so Execute returns while the disc is still being loaded.
  d.SetTrayOpen(true);
  Cdb load = testing::StartStopCdb(true, true, true);
  d.Execute(load.data(), load.size(), Direction::kNone, nullptr, 0);
}
// The fixture's clock runs at real speed and the state test does not step it, so 1000 s cannot run
// out before the command under test is sent.
void LongLoad(DriveConfig& c) {
  c.timings.load = 1000;
}
// A committed image: busy for 1000 s.
void Committed(Drive& d, Clock&) {
  // One chunk is enough to make the activation acceptable. The replies are not looked at here; if
  // a step failed, the row would miss its expected kSenseOperationInProgress.
  std::vector<std::uint8_t> chunk(2048, 0x5A);
  Cdb write = testing::WriteBufferCdb(0, 2048, 0);
  d.Execute(write.data(), write.size(), Direction::kOut, chunk.data(), 2048);
  Cdb activate = testing::WriteBufferCdb(0, 0, 0x80);
  d.Execute(activate.data(), activate.size(), Direction::kNone, nullptr, 0);
}
// As with LongLoad, far longer than a test run, so the drive is still busy when the row's command
// arrives.
void LongBusy(DriveConfig& c) {
  c.timings.commitBusy = 1000;
}

// The sense expected with a good status; the status of the same name is written Outcome::kGood, so
// the two do not clash. It must stay above the table, because objects in one file are initialised
// in the order they are defined.
const Sense kGood{};

// Each row runs on its own drive, so rows can be added in any order. A plain INQUIRY passes
// without a disc, with a unit attention pending and while loading, but is refused while the drive
// is busy after a commit. An opcode the drive does not know gives kSenseInvalidOpcode; a known
// opcode with an unsupported field, such as F2 07, gives kSenseInvalidFieldInCdb.
const StateCommandCase kStateCommandCases[] = {
    {"ready/TUR",
     Keep,
     {},
     testing::TestUnitReadyCdb(),
     Direction::kNone,
     0,
     Outcome::kGood,
     kGood},
    {"ready/INQUIRY", Keep, {}, testing::InquiryCdb(96), Direction::kIn, 96, Outcome::kGood, kGood},
    {"ready/READ DISC INFORMATION",
     Keep,
     {},
     testing::DiscInformationCdb(256),
     Direction::kIn,
     256,
     Outcome::kGood,
     kGood},
    {"ready/CLOSE TRACK",
     Keep,
     {},
     testing::CloseTrackSessionCdb(),
     Direction::kNone,
     0,
     Outcome::kGood,
     kGood},
    {"ready/unknown opcode",
     Keep,
     {},
     Cdb{0xA8},
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseInvalidOpcode},
    {"no disc/TUR",
     NoDisc,
     {},
     testing::TestUnitReadyCdb(),
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseNoMediumTrayClosed},
    {"no disc/READ DISC INFORMATION",
     NoDisc,
     {},
     testing::DiscInformationCdb(256),
     Direction::kIn,
     256,
     Outcome::kCheckCondition,
     kSenseNoMediumTrayClosed},
    {"no disc/INQUIRY",
     NoDisc,
     {},
     testing::InquiryCdb(96),
     Direction::kIn,
     96,
     Outcome::kGood,
     kGood},
    {"no disc/spin up",
     NoDisc,
     {},
     testing::StartStopCdb(false, false, true),
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseNoMediumTrayClosed},
    {"no disc/stop",
     NoDisc,
     {},
     testing::StartStopCdb(false, false, false),
     Direction::kNone,
     0,
     Outcome::kGood,
     kGood},
    {"tray open/TUR",
     TrayOpen,
     {},
     testing::TestUnitReadyCdb(),
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseNoMediumTrayOpen},
    {"tray open/CLOSE TRACK",
     TrayOpen,
     {},
     testing::CloseTrackSessionCdb(),
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseNoMediumTrayOpen},
    {"tray open/GET EVENT STATUS",
     TrayOpen,
     {},
     testing::EventStatusCdb(8),
     Direction::kIn,
     8,
     Outcome::kGood,
     kGood},
    {"unit attention/TUR",
     PowerOnAttention,
     {},
     testing::TestUnitReadyCdb(),
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSensePowerOnReset},
    {"unit attention/INQUIRY",
     PowerOnAttention,
     {},
     testing::InquiryCdb(96),
     Direction::kIn,
     96,
     Outcome::kGood,
     kGood},
    {"unit attention/GET EVENT STATUS",
     PowerOnAttention,
     {},
     testing::EventStatusCdb(8),
     Direction::kIn,
     8,
     Outcome::kGood,
     kGood},
    {"unit attention/eject",
     PowerOnAttention,
     {},
     testing::StartStopCdb(false, true, false),
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSensePowerOnReset},
    {"unit attention/READ FLASH ID",
     PowerOnAttention,
     {},
     testing::FlashIdCdb(),
     Direction::kIn,
     128,
     Outcome::kCheckCondition,
     kSensePowerOnReset},
    {"loading/TUR", LongLoad, Loading, testing::TestUnitReadyCdb(), Direction::kNone, 0,
     Outcome::kCheckCondition, kSenseBecomingReady},
    {"loading/INQUIRY", LongLoad, Loading, testing::InquiryCdb(96), Direction::kIn, 96,
     Outcome::kGood, kGood},
    {"busy after commit/TUR", LongBusy, Committed, testing::TestUnitReadyCdb(), Direction::kNone, 0,
     Outcome::kCheckCondition, kSenseOperationInProgress},
    {"busy after commit/INQUIRY", LongBusy, Committed, testing::InquiryCdb(96), Direction::kIn, 96,
     Outcome::kCheckCondition, kSenseOperationInProgress},
    {"busy after commit/READ BUFFER", LongBusy, Committed, testing::ReadBufferCdb(0, 2048),
     Direction::kIn, 2048, Outcome::kCheckCondition, kSenseOperationInProgress},
    {"eject locked/eject",
     Locked,
     {},
     testing::StartStopCdb(false, true, false),
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseRemovalPrevented},
    {"eject locked/load",
     Locked,
     {},
     testing::StartStopCdb(false, true, true),
     Direction::kNone,
     0,
     Outcome::kGood,
     kGood},
    {"other maker/READ FLASH ID",
     OtherMaker,
     {},
     testing::FlashIdCdb(),
     Direction::kIn,
     128,
     Outcome::kCheckCondition,
     kSenseInvalidOpcode},
    {"other maker/download begin",
     OtherMaker,
     {},
     testing::DownloadBeginCdb(),
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseInvalidOpcode},
    {"other maker/WRITE BUFFER",
     OtherMaker,
     {},
     testing::WriteBufferCdb(0, 0, 0),
     Direction::kNone,
     0,
     Outcome::kGood,
     kGood},
    {"ready/INQUIRY vital product data",
     Keep,
     {},
     testing::InquiryCdb(96, 1),
     Direction::kIn,
     96,
     Outcome::kCheckCondition,
     kSenseInvalidFieldInCdb},
    {"ready/GET EVENT STATUS not polled",
     Keep,
     {},
     testing::EventStatusCdb(8, false),
     Direction::kIn,
     8,
     Outcome::kCheckCondition,
     kSenseInvalidFieldInCdb},
    {"ready/WRITE BUFFER mode 2",
     Keep,
     {},
     Cdb{0x3B, 0x02, 0x01},
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseInvalidFieldInCdb},
    {"ready/READ BUFFER mode 2",
     Keep,
     {},
     Cdb{0x3C, 0x02, 0x01, 0, 0, 0, 0, 0, 16},
     Direction::kIn,
     16,
     Outcome::kCheckCondition,
     kSenseInvalidFieldInCdb},
    {"ready/unknown download step",
     Keep,
     {},
     Cdb{0xF2, 0x07},
     Direction::kNone,
     0,
     Outcome::kCheckCondition,
     kSenseInvalidFieldInCdb},
    {"ready/unknown handshake step",
     Keep,
     {},
     Cdb{0xDF, 0x00, 0x0A, 0x02},
     Direction::kIn,
     128,
     Outcome::kCheckCondition,
     kSenseInvalidFieldInCdb},
};

// The order within a row matters: the configuration is changed before the drive is built, the
// preparing commands run after that, and the row's own command comes last, with no clock step in
// between.
TEST_F(DriveTest, StateAndCommandGiveStatusAndSense) {
  for (const StateCommandCase& c : kStateCommandCases) {
    SCOPED_TRACE(c.name);
    DriveConfig config = ReadyDrive();
    c.configure(config);
    Make(config);
    // Most rows leave `prepare` empty, and an empty std::function must not be called.
    if (c.prepare) c.prepare(*drive, clock);
    std::vector<std::uint8_t> buffer(c.length);
    Reply r = drive->Execute(c.cdb.data(), c.cdb.size(), c.direction, buffer.data(), c.length);
    ExpectReply(r, c.outcome, c.sense);
    // A refused command must not claim that any data moved, even when the host offered a buffer.
    if (r.outcome != Outcome::kGood) {
      EXPECT_EQ(r.transferred, 0u);
    }
  }
}

TEST_F(DriveTest, UnitAttentionIsReportedOnceAndOnlyToCommandsNotAllowedDuringIt) {
  DriveConfig config = ReadyDrive();
  config.powerOnUnitAttention = true;
  Make(config);
  // INQUIRY is answered and leaves the condition pending, so the first TEST UNIT READY still gets
  // it and the second one is good.
  ExpectReply(In(testing::InquiryCdb(96), 96), Outcome::kGood);
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kCheckCondition, kSensePowerOnReset);
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kGood);

  // Two conditions queue and are reported one per command.
  drive->PowerOnReset();
  drive->SetTrayOpen(true);
  drive->SetTrayOpen(false);  // disc loads: medium changed once ready
  // The reset is reported before the medium change, in the order in which they arose. The clock is
  // not stepped here, so the default load time must have passed by the second command; with a long
  // one it would get kSenseBecomingReady, as in the loading rows above.
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kCheckCondition, kSensePowerOnReset);
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kCheckCondition, kSenseMediumChanged);
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kGood);
}

// The drive sends the smaller of what it has and what the CDB allows: 36 available with 96 allowed
// gives 36, 96 available with 5 allowed gives 5.
TEST_F(DriveTest, InquiryReturnsIdentityAndOnlyTheBytesAvailable) {
  struct Case {
    std::uint32_t available;
    std::uint8_t allocation;
    std::uint32_t transferred;
  };
  for (const Case& c : {Case{96, 96, 96}, Case{36, 96, 36}, Case{96, 5, 5}, Case{96, 255, 96}}) {
    SCOPED_TRACE(std::to_string(c.available) + "/" + std::to_string(c.allocation));
    DriveConfig config = ReadyDrive();
    config.inquiryLength = c.available;
    Make(config);
    std::vector<std::uint8_t> data;
    Reply r = In(testing::InquiryCdb(c.allocation), c.allocation, &data);
    ASSERT_EQ(r.outcome, Outcome::kGood);
    EXPECT_EQ(r.transferred, c.transferred);
    EXPECT_EQ(data[0], 0x05);
    // The byte after the reply exists just when the reply is shorter than the buffer; with 96 of
    // 96 sent, index 96 would be out of range.
    if (c.transferred < c.allocation) {
      EXPECT_EQ(data[c.transferred], 0xEE);  // untouched
    }
    // The last identity field starts at 36 and is 16 characters long, so a reply needs 52 bytes to
    // hold all of them. The rows that send 36 and 5 bytes skip these checks.
    if (c.transferred >= 52) {
      // The length byte counts what follows it: 96 available bytes less the first five give 91.
      EXPECT_EQ(data[4], 91);
      EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "VELMORA ");
      EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 32), "DVDRW ZQX-7410BX");
      EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "KM01");
      EXPECT_EQ(std::string(data.begin() + 36, data.begin() + 52), "2005/03/14 09:30");
    }
  }
}

TEST_F(DriveTest, BlankIdentityFieldsAreZeroBytes) {
  DriveConfig config = ReadyDrive();
  // Built by count because a string literal would end at its first zero byte. The drive must pass
  // the zeros on as they are; padding with spaces would fail the loop below, which covers vendor
  // (8 to 15) and product (16 to 31).
  config.vendor = std::string(8, '\0');
  config.product = std::string(16, '\0');
  Make(config);
  std::vector<std::uint8_t> data;
  ASSERT_EQ(In(testing::InquiryCdb(96), 96, &data).outcome, Outcome::kGood);
  for (int i = 8; i < 32; ++i) EXPECT_EQ(data[i], 0) << i;
}

// ---- Tray, disc and media events ----

TEST_F(DriveTest, EjectAndLoadMoveTheTrayAndReportMediaEvents) {
  // Closing the tray takes 2 s and loading 5 s, so the drive is ready 7 s after the load command.
  // The test steps 8 s.
  DriveConfig config = ReadyDrive();
  config.timings.tray = 2;
  config.timings.load = 5;
  Make(config);

  // Sent without the immediate bit, so the reply's duration includes the tray's 2 s; the immediate
  // load further down reports 0.
  Reply eject = None(testing::StartStopCdb(false, true, false));
  ASSERT_EQ(eject.outcome, Outcome::kGood);
  EXPECT_EQ(eject.durationNanos, 2 * kSecond);  // waited for the tray
  EXPECT_TRUE(drive->TrayOpen());
  // The disc stays in the open tray because removeDiscOnEject is off, yet TEST UNIT READY reports
  // no medium: being present and being in place are separate things.
  EXPECT_TRUE(drive->DiscPresent());
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kCheckCondition, kSenseNoMediumTrayOpen);

  std::vector<std::uint8_t> event;
  ASSERT_EQ(In(testing::EventStatusCdb(8), 8, &event).outcome, Outcome::kGood);
  // The length field counts the bytes after itself: 8 in the reply less 2 gives 6.
  EXPECT_EQ(event[1], 6);
  EXPECT_EQ(event[2], 0x04);  // media class
  EXPECT_EQ(event[4], 3);     // media removal
  EXPECT_EQ(event[5], 0x01);  // tray open, no medium in place
  // Asking consumes the event, so the same request now returns event code 0.
  ASSERT_EQ(In(testing::EventStatusCdb(8), 8, &event).outcome, Outcome::kGood);
  EXPECT_EQ(event[4], 0);  // reported once

  Reply load = None(testing::StartStopCdb(true, true, true));  // immediate
  ASSERT_EQ(load.outcome, Outcome::kGood);
  EXPECT_EQ(load.durationNanos, 0);
  // The tray counts as closed as soon as the immediate load is accepted, although the drive is not
  // ready yet.
  EXPECT_FALSE(drive->TrayOpen());
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kCheckCondition, kSenseBecomingReady);
  Advance(8);
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kCheckCondition, kSenseMediumChanged);
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kGood);
  // Media events are kept apart from unit attentions: the TEST UNIT READY above used up
  // kSenseMediumChanged, and the event is still there to be fetched.
  ASSERT_EQ(In(testing::EventStatusCdb(8), 8, &event).outcome, Outcome::kGood);
  EXPECT_EQ(event[4], 2);     // new media
  EXPECT_EQ(event[5], 0x02);  // closed, medium present
}

TEST_F(DriveTest, DiscTakenOutWhileTheTrayIsOpenLeavesTheDriveEmpty) {
  DriveConfig config = ReadyDrive();
  config.removeDiscOnEject = true;
  Make(config);
  ASSERT_EQ(None(testing::StartStopCdb(false, true, false)).outcome, Outcome::kGood);
  // The disc is gone as soon as the eject has been answered. Loading the tray again therefore ends
  // with no medium and the tray closed, not with a medium change.
  EXPECT_FALSE(drive->DiscPresent());
  ASSERT_EQ(None(testing::StartStopCdb(false, true, true)).outcome, Outcome::kGood);
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kCheckCondition,
              kSenseNoMediumTrayClosed);
}

// The low two bits of byte 7 hold the format state: 2 while running, 1 once stopped. With
// closesToStop at 3 the loop reads 2 before each of the three closes, and the read after the loop
// finds 1.
TEST_F(DriveTest, CloseTrackStopsABackgroundFormatAfterTheConfiguredCloses) {
  for (std::uint32_t closes : {1u, 3u}) {
    SCOPED_TRACE(closes);
    DriveConfig config = ReadyDrive();
    config.disc.backgroundFormat = 2;
    config.disc.closesToStop = closes;
    Make(config);
    std::vector<std::uint8_t> info;
    for (std::uint32_t i = 0; i < closes; ++i) {
      ASSERT_EQ(In(testing::DiscInformationCdb(256), 256, &info).outcome, Outcome::kGood);
      EXPECT_EQ(info[7] & 3, 2) << "before close " << i;
      ASSERT_EQ(None(testing::CloseTrackSessionCdb()).outcome, Outcome::kGood);
    }
    Reply r = In(testing::DiscInformationCdb(256), 256, &info);
    ASSERT_EQ(r.outcome, Outcome::kGood);
    // The allocation allows 256 bytes but the drive has 34. The length in byte 1 is 32, because it
    // leaves out its own two bytes.
    EXPECT_EQ(r.transferred, 34u);
    EXPECT_EQ(info[1], 32);
    EXPECT_EQ(info[7] & 3, 1);  // stopped: started but not running
  }
}

// ---- WRITE BUFFER, READ BUFFER, activation ----

TEST_F(DriveTest, WrittenBufferReadsBackAndActivationCommitsItWithItsRevision) {
  DriveConfig config = ReadyDrive();
  config.timings.commitBusy = 10;
  Make(config);
  const std::vector<std::uint8_t> image = testing::ImageWithRevision(8192, "KM0M");
  // Four chunks of 2048 bytes, each read back before the next is sent, so a chunk stored at a
  // wrong offset shows at once. Index and offset are the same number here.
  for (std::uint32_t at = 0; at < image.size(); at += 2048) {
    std::vector<std::uint8_t> chunk(image.begin() + at, image.begin() + at + 2048);
    ASSERT_EQ(Out(testing::WriteBufferCdb(at, 2048, 0), chunk).outcome, Outcome::kGood);
    std::vector<std::uint8_t> back;
    ASSERT_EQ(In(testing::ReadBufferCdb(at, 2048), 2048, &back).outcome, Outcome::kGood);
    EXPECT_EQ(back, chunk);
  }
  // Writing fills the buffer and nothing else; the firmware changes with the activation that
  // follows.
  EXPECT_FALSE(drive->HasCommittedFirmware());
  // Uses 0xA0 where FlashByWriteBuffer defaults to 0x80. Both activate, and the drive keeps the
  // control byte it was given, which is what ActivationControl is checked for.
  ASSERT_EQ(None(testing::WriteBufferCdb(0, 0, 0xA0)).outcome, Outcome::kGood);
  EXPECT_EQ(drive->CommittedFirmware(), image);
  EXPECT_EQ(drive->Commits(), 1);
  EXPECT_EQ(drive->ActivationControl(), 0xA0);

  // While busy after a commit the drive refuses even INQUIRY. The step of 11 s gets past the
  // configured 10 s.
  ExpectReply(In(testing::InquiryCdb(96), 96), Outcome::kCheckCondition, kSenseOperationInProgress);
  Advance(11);
  // The end of the commit raises a unit attention that is reported once. The INQUIRY below then
  // shows the revision from bytes 244 to 247 of the new image.
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kCheckCondition, kSenseMicrocodeChanged);
  ExpectReply(None(testing::TestUnitReadyCdb()), Outcome::kGood);
  std::vector<std::uint8_t> identity;
  ASSERT_EQ(In(testing::InquiryCdb(96), 96, &identity).outcome, Outcome::kGood);
  EXPECT_EQ(std::string(identity.begin() + 32, identity.begin() + 36), "KM0M");
}

TEST_F(DriveTest, RevisionComesFromTheCommittedImage) {
  std::vector<std::uint8_t> noMarker = testing::ImageWithRevision(4096, "KM0M");
  // Spoils just the first marker byte; the text KM0M stays at 244, so a drive that read the
  // revision without checking the marker would be caught.
  noMarker[240] = 'X';
  std::vector<std::uint8_t> shifted(4096, 0);
  // Places the marker at 236 instead of 240. The drive must look at the fixed place and not search
  // the image, so this one counts as unmarked too. The count of 8 leaves out the terminating zero.
  std::memcpy(shifted.data() + 236, "REV=KM0M", 8);  // four bytes early
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    const char* revision;
  } cases[] = {
      {"marked", testing::ImageWithRevision(4096, "KM0M"), "KM0M"},
      {"no marker", noMarker, "????"},
      {"marker four bytes early", shifted, "????"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(ReadyDrive());
    FlashByWriteBuffer(c.image);
    EXPECT_EQ(drive->Revision(), c.revision);
  }
  // The revision field ends at byte 247, so 248 bytes are the minimum and 247 is one short.
  EXPECT_EQ(RevisionOfImage(std::vector<std::uint8_t>(247, 0)), "????");  // too short
}

TEST_F(DriveTest, BufferCommandsRefuseWhatDoesNotFit) {
  DriveConfig config = ReadyDrive();
  // 64 KiB is 65536 bytes. A transfer of 2048 bytes at 63 KiB starts inside, at 64512, but would
  // end at 66560, so the tests below catch a check that looks at the offset alone.
  config.flashSize = 64 * 1024;
  Make(config);
  // Activation with nothing written, or with a data length.
  ExpectReply(None(testing::WriteBufferCdb(0, 0, 0x80)), Outcome::kCheckCondition,
              kSenseSequenceError);
  // An activation must have length 0. With data it is a malformed CDB, whereas the empty
  // activation before it was well formed but came too early, hence the different sense.
  ExpectReply(Out(testing::WriteBufferCdb(0, 16, 0x80), std::vector<std::uint8_t>(16)),
              Outcome::kCheckCondition, kSenseInvalidFieldInCdb);
  // Past the end of the buffer.
  ExpectReply(Out(testing::WriteBufferCdb(63 * 1024, 2048, 0), std::vector<std::uint8_t>(2048)),
              Outcome::kCheckCondition, kSenseInvalidFieldInCdb);
  ExpectReply(In(testing::ReadBufferCdb(63 * 1024, 2048), 2048), Outcome::kCheckCondition,
              kSenseInvalidFieldInCdb);
  // A control byte the drive does not know.
  ExpectReply(Out(testing::WriteBufferCdb(0, 16, 0x01), std::vector<std::uint8_t>(16)),
              Outcome::kCheckCondition, kSenseInvalidFieldInCdb);
  EXPECT_FALSE(drive->HasCommittedFirmware());
}

// Control 0x7F marks a boot profile at any time. Offset 0x80000 does so just as long as no image
// data has arrived; after that, the same write is part of the image.
TEST_F(DriveTest, BootProfileIsRecordedAndKeptOutOfTheImage) {
  struct Case {
    const char* name;
    bool imageFirst;
    std::uint32_t offset;
    std::uint8_t control;
    bool recorded;
  } cases[] = {
      {"control 7F at 0", false, 0, 0x7F, true},
      {"offset 80000 before the image", false, 0x80000, 0x00, true},
      {"control 7F after image data", true, 0, 0x7F, true},
      {"offset 80000 after image data is image data", true, 0x80000, 0x00, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default flash size must reach beyond 0x80000 + 1280, since the read-back at that offset
    // has to succeed.
    Make(ReadyDrive());
    const std::vector<std::uint8_t> chunk(2048, 0x11);
    if (c.imageFirst) {
      // This one chunk is what makes the difference between the second and the fourth row.
      ASSERT_EQ(Out(testing::WriteBufferCdb(0, 2048, 0), chunk).outcome, Outcome::kGood);
    }
    std::vector<std::uint8_t> profile(1280);
    // Counts 0 to 255 five times over; the chunk's constant 0x11 cannot be mistaken for it in the
    // read-back.
    for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i);
    profile[0] = 0xBF;
    ASSERT_EQ(Out(testing::WriteBufferCdb(c.offset, 1280, c.control), profile).outcome,
              Outcome::kGood);
    BootProfileRecord boot = drive->BootProfile();
    EXPECT_EQ(boot.received, c.recorded);
    std::vector<std::uint8_t> back;
    // Reads the place the profile was addressed to. A recorded profile must not turn up there; in
    // the third row the image chunk should still be in its place.
    ASSERT_EQ(In(testing::ReadBufferCdb(c.offset, 1280), 1280, &back).outcome, Outcome::kGood);
    if (c.recorded) {
      EXPECT_EQ(boot.data, profile);
      EXPECT_EQ(boot.offset, c.offset);
      EXPECT_EQ(boot.control, c.control);
      EXPECT_NE(back, profile);  // not in the buffer
    } else {
      EXPECT_EQ(back, profile);
    }
  }
}

// ---- Vendor download ----

TEST_F(DriveTest, DownloadBlockChecksTheAppendedByteSum) {
  std::vector<std::uint8_t> data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // The sum bytes sit at 4096 and 4097. Each run of 256 data bytes holds every value once and adds
  // up to 32640; sixteen runs give 7F800, so F800 is kept and sent as 00 F8.
  std::vector<std::uint8_t> good = testing::WithSum(data);
  std::vector<std::uint8_t> offByOne = good;
  offByOne[4096] ^= 1;
  std::vector<std::uint8_t> bigEndian = good;
  // The swap makes a wrong sum because the two bytes differ, 00 and F8; with equal bytes this row
  // would test nothing.
  std::swap(bigEndian[4096], bigEndian[4097]);
  std::vector<std::uint8_t> allOnes = testing::WithSum(std::vector<std::uint8_t>(4096, 0xFF));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    Outcome outcome;
    Sense sense;
  } cases[] = {
      {"right sum", good, Outcome::kGood, {}},
      {"sum off by one", offByOne, Outcome::kCheckCondition, kSenseInvalidFieldInParameters},
      {"sum high byte first", bigEndian, Outcome::kCheckCondition, kSenseInvalidFieldInParameters},
      {"all FF sums to F000", allOnes, Outcome::kGood, {}},
  };
  // Checks the test's own data first: the sum of this block has to wrap past 16 bits for the last
  // row to mean anything.
  ASSERT_EQ(allOnes[4096], 0x00);
  ASSERT_EQ(allOnes[4097], 0xF0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(ReadyDrive());
    ExpectReply(Out(testing::DownloadBlockCdb(0, 4096), c.sent), c.outcome, c.sense);
  }
}

// 131072 bytes make 32 blocks of 4096. The drive must notice a missing begin, except on a revision
// like 0B12, and a missing block, and it must do so at the end command, since each block on its
// own is accepted.
TEST_F(DriveTest, DownloadEndCommitsOnlyAWholeImageAfterBegin) {
  const std::vector<std::uint8_t> image = testing::ImageWithRevision(131072, "KM0V");
  struct Case {
    const char* name;
    const char* revision;
    bool begin;
    int skippedBlock;  // -1: none
    Outcome outcome;
    Sense sense;
  } cases[] = {
      {"begin, all blocks", "KM01", true, -1, Outcome::kGood, {}},
      {"no begin", "KM01", false, -1, Outcome::kCheckCondition, kSenseSequenceError},
      {"no begin needed on revision 0", "0B12", false, -1, Outcome::kGood, {}},
      {"a block missing", "KM01", true, 5, Outcome::kCheckCondition, kSenseSequenceError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveConfig config = ReadyDrive();
    config.revision = c.revision;
    Make(config);
    if (c.begin) {
      ASSERT_EQ(None(testing::DownloadBeginCdb()).outcome, Outcome::kGood);
    }
    for (int block = 0; block < 32; ++block) {
      // Leaves a gap: without block 5, the bytes from 20480 to 24575 are never sent, though the
      // end command still names the full total.
      if (block == c.skippedBlock) continue;
      std::vector<std::uint8_t> data(image.begin() + block * 4096,
                                     image.begin() + (block + 1) * 4096);
      ASSERT_EQ(Out(testing::DownloadBlockCdb(block * 4096, 4096), testing::WithSum(data)).outcome,
                Outcome::kGood);
    }
    ExpectReply(None(testing::DownloadEndCdb(131072)), c.outcome, c.sense);
    if (c.outcome == Outcome::kGood) {
      EXPECT_EQ(drive->CommittedFirmware(), image);
      EXPECT_EQ(drive->Revision(), "KM0V");
    } else {
      // A refused end must leave the drive as it was, with the configured revision and nothing
      // committed.
      EXPECT_FALSE(drive->HasCommittedFirmware());
      EXPECT_EQ(drive->Revision(), c.revision);
    }
  }
}

TEST_F(DriveTest, DownloadBlockOutsideTheFlashIsRefused) {
  DriveConfig config = ReadyDrive();
  // 128 KiB is 131072 bytes. The block starts 2048 bytes before that and would run 2048 bytes past
  // it. Its sum is right, so the refusal can only come from the address, and it has a sense of its
  // own.
  config.flashSize = 128 * 1024;
  Make(config);
  ExpectReply(Out(testing::DownloadBlockCdb(128 * 1024 - 2048, 4096),
                  testing::WithSum(std::vector<std::uint8_t>(4096, 1))),
              Outcome::kCheckCondition, kSenseLbaOutOfRange);
}

// ---- Flash identity and the unlock handshake ----

TEST_F(DriveTest, FlashIdentityIsInTheFirstFourBytesOrAllZero) {
  for (bool withId : {true, false}) {
    SCOPED_TRACE(withId);
    DriveConfig config = ReadyDrive();
    // Vendor commands stay enabled here, so the command still succeeds and sends 128 bytes; the
    // missing identity shows as zeros instead of a refusal.
    if (!withId) config.flashId.reset();
    Make(config);
    std::vector<std::uint8_t> reply;
    Reply r = In(testing::FlashIdCdb(), 128, &reply);
    ASSERT_EQ(r.outcome, Outcome::kGood);
    EXPECT_EQ(r.transferred, 128u);
    std::vector<std::uint8_t> expected(128, 0);
    // The comma joins the assignment and the resize into one statement under the if: four bytes
    // first, then zeros up to 128.
    if (withId) expected = {0xBF, 0xD6, 0x00, 0x01}, expected.resize(128, 0);
    EXPECT_EQ(reply, expected);
  }
}

TEST(UnlockAnswer, FollowsTheHandshakeArithmetic) {
  // Worked by hand with the masks 6B/D2 (challenge) and 3C/A5 (answer) and the codes
  // 0 subtract, 1 multiply, 2 add, 3 divide.
  struct Case {
    const char* name;
    // The five words are joined from left to right by four operations, with results kept to 16
    // bits: the first row's product 2A1392 goes on as 1392. A word or result of 0 counts as 1, so
    // the division has no zero divisor.
    std::array<std::uint16_t, 5> words;
    // Each challenge byte is XORed with its mask and split into two selectors. In the first row 4B
    // xor 6B is 20 and C1 xor D2 is 13, which gives the operations 2, 0, 1, 3.
    std::uint8_t c0, c1;
    // The result's high and low byte, XORed with the answer masks. The first row ends with 0006:
    // 00 xor 3C is 3C and 06 xor A5 is A3.
    std::uint8_t high, low;
  } cases[] = {
      // selectors 2 0 1 3: ((1357+2468)-0B0D)*00F1 = 2A1392 -> 1392; 1392/0302 = 6
      {"add subtract multiply divide",
       {0x1357, 0x2468, 0x0B0D, 0x00F1, 0x0302},
       0x4B,
       0xC1,
       0x3C,
       0xA3},
      // words 0 become 1; 5-5 = 0 becomes 1; selectors 1 0 3 2: 1*5, 5-5->1, 1/1, 1+7 = 8
      {"zeros become one", {0, 5, 5, 0, 7}, 0x7B, 0xE0, 0x3C, 0xAD},
      // 1-2 wraps to FFFF, +3 wraps to 2, +4, +5 = 0B
      {"differences and sums wrap", {1, 2, 3, 4, 5}, 0x69, 0xF0, 0x3C, 0xAE},
      // all add: 1000+0200+0030+0004+0001 = 1235
      {"high byte masked", {0x1000, 0x0200, 0x0030, 0x0004, 0x0001}, 0x49, 0xF0, 0x2E, 0x90},
      // selectors A and 6 use only their two low bits: add, as above
      {"only two selector bits count",
       {0x1000, 0x0200, 0x0030, 0x0004, 0x0001},
       0x49,
       0x74,
       0x2E,
       0x90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ExpectedUnlockAnswer(c.words, c.c0, c.c1);
    EXPECT_EQ(answer[0], c.high);
    EXPECT_EQ(answer[1], c.low);
  }
}

TEST_F(DriveTest, HandshakeRecordsWhetherTheResponseMatched) {
  DriveConfig config = ReadyDrive();
  // The words and the challenge are those of the first row of the UnlockAnswer test, so the right
  // answer is known to be 3C A3.
  config.unlock.words = {0x1357, 0x2468, 0x0B0D, 0x00F1, 0x0302};
  config.unlock.challenge = std::array<std::uint8_t, 2>{0x4B, 0xC1};
  Make(config);

  // Filler for the whole response; the test sets the answer itself at bytes 34 and 35.
  std::vector<std::uint8_t> response(128, 0x77);
  ExpectReply(Out(testing::UnlockResponseCdb(), response), Outcome::kCheckCondition,
              kSenseSequenceError);  // no challenge yet

  std::vector<std::uint8_t> table;
  ASSERT_EQ(In(testing::UnlockTableCdb(), 128, &table).outcome, Outcome::kGood);
  // The words travel high byte first: 0x1357 is sent as 13 57.
  EXPECT_EQ(
      std::vector<std::uint8_t>(table.begin(), table.begin() + 10),
      (std::vector<std::uint8_t>{0x13, 0x57, 0x24, 0x68, 0x0B, 0x0D, 0x00, 0xF1, 0x03, 0x02}));
  std::vector<std::uint8_t> challenge;
  ASSERT_EQ(In(testing::UnlockChallengeCdb(), 128, &challenge).outcome, Outcome::kGood);
  // The challenge comes at bytes 32 and 33 of its reply, while the answer goes to 34 and 35 of the
  // response.
  EXPECT_EQ(challenge[32], 0x4B);
  EXPECT_EQ(challenge[33], 0xC1);

  response[34] = 0x3C;
  response[35] = 0xA4;  // one bit wrong
  ExpectReply(Out(testing::UnlockResponseCdb(), response), Outcome::kCheckCondition,
              kSenseInvalidFieldInParameters);
  // A wrong response is still recorded as an attempt: `answered` is set, `right` is not.
  EXPECT_TRUE(drive->Unlock().answered);
  EXPECT_FALSE(drive->Unlock().right);

  // A second challenge is fetched before the second response. The configuration fixes its two
  // bytes, so the same answer is expected and correcting byte 35 is enough.
  ASSERT_EQ(In(testing::UnlockChallengeCdb(), 128).outcome, Outcome::kGood);
  response[35] = 0xA3;
  ExpectReply(Out(testing::UnlockResponseCdb(), response), Outcome::kGood);
  EXPECT_TRUE(drive->Unlock().right);
}

// ---- Faults ----

struct Step {
  Cdb cdb;
  Direction direction;
  std::uint32_t length;
  // Seconds stepped on the clock before the command is sent, for faults that end, or must not end,
  // with time.
  double advanceBefore;
  Outcome outcome;
  Sense sense;
};

// One fault on a fresh drive and the commands sent to it. The steps build on each other, because
// the drive counts commands towards the fault across them.
struct FaultCase {
  const char* name;
  Fault fault;
  std::vector<Step> steps;
};

const Step kTurGood{testing::TestUnitReadyCdb(), Direction::kNone, 0, 0, Outcome::kGood, {}};
const Step kInquiryGood{testing::InquiryCdb(96), Direction::kIn, 96, 0, Outcome::kGood, {}};
// The default sense suits transport errors, which come back without one.
Step TurFails(Outcome outcome, Sense sense = {}, double advance = 0) {
  return {testing::TestUnitReadyCdb(), Direction::kNone, 0, advance, outcome, sense};
}
Step TurGoodAfter(double advance) {
  return {testing::TestUnitReadyCdb(), Direction::kNone, 0, advance, Outcome::kGood, {}};
}

const Sense kMediumError{3, 0x0C, 0x00};

TEST_F(DriveTest, FaultsHitTheChosenCommands) {
  // `nth` counts just the commands the fault applies to: in the first row the INQUIRY does not
  // count, so the third step is the 2nd TEST UNIT READY. A fault without an opcode applies to any
  // command, and a `count` of 0 does not run out. Not-ready and unit-attention faults let INQUIRY
  // through without using up their count. The 100 s fault holds after 90 s and is over after 110.
  // Once vanished, the drive fails everything, INQUIRY included.
  const FaultCase cases[] = {
      {"sense on the 2nd TUR",
       {.kind = FaultKind::kSense, .opcode = 0x00, .nth = 2, .sense = kMediumError},
       {kTurGood, kInquiryGood, TurFails(Outcome::kCheckCondition, kMediumError), kTurGood}},
      {"sense on every TUR from the 2nd",
       {.kind = FaultKind::kSense, .opcode = 0x00, .nth = 2, .count = 0, .sense = kMediumError},
       {kTurGood, TurFails(Outcome::kCheckCondition, kMediumError),
        TurFails(Outcome::kCheckCondition, kMediumError), kInquiryGood}},
      {"sense on download end only",
       {.kind = FaultKind::kSense, .opcode = 0xF2, .byte1 = 0x04, .sense = kMediumError},
       {{testing::DownloadBeginCdb(), Direction::kNone, 0, 0, Outcome::kGood, {}},
        {testing::DownloadEndCdb(4096), Direction::kNone, 0, 0, Outcome::kCheckCondition,
         kMediumError}}},
      {"transport failure of any command",
       {.kind = FaultKind::kTransport, .nth = 2},
       {kTurGood,
        {testing::InquiryCdb(96), Direction::kIn, 96, 0, Outcome::kTransportError, {}},
        kTurGood}},
      {"no answer",
       {.kind = FaultKind::kTimeout, .opcode = 0x12},
       {{testing::InquiryCdb(96), Direction::kIn, 96, 0, Outcome::kNoAnswer, {}}, kInquiryGood}},
      {"not ready for 100 s",
       {.kind = FaultKind::kNotReady, .seconds = 100},
       {TurFails(Outcome::kCheckCondition, kSenseBecomingReady), kInquiryGood,
        TurFails(Outcome::kCheckCondition, kSenseBecomingReady, 90), TurGoodAfter(20)}},
      {"not ready for ever, own sense",
       {.kind = FaultKind::kNotReady, .sense = {2, 0x04, 0x08}},
       {TurFails(Outcome::kCheckCondition, {2, 0x04, 0x08}),
        TurFails(Outcome::kCheckCondition, {2, 0x04, 0x08}, 1e6)}},
      {"unit attention for 3 commands",
       {.kind = FaultKind::kUnitAttention, .count = 3},
       {TurFails(Outcome::kCheckCondition, kSensePowerOnReset), kInquiryGood,
        TurFails(Outcome::kCheckCondition, kSensePowerOnReset),
        TurFails(Outcome::kCheckCondition, kSensePowerOnReset), kTurGood}},
      {"unit attention for ever",
       {.kind = FaultKind::kUnitAttention, .count = 0},
       {TurFails(Outcome::kCheckCondition, kSensePowerOnReset),
        TurFails(Outcome::kCheckCondition, kSensePowerOnReset),
        TurFails(Outcome::kCheckCondition, kSensePowerOnReset, 1e6)}},
      {"vanish at the 2nd command",
       {.kind = FaultKind::kVanish, .nth = 2},
       {kTurGood,
        TurFails(Outcome::kTransportError),
        {testing::InquiryCdb(96), Direction::kIn, 96, 0, Outcome::kTransportError, {}},
        TurFails(Outcome::kTransportError, {}, 1e6)}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriveConfig config = ReadyDrive();
    // Here the fault is part of the configuration; the next test adds its faults to a drive that
    // is already running.
    config.faults = {c.fault};
    Make(config);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      if (s.advanceBefore > 0) Advance(s.advanceBefore);
      std::vector<std::uint8_t> buffer(s.length);
      ExpectReply(drive->Execute(s.cdb.data(), s.cdb.size(), s.direction, buffer.data(), s.length),
                  s.outcome, s.sense);
    }
  }
}

TEST_F(DriveTest, TimeoutDelayAndCorruptionFaults) {
  Make(ReadyDrive());
  drive->InjectFault({.kind = FaultKind::kTimeout, .opcode = 0x00, .seconds = 30});
  Reply hung = None(testing::TestUnitReadyCdb());
  EXPECT_EQ(hung.outcome, Outcome::kNoAnswer);
  // The reply carries the fault's 30 s as the time after which to give up, since no answer will
  // come.
  EXPECT_EQ(hung.giveUpNanos, 30 * kSecond);

  drive->InjectFault({.kind = FaultKind::kDelay, .opcode = 0x12, .seconds = 2.5});
  Reply slow = In(testing::InquiryCdb(96), 96);
  EXPECT_EQ(slow.outcome, Outcome::kGood);
  EXPECT_EQ(slow.durationNanos, 2'500'000'000LL);
  // The delay hits one command by default, so the next INQUIRY takes no time again.
  EXPECT_EQ(In(testing::InquiryCdb(96), 96).durationNanos, 0);

  std::vector<std::uint8_t> chunk(2048, 0x42);
  ASSERT_EQ(Out(testing::WriteBufferCdb(0, 2048, 0), chunk).outcome, Outcome::kGood);
  // Aims at the last byte of a 2048-byte reply, in the second read. 0x42 xor 0x01 gives 0x43.
  drive->InjectFault(
      {.kind = FaultKind::kCorruptReadBuffer, .nth = 2, .byteOffset = 2047, .xorMask = 0x01});
  std::vector<std::uint8_t> back;
  ASSERT_EQ(In(testing::ReadBufferCdb(0, 2048), 2048, &back).outcome, Outcome::kGood);
  EXPECT_EQ(back, chunk);
  ASSERT_EQ(In(testing::ReadBufferCdb(0, 2048), 2048, &back).outcome, Outcome::kGood);
  EXPECT_EQ(back[2047], 0x43);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end() - 1),
            std::vector<std::uint8_t>(chunk.begin(), chunk.end() - 1));
  // The third read is whole again, which shows that the fault changed the reply and not the buffer
  // behind it.
  ASSERT_EQ(In(testing::ReadBufferCdb(0, 2048), 2048, &back).outcome, Outcome::kGood);
  EXPECT_EQ(back, chunk);  // only the hit reply
}

// ---- Data phase and the command record ----

TEST_F(DriveTest, DataPhaseThatDoesNotFitTheCommandIsATransportError) {
  Make(ReadyDrive());
  // As large as any length in the rows, so the mismatch lies in the numbers passed to Execute and
  // not in the memory behind them.
  std::vector<std::uint8_t> buffer(4096);
  // In each row the data phase disagrees with the CDB: the wrong direction, 40 bytes of room for
  // an allocation of 96, 1024 bytes sent where 2048 are announced, and none where 4098 are. The
  // result must be a transport error, not a refusal by the drive with sense.
  struct Case {
    const char* name;
    Cdb cdb;
    Direction direction;
    std::uint32_t length;
  } cases[] = {
      {"INQUIRY with data out", testing::InquiryCdb(96), Direction::kOut, 96},
      {"INQUIRY into a short buffer", testing::InquiryCdb(96), Direction::kIn, 40},
      {"WRITE BUFFER short of its parameter length", testing::WriteBufferCdb(0, 2048, 0),
       Direction::kOut, 1024},
      {"download block without data", testing::DownloadBlockCdb(0, 4096), Direction::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        drive->Execute(c.cdb.data(), c.cdb.size(), c.direction, buffer.data(), c.length).outcome,
        Outcome::kTransportError);
  }
}

TEST_F(DriveTest, RecordsEveryCommandInOrder) {
  Make(ReadyDrive());
  None(testing::TestUnitReadyCdb());
  In(testing::InquiryCdb(96), 96);
  Out(testing::WriteBufferCdb(0x800, 2048, 0), std::vector<std::uint8_t>(2048));
  // An opcode the drive does not know. Refused commands must be recorded and counted like the
  // others.
  None(Cdb{0xA8});
  const std::vector<CommandRecord> commands = drive->Commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].opcode, 0x00);
  EXPECT_EQ(commands[1].opcode, 0x12);
  EXPECT_EQ(commands[1].direction, Direction::kIn);
  EXPECT_EQ(commands[1].dataLength, 96u);
  EXPECT_EQ(commands[2].cdbLength, 12);
  const Cdb expected = testing::WriteBufferCdb(0x800, 2048, 0);
  // Compares the first twelve bytes, the length that cdbLength gives.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), commands[2].cdb.begin()));
  EXPECT_EQ(commands[2].direction, Direction::kOut);
  EXPECT_EQ(commands[2].dataLength, 2048u);
  EXPECT_EQ(commands[3].outcome, Outcome::kCheckCondition);
  EXPECT_EQ(commands[3].sense, kSenseInvalidOpcode);
  EXPECT_EQ(drive->CommandCounts().at(0xA8), 1u);
}

// ---- Recorded answers (a replayed command trace) ----

RecordedAnswer Recorded(const Cdb& cdb, Direction direction, std::uint32_t length,
                        Outcome outcome) {
  // Sets what identifies the command and its outcome. The callers add what the particular answer
  // needs: sense, times, an error code, data or a digest.
  RecordedAnswer a;
  a.cdb.assign(cdb.begin(), cdb.end());
  a.direction = direction;
  a.length = length;
  a.outcome = outcome;
  return a;
}

std::array<std::uint8_t, 32> DigestOf(const std::vector<std::uint8_t>& bytes) {
  digest::Sha256 hash;
  hash.Update(bytes);
  return hash.Finish();
}

TEST_F(DriveTest, RecordedAnswersComeInOrderAndNothingIsInvented) {
  DriveConfig config = ReadyDrive();
  // The traced drive had no disc and refused its vendor commands; the model has a disc and
  // knows them, so every answer below shows where it came from.
  RecordedAnswer noDisc =
      Recorded(testing::TestUnitReadyCdb(), Direction::kNone, 0, Outcome::kCheckCondition);
  noDisc.sense = {2, 0x3A, 0};
  noDisc.seconds = 0.5;
  RecordedAnswer inquiry = Recorded(testing::InquiryCdb(96), Direction::kIn, 96, Outcome::kGood);
  // Of the 96 bytes asked for, the trace has four. The replay has to send these and leave the rest
  // as zeros.
  inquiry.transferred = 4;
  inquiry.data = std::vector<std::uint8_t>{0x05, 0x80, 0x00, 0x32};
  RecordedAnswer refused = Recorded(Cdb{0xDF, 0x11}, Direction::kIn, 128, Outcome::kCheckCondition);
  refused.sense = {5, 0x20, 0};
  RecordedAnswer gone =
      Recorded(testing::TestUnitReadyCdb(), Direction::kNone, 0, Outcome::kTransportError);
  gone.error = 170;
  RecordedAnswer silent =
      Recorded(testing::TestUnitReadyCdb(), Direction::kNone, 0, Outcome::kNoAnswer);
  silent.giveUpSeconds = 4;
  // Six answers in the order of the trace. The test uses five; the last one stays open, so the
  // report's position can be told from its end.
  config.recordedAnswers = {noDisc, inquiry, refused, gone, silent, noDisc};
  // From here on the trace answers, not the model: even a drive with a disc in it returns what was
  // recorded.
  config.replayed = true;
  Make(config);

  // Called directly because In and None do not pass the last argument, the request's time-out in
  // seconds. The temporary Cdb lives until the end of the whole expression, so its pointer holds
  // during the call.
  Reply r =
      drive->Execute(testing::TestUnitReadyCdb().data(), 12, Direction::kNone, nullptr, 0, 30);
  ExpectReply(r, Outcome::kCheckCondition, {2, 0x3A, 0});
  EXPECT_EQ(r.durationNanos, kSecond / 2) << "the command takes the time it took";
  // An operation the traced drive was never asked: the model, which has a disc and would
  // eject it, does not answer; the trace waits.
  ExpectReply(None(Cdb{0x1B, 0, 0, 0, 0x02}), Outcome::kCheckCondition,
              kSenseInternalTargetFailure);
  EXPECT_FALSE(drive->TrayOpen());
  std::vector<std::uint8_t> data;
  // The eject in between did not move the trace on, so the INQUIRY still gets its recorded answer.
  r = In(testing::InquiryCdb(96), 96, &data);
  ExpectReply(r, Outcome::kGood);
  EXPECT_EQ(r.transferred, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 4),
            (std::vector<std::uint8_t>{0x05, 0x80, 0x00, 0x32}));
  // Neither the model's 'V' from the vendor name nor the 0xEE that In fills the buffer with may
  // remain here.
  EXPECT_EQ(data[8], 0) << "the model's bytes after the recorded ones read as not sent";
  ExpectReply(In(Cdb{0xDF, 0x11}, 128), Outcome::kCheckCondition, {5, 0x20, 0});
  // Outside the order again: the same operation's last answer, the refusal, though the model
  // knows the command.
  ExpectReply(In(Cdb{0xDF, 0x11}, 128), Outcome::kCheckCondition, {5, 0x20, 0});
  r = None(testing::TestUnitReadyCdb());
  ExpectReply(r, Outcome::kTransportError);
  EXPECT_EQ(r.error, 170u);
  r = None(testing::TestUnitReadyCdb());
  EXPECT_EQ(r.outcome, Outcome::kNoAnswer);
  EXPECT_EQ(r.giveUpNanos, 4 * kSecond);
  // A recorded time longer than the request's time-out stays within it.
  config.recordedAnswers = {noDisc};
  config.recordedAnswers[0].seconds = 90;
  config.replayed = true;
  // A separate drive on the same clock, so that this check leaves the first drive's position and
  // report alone. Of the recorded 90 s, the reply may show just the 30 s allowed.
  Drive slow(config, clock);
  EXPECT_EQ(slow.Execute(testing::TestUnitReadyCdb().data(), 12, Direction::kNone, nullptr, 0, 30)
                .durationNanos,
            30 * kSecond);

  // Five answers were used, so `next` is 5, the zero-based index of the sixth. The numbers within
  // outsideOrder count from one, which leaves 0 free for "no answer": the eject came when answer 2
  // was due, and the repeated 0xDF command was given answer 3 while 4 was due.
  const ReplayReport report = drive->Replay();
  EXPECT_EQ(report.recorded, 6u);
  EXPECT_EQ(report.answered, 5u);
  EXPECT_EQ(report.next, 5u);
  ASSERT_EQ(report.outsideOrder.size(), 2u);
  EXPECT_EQ(report.outsideOrder[0].command.opcode, 0x1B);
  EXPECT_EQ(report.outsideOrder[0].command.sense, kSenseInternalTargetFailure);
  EXPECT_EQ(report.outsideOrder[0].expected, 2u) << "the INQUIRY was next";
  EXPECT_EQ(report.outsideOrder[0].answer, 0u) << "the trace has no answer";
  EXPECT_EQ(report.outsideOrder[1].command.opcode, 0xDF);
  EXPECT_EQ(report.outsideOrder[1].expected, 4u);
  EXPECT_EQ(report.outsideOrder[1].answer, 3u);
  const std::vector<CommandRecord> commands = drive->Commands();
  // Five commands in order and two outside it. Index 1 is the eject, which got no recorded answer.
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_TRUE(commands[0].recorded);
  EXPECT_FALSE(commands[1].recorded);
  EXPECT_EQ(commands[5].outcome, Outcome::kTransportError);
}

// A replayed drive whose user's drive accepted WRITE BUFFER and refused its read-back: a write
// outside the order gets the accepted write's answer, a read-back outside it the refusal, and
// data known only by a digest never comes back as the user's from elsewhere in the trace. A
// drive named by the trace without any command answers nothing well.
TEST_F(DriveTest, AReplayOutsideTheOrderNeverTurnsARefusalIntoSuccess) {
  std::vector<std::uint8_t> chunk(2048, 0x4D);
  DriveConfig config = ReadyDrive();
  RecordedAnswer write =
      Recorded(testing::WriteBufferCdb(0, 2048, 0), Direction::kOut, 2048, Outcome::kGood);
  write.transferred = 2048;
  write.sentSha256 = DigestOf(chunk);
  RecordedAnswer refusedRead =
      Recorded(testing::ReadBufferCdb(0, 2048), Direction::kIn, 2048, Outcome::kCheckCondition);
  refusedRead.sense = {5, 0x24, 0};
  RecordedAnswer goodRead =
      Recorded(testing::ReadBufferCdb(0, 2048), Direction::kIn, 2048, Outcome::kGood);
  goodRead.transferred = 2048;
  goodRead.sha256 = DigestOf(chunk);
  // In order, the trace knows one accepted write and one refused read, both at offset 0. The
  // commands at 0x800 below are the ones outside the order.
  config.recordedAnswers = {write, refusedRead};
  config.replayed = true;
  Make(config);

  ExpectReply(Out(testing::WriteBufferCdb(0, 2048, 0), chunk), Outcome::kGood);
  ExpectReply(Out(testing::WriteBufferCdb(0x800, 2048, 0), chunk), Outcome::kGood);
  ExpectReply(In(testing::ReadBufferCdb(0x800, 2048), 2048), Outcome::kCheckCondition,
              {5, 0x24, 0});
  // This is the read that is due, so it takes the second recorded answer; the read at 0x800 before
  // it had borrowed the refusal without using it up.
  ExpectReply(In(testing::ReadBufferCdb(0, 2048), 2048), Outcome::kCheckCondition, {5, 0x24, 0});
  // The control byte 0x80 makes this an activation. The accepted plain write must not stand in for
  // it, so the replay has no answer and nothing is committed.
  ExpectReply(Out(testing::WriteBufferCdb(0, 2048, 0x80), chunk), Outcome::kCheckCondition,
              kSenseInternalTargetFailure);
  EXPECT_FALSE(drive->HasCommittedFirmware());

  // Now the recorded read succeeded, with its content known by digest for offset 0. The flag
  // `replayed` is still set in this configuration.
  config.recordedAnswers = {write, goodRead};
  Drive other(config, clock);
  std::vector<std::uint8_t> sent = chunk;
  ASSERT_EQ(other
                .Execute(testing::WriteBufferCdb(0x800, 2048, 0).data(), 12, Direction::kOut,
                         sent.data(), 2048)
                .outcome,
            Outcome::kGood);
  std::vector<std::uint8_t> data(2048);
  const Reply read = other.Execute(testing::ReadBufferCdb(0x800, 2048).data(), 12, Direction::kIn,
                                   data.data(), 2048);
  EXPECT_EQ(read.outcome, Outcome::kGood);
  // The same bytes were sent to 0x800, yet the recorded digest says nothing about that address.
  // The read takes over the good status but must not return data that would pass a comparison.
  EXPECT_NE(data, chunk) << "the digest is of another address's bytes";

  DriveConfig silent = ReadyDrive();
  // A replay with an empty list of answers. The model would report ready, but it is not asked.
  silent.replayed = true;
  Drive unasked(silent, clock);
  EXPECT_EQ(
      unasked.Execute(testing::TestUnitReadyCdb().data(), 12, Direction::kNone, nullptr, 0).sense,
      kSenseInternalTargetFailure);
}

// Data known only by its SHA-256 comes from the model, which carried out the recorded writes;
// when the model's bytes differ from the traced ones, they go out changed, so that a comparison
// with what was written fails as it did on the traced drive.
TEST_F(DriveTest, RecordedDataKnownByItsDigestComesFromTheModel) {
  std::vector<std::uint8_t> chunk(2048);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> corrupted = chunk;
  // One flipped bit is enough for another digest, and it is all that sets the two recorded reads
  // apart.
  corrupted[100] ^= 0x01;
  DriveConfig config = ReadyDrive();
  RecordedAnswer write =
      Recorded(testing::WriteBufferCdb(0, 2048, 0), Direction::kOut, 2048, Outcome::kGood);
  write.transferred = 2048;
  write.sentSha256 = DigestOf(chunk);
  RecordedAnswer read =
      Recorded(testing::ReadBufferCdb(0, 2048), Direction::kIn, 2048, Outcome::kGood);
  read.transferred = 2048;
  read.sha256 = DigestOf(chunk);
  RecordedAnswer readCorrupted = read;
  readCorrupted.sha256 = DigestOf(corrupted);
  // The first write comes back as the fourth answer, to be used for a write whose data differs
  // from the recorded digest.
  config.recordedAnswers = {write, read, readCorrupted, write};
  config.replayed = true;
  Make(config);

  ExpectReply(Out(testing::WriteBufferCdb(0, 2048, 0), chunk), Outcome::kGood);
  std::vector<std::uint8_t> data;
  ExpectReply(In(testing::ReadBufferCdb(0, 2048), 2048, &data), Outcome::kGood);
  // The model carried out the write, and its bytes match the recorded digest, so they go out
  // unchanged.
  EXPECT_EQ(data, chunk) << "the model holds what was written";
  ExpectReply(In(testing::ReadBufferCdb(0, 2048), 2048, &data), Outcome::kGood);
  EXPECT_NE(data, chunk) << "the traced drive returned other bytes";
  // The change is made in byte 0, although the traced data differed in byte 100: a digest tells
  // that bytes differ but not where. The rest comes from the model as it is.
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 1, data.end()),
            std::vector<std::uint8_t>(chunk.begin() + 1, chunk.end()));
  // Other data sent than the traced: answered as recorded, and reported.
  ExpectReply(Out(testing::WriteBufferCdb(0, 2048, 0), std::vector<std::uint8_t>(2048, 0x5A)),
              Outcome::kGood);

  const ReplayReport report = drive->Replay();
  EXPECT_EQ(report.answered, 4u);
  // All four commands matched the trace in turn; differing data does not put a command outside the
  // order.
  EXPECT_TRUE(report.outsideOrder.empty());
  // Answers are numbered from one: the third could not be reproduced, the fourth was sent other
  // data. With braces the vector holds the single element 3, not three zeros.
  EXPECT_EQ(report.dataNotReproduced, std::vector<std::size_t>{3});
  EXPECT_EQ(report.sentDiffers, std::vector<std::size_t>{4});
}

}  // namespace
}  // namespace sim
