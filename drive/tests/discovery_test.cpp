// Drive discovery: both scans, ordering, identification, selection and the accessors.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive/atapi_device.h"
#include "drive/tests/drive_double.h"

namespace {

using drivetest::FakeDevices;
using drivetest::Reply;
using drivetest::Rig;
using drivetest::Transport;

// Stops at the first NUL or after `size` bytes. Tests pass one byte more than the text is wide,
// such as 9 for an 8-character vendor, so a missing terminator would show up as an extra
// character.
std::string Text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// The table as (host adapter, target, lun, vendor) lines, for comparing orders.
std::vector<std::string> Table(AtapiDevice& d) {
  // Goes through the public accessors rather than `d.drives`, so a row appears only if both
  // `DriveCount` and `Drive` agree on it. A null record ends the list early and the comparison
  // then fails with a short table instead of a crash.
  std::vector<std::string> rows;
  for (unsigned i = 0; i < static_cast<unsigned>(d.DriveCount()); ++i) {
    const DriveRecord* r = d.Drive(i);
    if (r == nullptr) break;
    rows.push_back(std::to_string(r->hostAdapter) + "-" + std::to_string(r->pathId) + "-" +
                   std::to_string(r->target) + "-" + std::to_string(r->lun) + " " +
                   Text(r->vendor, sizeof r->vendor));
  }
  return rows;
}

// The table is filled while `AtapiDevice` is constructed, so a test must finish setting up its rig
// before it declares the device. Changes made to a drive after that are seen only by later
// commands.
class Discovery : public ::testing::TestWithParam<Transport> {
 protected:
  // The same parameter picks the platform the rig reports, and with it the transport: the tests
  // expect `useAspi` to be the opposite of this value.
  bool Nt() const { return GetParam() == Transport::kPassThrough; }
};

TEST_P(Discovery, AMachineWithoutOpticalDrivesHasAnEmptyTable) {
  Rig rig(Nt());
  // Replaces the rig's own root list. A: is typed as removable, and C: and Z: get no type entry,
  // so none is reported as a CD-ROM; on ASPI no device is registered at any address.
  rig.machine.drives.roots = {"A:\\", "C:\\", "Z:\\"};
  rig.machine.drives.types["A:\\"] = platform::kDriveRemovable;
  AtapiDevice d;
  EXPECT_EQ(d.DriveCount(), 0);
  EXPECT_EQ(d.Drive(0), nullptr);
  EXPECT_FALSE(d.IsDrivePresent(0));
  EXPECT_EQ(d.CurrentDriveIndex(), kNoDriveSelected);
  EXPECT_EQ(d.lastError, 0u);
  DriveRecord zero{};
  // Compares whole records, so an empty slot has to be zero in its address, text and flash fields
  // too, not just have `present` cleared.
  for (const DriveRecord& r : d.drives) EXPECT_EQ(0, std::memcmp(&r, &zero, sizeof r));
  // Nothing was sent: the state is the one the object starts with.
  CommandStatus clear{};
  EXPECT_EQ(0, std::memcmp(&d.status, &clear, sizeof clear));
  EXPECT_EQ(d.flashResult, 0);
  // 108000 seconds is 30 hours, and each buffer size below is 64 KiB. These are the values in
  // force before any command has run.
  EXPECT_EQ(d.timeoutSeconds, 108000u);
  EXPECT_EQ(d.inBufferSize, 65536u);
  EXPECT_EQ(d.outBufferSize, 65536u);
  EXPECT_EQ(d.useAspi, !Nt());
  EXPECT_EQ(d.deviceHandle, platform::kInvalidHandle);
  EXPECT_EQ(d.hostAdapter, -1);
  // The OR is zero only if the first byte of each of the four strings is zero, that is, if they
  // are all empty.
  EXPECT_EQ(d.vendor[0] | d.product[0] | d.revision[0] | d.vendorSpecific[0], 0);
}

TEST_P(Discovery, FindsAndIdentifiesEachDriveAndLeavesNothingOpen) {
  Rig rig(Nt());
  drivetest::FakeDrive& drive = rig.AddDrive('E', 1, 0, 0);
  // Differs from the double's default flash identity, so the bytes checked below must have come
  // from this drive's reply.
  drive.flashId = {0xDA, 0xC8, 0x00, 0x00};
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 1);
  const DriveRecord* r = d.Drive(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->present, 1);
  EXPECT_EQ(r->viaAspi, Nt() ? 0 : 1);
  EXPECT_EQ(Text(r->vendor, 9), "VELMORA ");
  EXPECT_EQ(Text(r->product, 17), "DVDRW ZQX-7410BX");
  EXPECT_EQ(Text(r->revision, 5), "KM01");
  EXPECT_EQ(Text(r->vendorSpecific, 17), "0123456789ABCDEF");
  // Built with an explicit length, so a NUL inside the 24 bytes would not cut it short. Vendor (8)
  // and product (16) are joined without a separator; the space between them is the vendor's own
  // padding.
  EXPECT_EQ(std::string(r->vendorProduct, 24), "VELMORA DVDRW ZQX-7410BX");
  for (int i = 24; i < 32; ++i) EXPECT_EQ(r->vendorProduct[i], 0);
  EXPECT_EQ(r->flashId[0], 0xDA);
  EXPECT_EQ(r->flashId[1], 0xC8);
  EXPECT_EQ(r->hostAdapter, 1);
  if (Nt()) {
    EXPECT_EQ(Text(r->root, 4), "E:\\");
    // The double writes its `descriptorFirstByte` (0x28, which is 40) over byte 0. Byte 8 is the
    // device type, after two 4-byte fields.
    EXPECT_EQ(r->storageDescriptor[0], 0x28) << "the descriptor's first 40 bytes are kept";
    EXPECT_EQ(r->storageDescriptor[8], 0x05);
  } else {
    EXPECT_EQ(Text(r->root, 4), "");
    EXPECT_EQ(r->storageDescriptor[0], 0);
  }
  // Identifying a drive needs it opened for a while, so the scan has to undo that: no selection,
  // no address and no handle may remain once the constructor returns.
  EXPECT_EQ(d.CurrentDriveIndex(), kNoDriveSelected);
  EXPECT_EQ(d.deviceHandle, platform::kInvalidHandle);
  EXPECT_EQ(d.hostAdapter, -1);
  EXPECT_EQ(rig.devices.openHandles, 0);
}

TEST_P(Discovery, PendingUnitAttentionsAreClearedBeforeTheInquiry) {
  Rig rig(Nt());
  drivetest::FakeDrive& drive = rig.AddDrive('E', 1, 0, 0);
  // Queued replies go to whatever command comes next, whatever its opcode. The first three TEST
  // UNIT READY commands use them up, the fourth succeeds, and only then may INQUIRY (12h) and the
  // flash identity command (DFh) follow. An INQUIRY sent too early would receive a unit attention
  // instead of data.
  for (int i = 0; i < 3; ++i) drive.script.push_back(drivetest::Sense(6, 0x29));
  AtapiDevice d;
  ASSERT_NE(d.Drive(0), nullptr);
  EXPECT_EQ(Text(d.Drive(0)->vendor, 9), "VELMORA ");
  std::vector<std::uint8_t> opcodes;
  for (const auto& r : drive.Log()) opcodes.push_back(r.cdb[0]);
  EXPECT_EQ(opcodes, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x12, 0xDF}));
}

TEST_P(Discovery, AnUnidentifiableDriveStaysPresentWithAnEmptyIdentity) {
  struct IdentityCase {
    const char* name;
    std::string vendor, product;
    int failures;  // INQUIRY check conditions before the drive answers
    bool identified;
    std::size_t inquiries;
  };
  // An INQUIRY is tried at most ten times. Three busy replies cost 3 + 1 = 4 commands; ten busy
  // replies use up the limit. A reply with vendor and product both zero counts as a failure and is
  // retried as well, while a product alone is enough on the first try.
  const std::vector<IdentityCase> cases = {
      {"vendor and product all zero", std::string(8, '\0'), std::string(16, '\0'), 0, false, 10},
      {"only a product", std::string(8, '\0'), "DVDRW ZQX-7410BX", 0, true, 1},
      {"busy three times", "VELMORA ", "DVDRW ZQX-7410BX", 3, true, 4},
      {"busy ten times", "VELMORA ", "DVDRW ZQX-7410BX", 10, false, 10},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Nt());
    drivetest::FakeDrive& drive = rig.AddDrive('E', 1, 0, 0);
    drive.vendor = c.vendor;
    drive.product = c.product;
    drive.flashId = {0, 0, 0, 0};
    int failures = c.failures;
    // Returning false hands the command on to the drive's default answers, so commands other than
    // INQUIRY succeed throughout. The counter is captured by reference and runs down across calls.
    drive.hook = [&failures](const drivetest::Received& r, Reply* reply) {
      if (r.cdb[0] != 0x12 || failures == 0) return false;
      --failures;
      *reply = drivetest::Sense(2, 0x04, 0x01);
      return true;
    };
    AtapiDevice d;
    ASSERT_EQ(d.DriveCount(), 1);
    const DriveRecord* r = d.Drive(0);
    EXPECT_EQ(r->present, 1);
    // The drive has revision "KM01" in every case, even when vendor and product are zero. An empty
    // revision in the record therefore shows that the reply was rejected as a whole.
    EXPECT_EQ(Text(r->revision, 5).empty(), !c.identified);
    EXPECT_EQ(r->flashId[0] | r->flashId[1] | r->flashId[2] | r->flashId[3], 0);
    std::size_t inquiries = 0;
    for (const auto& rec : drive.Log()) inquiries += rec.cdb[0] == 0x12;
    EXPECT_EQ(inquiries, c.inquiries);
  }
}

TEST_P(Discovery, AShortInquiryReplyNeverShowsStaleBytesAsIdentity) {
  Rig rig(Nt());
  drivetest::FakeDrive& drive = rig.AddDrive('E', 1, 0, 0);
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  // Without this full reply first, leftover bytes in the transfer buffer could not be told from an
  // empty identity.
  ASSERT_TRUE(d.Identify());  // the buffer now holds a full identity

  // The drive now sends only the 8-byte header (and says so on pass-through).
  const std::vector<std::uint8_t> identity = drive.InquiryData();
  Reply header;
  header.data.assign(identity.begin(), identity.begin() + 8);
  // Pass-through reports this length back to the caller. The ASPI double just copies 8 bytes and
  // completes normally, so there the old identity must already be gone from the buffer for the
  // vendor to come out empty.
  header.transferred = 8;
  drive.script.push_back(header);
  // Just one short reply is queued, so this also pins that `Identify` sends a single INQUIRY: a
  // second one would get the full identity and succeed.
  EXPECT_FALSE(d.Identify());
  EXPECT_EQ(Text(d.vendor, 9), "");
  EXPECT_EQ(Text(d.revision, 5), "");

  // Vendor only: the product and revision the drive did not send stay empty.
  Reply vendorOnly;
  // 16 bytes cover the header (0 to 7) and the vendor (8 to 15). The product would start at byte
  // 16 and the revision at byte 32.
  vendorOnly.data.assign(identity.begin(), identity.begin() + 16);
  vendorOnly.transferred = 16;
  drive.script.push_back(vendorOnly);
  EXPECT_TRUE(d.Identify());
  EXPECT_EQ(Text(d.vendor, 9), "VELMORA ");
  EXPECT_EQ(Text(d.product, 17), "");
  EXPECT_EQ(Text(d.revision, 5), "");
}

TEST_P(Discovery, MoreThanSixteenDrivesKeepsTheFirstSixteenOfTheScan) {
  Rig rig(Nt());
  // Drives 0 to 8 sit on adapter 0 and drives 9 to 17 on adapter 1, so letter order and address
  // order agree. Drive 15 is adapter 1, target 6, the last one kept; V116 and V117 are dropped on
  // both transports.
  for (int i = 0; i < 18; ++i) {
    // Letters D.. ; adapters 0 and 1, each target once (ASPI scans adapter 0 first).
    drivetest::FakeDrive& drive = rig.AddDrive(static_cast<char>('D' + i), i / 9, i % 9, 0);
    drive.vendor = std::string("V").append(std::to_string(100 + i)).append("    ");
  }
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 16);
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    expected.push_back(std::to_string(i / 9) + "-0-" + std::to_string(i % 9) + "-0 V" +
                       std::to_string(100 + i) + "    ");
  }
  EXPECT_EQ(Table(d), expected);
  EXPECT_EQ(d.Drive(16), nullptr);
  EXPECT_FALSE(d.IsDrivePresent(16));
}

INSTANTIATE_TEST_SUITE_P(BothTransports, Discovery,
                         ::testing::Values(Transport::kPassThrough, Transport::kAspi),
                         [](const auto& info) { return drivetest::TransportName(info.param); });

// ---- Pass-through scan ----

TEST(PassThroughScan, RefusedAddressesBecomeAdaptersTwoAndThreeAfterTheRealOnes) {
  Rig rig(true);
  rig.AddDrive('D', 1, 0, 0).vendor = "D-DRIVE ";
  rig.AddDrive('E', 0, 0, 0).vendor = "E-DRIVE ";
  rig.AddDrive('F', 0, 0, 0).vendor = "F-DRIVE ";
  rig.AddDrive('G', 0, 1, 0).vendor = "G-DRIVE ";
  rig.File('E').addressMode = FakeDevices::AddressMode::kRefused;
  rig.File('F').addressMode = FakeDevices::AddressMode::kRefused;
  AtapiDevice d;
  EXPECT_EQ(Table(d), (std::vector<std::string>{"0-0-1-0 G-DRIVE ", "1-0-0-0 D-DRIVE ",
                                                "2-0-0-0 E-DRIVE ", "3-0-0-0 F-DRIVE "}));
  EXPECT_EQ(Text(d.Drive(2)->root, 4), "E:\\");
  EXPECT_EQ(Text(d.Drive(3)->root, 4), "F:\\");
}

TEST(PassThroughScan, OrdersByAddressAndKeepsScanOrderForEqualKeys) {
  Rig rig(true);
  auto add = [&rig](char letter, int port, int path, int targetId, int lunValue) {
    rig.AddDrive(letter, port, targetId, lunValue).vendor = std::string(1, letter) + "-DRIVE ";
    // `AddDrive` stores path 0, so the path is patched in afterwards. Only the pass-through entry
    // changes; the ASPI address has no path.
    rig.File(letter).address.PathId = static_cast<std::uint8_t>(path);
  };
  add('D', 1, 0, 0, 1);
  add('E', 0, 1, 0, 0);
  add('F', 0, 0, 2, 0);
  add('G', 0, 0, 2, 0);  // same key as F
  add('H', 0, 0, 0, 3);
  AtapiDevice d;
  // The order is adapter, then path, then target, then LUN. H comes before F because target 0
  // beats target 2 despite its higher LUN, and E follows both since its path is 1.
  EXPECT_EQ(Table(d),
            (std::vector<std::string>{"0-0-0-3 H-DRIVE ", "0-0-2-0 F-DRIVE ", "0-0-2-0 G-DRIVE ",
                                      "0-1-0-0 E-DRIVE ", "1-0-0-1 D-DRIVE "}));
}

TEST(PassThroughScan, SkipsDrivesWithoutAnAddressAndFindsTheFirstRoot) {
  Rig rig(true);
  // Removes the C: root that the rig puts first, so the very first root in the list is an optical
  // drive. A scan that skipped the first entry would lose D.
  rig.machine.drives.roots.clear();
  rig.AddDrive('D', 0, 0, 0).vendor = "D-DRIVE ";
  rig.AddDrive('E', 0, 1, 0).vendor = "E-DRIVE ";
  rig.AddDrive('F', 0, 2, 0).vendor = "F-DRIVE ";
  rig.machine.drives.roots.push_back("C:\\");
  // Here the address query succeeds but returns a length of 0. Unlike a refused query, which earns
  // a substitute adapter number, this leaves the drive out of the table.
  rig.File('E').addressMode = FakeDevices::AddressMode::kEmpty;
  AtapiDevice d;
  EXPECT_EQ(Table(d), (std::vector<std::string>{"0-0-0-0 D-DRIVE ", "0-0-2-0 F-DRIVE "}));
}

TEST(PassThroughScan, AccessDeniedLeavesNoDriveAndErrorFive) {
  Rig rig(true);
  rig.AddDrive('E', 1, 0, 0);
  rig.AddDrive('F', 1, 1, 0);
  rig.File('E').accessDenied = true;
  rig.File('F').accessDenied = true;
  AtapiDevice d;
  EXPECT_EQ(d.DriveCount(), 0);
  EXPECT_EQ(d.lastError, platform::kErrorAccessDenied);
}

TEST(PassThroughScan, ALaterSuccessDoesNotClearTheLastError) {
  Rig rig(true);
  rig.AddDrive('E', 1, 0, 0);
  rig.AddDrive('F', 1, 1, 0);
  // E comes before F in the root list, so its failure is followed by successful calls for F, and
  // the error must outlast them.
  rig.File('E').accessDenied = true;
  AtapiDevice d;
  EXPECT_EQ(d.DriveCount(), 1);
  EXPECT_EQ(d.lastError, platform::kErrorAccessDenied);
}

TEST(PassThroughScan, ADriveThatCannotBeOpenedForIdentificationStaysPresent) {
  Rig rig(true);
  drivetest::FakeDrive& drive = rig.AddDrive('E', 1, 0, 0);
  int opens = 0;
  // The scan opens the file twice (address, descriptor); the third open is refused.
  struct CountingDevices : FakeDevices {
    int* opens;
    platform::Handle CreateFile(const char* p, std::uint32_t a, std::uint32_t s, std::uint32_t disp,
                                std::uint32_t f) override {
      // Counts attempts, including the refused one. The number 3 depends on the scan's own opens,
      // so it has to change if the scan opens a drive more or fewer times before identifying it.
      if (++*opens == 3) {
        platform::SetLastError(platform::kErrorSharingViolation);
        return platform::kInvalidHandle;
      }
      return FakeDevices::CreateFile(p, a, s, disp, f);
    }
  } devices;
  devices.opens = &opens;
  // Copies the entries but not the drive: both maps point to the same `FakeDrive`, so its log
  // still shows whether a command got through. The swap below must come before the device is
  // built.
  devices.files = rig.devices.files;
  rig.machine.devicesPtr = &devices;
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 1);
  EXPECT_EQ(Text(d.Drive(0)->vendor, 9), "");
  EXPECT_EQ(d.lastError, platform::kErrorSharingViolation);
  EXPECT_EQ(d.CurrentDriveIndex(), kNoDriveSelected);
  EXPECT_EQ(drive.CommandCount(), 0u);
}

// ---- ASPI scan ----

TEST(AspiScan, RecordsOnlyOpticalDevicesAndStopsAtAFailedAdapterInquiry) {
  Rig rig(false);
  rig.aspi.adapterCount = 3;
  rig.AddDrive('D', 0, 3, 1).vendor = "A0T3L1  ";
  rig.AddDrive('E', 1, 0, 0).vendor = "A1T0L0  ";
  rig.AddDrive('F', 2, 0, 0).vendor = "A2T0L0  ";
  rig.aspi.devices[{0, 0, 0}] = {nullptr, 0x00};  // a disk
  rig.aspi.failInquiryOfAdapter = 2;
  AtapiDevice d;
  EXPECT_EQ(Table(d), (std::vector<std::string>{"0-0-3-1 A0T3L1  ", "1-0-0-0 A1T0L0  "}));
  // Adapters 0 and 1 are asked about 16 targets with 8 LUNs each, 256 queries in all. Adapter 2
  // adds none, because its failed inquiry ends the scan.
  EXPECT_EQ(rig.aspi.deviceTypeQueries.load(), 2 * 16 * 8);
}

TEST(AspiScan, AdaptersFromSixteenOnAreNotKept) {
  Rig rig(false);
  // Gives adapters 0 to 16. The drive on adapter 16 is answered by the manager yet stays out of
  // the table, while 15-15-7, the last address on the last adapter kept, is found.
  rig.aspi.adapterCount = 17;
  rig.AddDrive('D', 16, 0, 0).vendor = "HIGH    ";
  rig.AddDrive('E', 15, 15, 7).vendor = "LOW     ";
  AtapiDevice d;
  EXPECT_EQ(Table(d), (std::vector<std::string>{"15-0-15-7 LOW     "}));
}

TEST(AspiScan, FindsNothingWithoutAManager) {
  Rig rig(false);
  // The rig has already registered the library in its constructor, so it is taken away again here.
  // The drive remains at its address but cannot be reached.
  rig.machine.moduleTable.libraries.clear();
  rig.AddDrive('E', 1, 0, 0);
  AtapiDevice d;
  EXPECT_EQ(d.DriveCount(), 0);
  EXPECT_EQ(d.aspiSendCommandEntry, nullptr);
}

// ---- Ordering on a table built by hand ----

TEST(SortDrives, ClosesHolesDropsLargeKeysAndCounts) {
  Rig rig(true);
  AtapiDevice d;
  // Writes straight into the table, leaving gaps between slots. The rig has no drives, so the
  // records start out zero and names shorter than 8 characters stay terminated.
  auto put = [&d](int slot, int ha, int path, int targetId, int lunValue, const char* name) {
    DriveRecord& r = d.drives[slot];
    r.present = 1;
    r.hostAdapter = static_cast<std::int16_t>(ha);
    r.pathId = static_cast<std::int16_t>(path);
    r.target = static_cast<std::int16_t>(targetId);
    r.lun = static_cast<std::int16_t>(lunValue);
    std::memcpy(r.vendor, name, std::strlen(name) < 8 ? std::strlen(name) : 8);
  };
  put(1, 2, 0, 0, 0, "B");
  put(3, 15, 15, 15, 14, "KEY65534");  // the largest key kept
  // Read as four hex digits, adapter first, 15-15-15-15 is FFFFh = 65535 and 15-15-15-14 is FFFEh
  // = 65534. Adapter 16 in the last record would already give 65536.
  put(4, 15, 15, 15, 15, "KEY65535");  // dropped
  put(6, 0, 0, 0, 0, "A");
  put(9, 16, 0, 0, 0, "HA16");  // dropped
  d.SortDrives();
  EXPECT_EQ(d.DriveCount(), 3);
  EXPECT_EQ(Table(d), (std::vector<std::string>{"0-0-0-0 A", "2-0-0-0 B", "15-15-15-14 KEY65534"}));
  DriveRecord zero{};
  // Records that moved down must not leave a copy in their old slot, and dropped ones must be
  // wiped as well.
  for (int i = 3; i < kMaxDrives; ++i) EXPECT_EQ(0, std::memcmp(&d.drives[i], &zero, sizeof zero));
}

// ---- Selection ----

TEST(SelectDrive, OpensTheDriveAndCopiesItsAddressAndIdentity) {
  Rig rig(true);
  rig.AddDrive('E', 1, 0, 0);
  rig.AddDrive('F', 1, 4, 0).revision = "KM0M";
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(1));
  EXPECT_EQ(d.CurrentDriveIndex(), 1);
  EXPECT_EQ(d.target, 4);
  EXPECT_EQ(d.hostAdapter, 1);
  EXPECT_EQ(Text(d.revision, 5), "KM0M");
  EXPECT_NE(d.deviceHandle, platform::kInvalidHandle);
  EXPECT_EQ(rig.devices.opened.back(), "\\\\.\\F:");

  ASSERT_TRUE(d.SelectDrive(0));  // closes F first
  // Two selections but one open handle: the first drive's handle was closed, not just overwritten.
  EXPECT_EQ(rig.devices.openHandles, 1);
  d.CloseDrive();
  EXPECT_EQ(rig.devices.openHandles, 0);
  EXPECT_EQ(d.CurrentDriveIndex(), kNoDriveSelected);
  EXPECT_EQ(d.target, -1);
  EXPECT_EQ(d.lun, -1);
  EXPECT_EQ(d.pathId, -1);
}

TEST(SelectDrive, AFailedOpenMarksTheSelectionFailed) {
  Rig rig(true);
  rig.AddDrive('E', 1, 0, 0);
  AtapiDevice d;
  ASSERT_EQ(d.lastError, 0u);
  // Set after the scan, so the drive is in the table and only the open made by `SelectDrive`
  // fails.
  rig.File('E').accessDenied = true;
  EXPECT_FALSE(d.SelectDrive(0));
  EXPECT_EQ(d.CurrentDriveIndex(), -1);
  EXPECT_EQ(d.lastError, platform::kErrorAccessDenied);
  EXPECT_EQ(d.hostAdapter, -1);
  EXPECT_EQ(d.deviceHandle, platform::kInvalidHandle);
  EXPECT_FALSE(d.TestUnitReady());
}

TEST(SelectDrive, RefusesEntriesThatAreNotDrives) {
  Rig rig(false);
  rig.AddDrive('E', 1, 0, 0);
  AtapiDevice d;
  // 1 and 15 are empty slots inside the table; 16, 127 and -1 lie outside it. Both kinds must be
  // refused without changing the selection.
  for (std::int16_t index :
       {std::int16_t{1}, std::int16_t{15}, std::int16_t{16}, std::int16_t{127}, std::int16_t{-1}}) {
    EXPECT_FALSE(d.SelectDrive(index)) << index;
  }
  EXPECT_EQ(d.CurrentDriveIndex(), kNoDriveSelected);
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_EQ(d.deviceHandle, platform::kInvalidHandle) << "ASPI drives open no file";
  EXPECT_TRUE(d.TestUnitReady());
}

// ---- Identity after a flash ----

class RefreshIdentity : public ::testing::TestWithParam<Transport> {};

TEST_P(RefreshIdentity, RetriesABusyDriveUpToAThousandTimes) {
  struct BusyCase {
    int busyInquiries;
    bool result;
    std::size_t inquiries;
  };
  // 999 busy replies leave the 1000th attempt to succeed. With 1000 the limit is reached and the
  // call fails without sending a 1001st INQUIRY.
  for (const BusyCase& c :
       {BusyCase{0, true, 1}, BusyCase{999, true, 1000}, BusyCase{1000, false, 1000}}) {
    SCOPED_TRACE(c.busyInquiries);
    drivetest::OneDrive rig(GetParam());
    // Changed after the scan, so the table still holds "KM01" until `RefreshIdentity` reads the
    // drive again.
    rig.drive.revision = "KM0M";  // the flashed firmware
    int busy = c.busyInquiries;
    rig.drive.hook = [&busy](const drivetest::Received& r, Reply* reply) {
      if (r.cdb[0] != 0x12 || busy == 0) return false;
      --busy;
      *reply = drivetest::Sense(2, 0x04, 0x07);
      return true;
    };
    EXPECT_EQ(rig.device->RefreshIdentity(), c.result);
    // The log was emptied when the rig was set up and this counts every opcode, so the refresh may
    // send nothing but INQUIRY commands.
    EXPECT_EQ(rig.drive.CommandCount(), c.inquiries);
    // A refresh that gives up leaves the old revision in the table instead of blanking it.
    EXPECT_EQ(Text(rig.device->Drive(0)->revision, 5), c.result ? "KM0M" : "KM01");
  }
}

TEST_P(RefreshIdentity, GivesUpAtOnceWithoutASelectedDrive) {
  drivetest::OneDrive rig(GetParam());
  // Closing ends the selection but keeps the table, so the record can still be read below and must
  // be unchanged.
  rig.device->CloseDrive();
  EXPECT_FALSE(rig.device->RefreshIdentity());
  EXPECT_EQ(rig.drive.CommandCount(), 0u);
  EXPECT_EQ(Text(rig.device->Drive(0)->revision, 5), "KM01");
}

INSTANTIATE_TEST_SUITE_P(BothTransports, RefreshIdentity,
                         ::testing::Values(Transport::kPassThrough, Transport::kAspi),
                         [](const auto& info) { return drivetest::TransportName(info.param); });

}  // namespace
