// Machine files: the fixtures and the demo machine read as intended; mistakes are refused with
// the offending key named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "data/mtk_tables.h"
#include "sim/machine_config.h"
#include "sim/tests/machine_fixture.h"

namespace sim {
namespace {

using ::sim::testing::MachineFixture;

// Checks that the machine description reader turns JSON into the expected MachineConfig. Load
// finds a fixture through MachineFixture and reads it with LoadMachineFile; other tests hand their
// JSON text straight to ParseMachine. The tests of good input compare the filled fields one by
// one, and the last test feeds in broken descriptions and looks for the key's path in the error
// text. Load returns a value, so it can't use ASSERT, which needs a void function: a failed read
// is reported and the calling test still goes on with the machine it got.
MachineConfig Load(const std::string& name) {
  MachineConfig machine;
  std::string error;
  EXPECT_TRUE(LoadMachineFile(MachineFixture(name), &machine, &error)) << error;
  return machine;
}

TEST(MachineFileTest, ReadsAnNtMachineWithTwoDrives) {
  MachineConfig m = Load("nt_two_drives.json");
  EXPECT_EQ(m.speed, 1000);
  EXPECT_EQ(m.os.family, OsFamily::kNt);
  EXPECT_EQ(m.os.ansiCodePage, 950u);
  EXPECT_EQ(m.os.epoch, 1100000000);
  // ASSERT rather than EXPECT, because the lines below index up to element 2; a shorter list has
  // to end the test here instead of being read past its end.
  ASSERT_EQ(m.logicalDrives.size(), 3u);
  EXPECT_EQ(m.logicalDrives[0].letter, 'A');
  EXPECT_EQ(m.logicalDrives[0].type, 2u);
  EXPECT_EQ(m.logicalDrives[2].type, 4u);
  ASSERT_EQ(m.drives.size(), 2u);
  const DriveConfig& e = m.drives[0];
  EXPECT_EQ(e.letter, 'E');
  // The extra parentheses keep the macro from taking the commas inside the braces as separators
  // between its own arguments.
  EXPECT_EQ(e.address, (Address{1, 0, 0, 0}));
  EXPECT_EQ(e.product, "DVDRW ZQX-7410BX");
  // The flash id is optional, so its presence is asserted before the next line dereferences it.
  ASSERT_TRUE(e.flashId.has_value());
  EXPECT_EQ(*e.flashId, (std::array<std::uint8_t, 4>{0xBF, 0xD6, 0x00, 0x01}));
  EXPECT_TRUE(e.disc.present);
  EXPECT_EQ(e.disc.backgroundFormat, 2);
  EXPECT_EQ(e.disc.closesToStop, 3u);
  EXPECT_EQ(e.timings.commitBusy, 8);
  EXPECT_EQ(e.unlock.words[1], 0);
  ASSERT_TRUE(e.unlock.challenge.has_value());
  EXPECT_EQ((*e.unlock.challenge)[1], 193);
  const DriveConfig& f = m.drives[1];
  EXPECT_EQ(f.address, (Address{1, 0, 1, 0}));  // path id and LUN default to 0
  EXPECT_FALSE(f.vendorCommands);
  // A drive without the key has no id at all, which differs from an id of four zero bytes.
  EXPECT_FALSE(f.flashId.has_value());
  EXPECT_TRUE(f.trayOpen);
  EXPECT_FALSE(f.disc.present);
  // The doubled backslashes are C++ escapes; the key itself holds single ones. Looking it up with
  // count leaves the map unchanged, where operator[] would add a missing key.
  ASSERT_EQ(m.registry.count("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"), 1u);
}

TEST(MachineFileTest, ReadsFaultsInEitherSpelling) {
  MachineConfig m = Load("faults.json");
  ASSERT_EQ(m.drives.size(), 1u);
  const std::vector<Fault>& faults = m.drives[0].faults;
  // The checks below reach up to faults[7], so exactly eight entries are required before the first
  // is touched. They also depend on the list keeping the order of the file.
  ASSERT_EQ(faults.size(), 8u);
  EXPECT_EQ(faults[0].kind, FaultKind::kSense);
  EXPECT_EQ(faults[0].opcode, 0x3B);
  EXPECT_EQ(faults[0].nth, 3u);
  // Sense is given as key, ASC and ASCQ, in that order: the text "05/20/00" in the recorded
  // answers further down reads as {5, 0x20, 0}.
  EXPECT_EQ(faults[0].sense, (Sense{3, 0x0C, 0}));
  EXPECT_EQ(faults[1].kind, FaultKind::kCorruptReadBuffer);
  // The parser accepts opcodes from 0 to 255, so -1 can't be mistaken for a real command, not even
  // for opcode 0x00, TEST UNIT READY.
  EXPECT_EQ(faults[1].opcode, -1);
  EXPECT_EQ(faults[1].byteOffset, 100u);
  EXPECT_EQ(faults[1].xorMask, 0x80);
  EXPECT_EQ(faults[2].byte1, 3);
  // 18 is 0x12, the opcode of INQUIRY, so the same field can be compared with decimal or hex
  // numbers.
  EXPECT_EQ(faults[3].opcode, 18);
  EXPECT_EQ(faults[3].seconds, 30);
  EXPECT_EQ(faults[4].count, 0u);
  EXPECT_EQ(faults[5].sense, (Sense{2, 4, 1}));
  EXPECT_EQ(faults[6].count, 5u);
  EXPECT_EQ(faults[7].kind, FaultKind::kVanish);
}

TEST(MachineFileTest, ReadsThePortIoHardwareAndServices) {
  MachineConfig m = Load("nt_port_io.json");
  ASSERT_EQ(m.drives.size(), 2u);
  // A drive may lack a letter only if it has an IDE place; the table of mistakes below shows the
  // same drive without one being refused.
  EXPECT_EQ(m.drives[1].letter, '\0') << "a drive only at its IDE place";
  ASSERT_EQ(m.ideDevices.size(), 2u);
  const IdeDeviceConfig& e = m.ideDevices[0];
  // An index into m.drives, not a letter or a slot. This is how a drive without a letter can still
  // be tied to its IDE hardware.
  EXPECT_EQ(e.drive, 0u);
  // Slots run from 0 to 7, and one slot holds at most one drive; the parser refuses a second drive
  // in the same slot.
  EXPECT_EQ(e.slot, 3);
  EXPECT_EQ(e.identifyCalls, 5u);
  // One bit stands for each UDMA mode: 0x3F has bits 0 to 5 set, so modes 0 to 5 are supported,
  // and 0x04 on the next line is bit 2, so mode 2 is selected.
  EXPECT_EQ(e.dma.udmaSupported, 0x3F);
  EXPECT_EQ(e.dma.udmaSelected, 0x04);
  // Type and size follow the catalogue entry of the codes.
  EXPECT_EQ(e.chip.type, 1);
  EXPECT_EQ(e.chip.size, 1048576u);
  // An absent revision stays an empty optional, so code using the chip can tell it from a revision
  // that was given.
  EXPECT_FALSE(e.chip.revision.has_value());
  const IdeDeviceConfig& n = m.ideDevices[1];
  EXPECT_EQ(n.drive, 1u);
  EXPECT_EQ(n.identifyCalls, 1u);
  EXPECT_EQ(n.chip.type, 0);
  // Half the 1048576 bytes of the first device's chip, so a single fixed default for the size
  // could not pass both checks.
  EXPECT_EQ(n.chip.size, 524288u);
  EXPECT_EQ(n.chip.identification, ChipIdentification::kAlternateOnly);
  // Comparing the optional with plain text also fails when it is empty, so no has_value check is
  // needed first.
  EXPECT_EQ(n.chip.revision, "OLD");
  EXPECT_EQ(n.chip.fill, 0);

  ASSERT_EQ(m.pci.functions.size(), 3u);
  // Register 0 holds the vendor id in its low 16 bits and the device id in the high 16: 0x06301039
  // is vendor 0x1039, device 0x0630. Using at() makes a missing register throw and fail the test,
  // where operator[] would insert a zero.
  EXPECT_EQ(m.pci.functions[0].registers.at(0), 0x06301039u);
  EXPECT_EQ(m.pci.functions[1].device, 2);
  EXPECT_EQ(m.pci.functions[1].function, 1);
  EXPECT_EQ(m.pci.functions[1].registers.at(0), kSis5513Id);
  // Registers are keyed by their byte offset, which has to be a multiple of 4 because each holds
  // 32 bits. The table of mistakes has 0x41 refused for this reason.
  EXPECT_EQ(m.pci.functions[1].registers.at(0x44), 0x12345678u);
  EXPECT_EQ(m.pci.functions[2].registers.at(0), 0x80291106u);

  ASSERT_EQ(m.portFaults.size(), 3u);
  EXPECT_EQ(m.portFaults[0].op, PortOp::kReadChipByte);
  // The parser allows a flip only on ReadChipByte, so kind and operation have to agree. The mask
  // of 1 checked below stands for the lowest bit of the byte.
  EXPECT_EQ(m.portFaults[0].kind, PortFaultKind::kFlip);
  EXPECT_EQ(m.portFaults[0].nth, 3u);
  EXPECT_EQ(m.portFaults[0].xorMask, 1);
  EXPECT_EQ(m.portFaults[1].seconds, 2);
  EXPECT_EQ(m.portFaults[2].count, 0u);

  ASSERT_EQ(m.services.size(), 1u);
  EXPECT_TRUE(m.services[0].running);
  EXPECT_EQ(m.services[0].binaryPath, "System32\\Drivers\\mtk.sys");
  EXPECT_EQ(m.dosDevices.at("scsi1:"), "\\Device\\Ide\\IdePort1");
  // Comparing with a whole one-element vector checks the number of entries and the name at once.
  EXPECT_EQ(m.setupApi.missing, std::vector<std::string>{"SetupDiCallClassInstaller"});
  // The device list is optional: a machine that doesn't describe it, like the plain one at the end
  // of this test, has no list rather than an empty one.
  ASSERT_TRUE(m.setupApi.cdromDevices.has_value());
  EXPECT_TRUE((*m.setupApi.cdromDevices)[1].needReboot);
  EXPECT_EQ(m.failingFileCalls, std::vector<std::string>{"GetTempPath"});
  const FileConfig& driver = m.files.at("C:\\WINDOWS\\system32\\DRIVERS\\MTK.SYS");
  EXPECT_EQ(driver.content.size(), 4096u);
  // compare returns 0 for equality, and the range 0 to 8 limits it to the first eight bytes; the
  // remaining 4088 are covered only by the size check above.
  EXPECT_EQ(driver.content.compare(0, 8, "ZPHYRDRV"), 0) << "the image's first bytes";
  EXPECT_TRUE(driver.readOnly);
  // A link carries the path it leads to. The parser refuses a file entry that combines linkTo with
  // content, so the two can't contradict each other.
  EXPECT_EQ(m.files.at("C:\\WINDOWS\\TEMP\\MTK.SYS").linkTo, "C:\\WINDOWS\\win.ini");

  // Without a description: a chipset that is not a SiS one, nothing else.
  MachineConfig plain = Load("nt_two_drives.json");
  ASSERT_EQ(plain.pci.functions.size(), 1u);
  // The mask keeps the vendor half of register 0. A SiS chipset would give 0x1039 here, as in the
  // host bridge checked above.
  EXPECT_EQ(plain.pci.functions[0].registers.at(0) & 0xFFFF, 0x8086u);
  EXPECT_TRUE(plain.ideDevices.empty());
  EXPECT_FALSE(plain.setupApi.cdromDevices.has_value());
}

TEST(MachineFileTest, EveryFixtureAndTheDemoMachineRead) {
  // These are the fixtures that the tests above don't load. The list is written out by hand, so a
  // new fixture is covered only once its name is added.
  for (const char* name : {"9x_aspi.json", "refused_addresses.json", "standard_user.json"}) {
    // Load reports its failures from one shared line, so the trace is what tells which file was
    // being read.
    SCOPED_TRACE(name);
    MachineConfig m = Load(name);
    EXPECT_FALSE(m.drives.empty());
  }
  MachineConfig m = Load("refused_addresses.json");
  EXPECT_EQ(m.drives[0].addressQuery, AddressQuery::kRefused);
  EXPECT_EQ(m.drives[3].addressQuery, AddressQuery::kEmpty);
  EXPECT_EQ(m.drives[0].address, (Address{0, 0, 0, 0}));  // default addresses by position
  // The third field follows the drive's position in the list: 0 for drives[0], 1 for drives[1].
  EXPECT_EQ(m.drives[1].address, (Address{0, 0, 1, 0}));

  MachineConfig demo;
  std::string error;
  // ASSERT, since everything below reads the parsed machine; on failure the parser's own message
  // is printed.
  ASSERT_TRUE(ParseMachine(DemoMachineJson(), &demo, &error)) << error;
  EXPECT_EQ(demo.speed, 1);
  ASSERT_EQ(demo.drives.size(), 2u);
  // The trailing space counts: seven letters and one space fill the eight characters that the
  // vendor field may hold, and the comparison is exact.
  EXPECT_EQ(demo.drives[0].vendor, "VELMORA ");
  EXPECT_EQ(demo.drives[0].product, "DVDRW ZQX-7410BX");
  EXPECT_EQ(demo.drives[0].revision, "KM01");
  EXPECT_TRUE(demo.drives[0].flashId.has_value());
  EXPECT_NE(demo.drives[1].vendor, "VELMORA ");
  for (const DriveConfig& d : demo.drives) {
    EXPECT_FALSE(d.disc.present);
    EXPECT_FALSE(d.trayOpen);
  }
  // Both drives also sit on the IDE channels, each with a catalogue chip, no SiS chipset.
  ASSERT_EQ(demo.ideDevices.size(), 2u);
  EXPECT_EQ(demo.ideDevices[0].drive, 0u);
  EXPECT_EQ(demo.ideDevices[0].slot, 0);
  EXPECT_EQ(demo.ideDevices[1].drive, 1u);
  EXPECT_EQ(demo.ideDevices[1].slot, 3);
  for (const IdeDeviceConfig& ide : demo.ideDevices) {
    // The lookup gives an index into kFlashChips, or kUnknownChip if no entry has these codes. The
    // ASSERT that follows must stay ahead of the table access, which would otherwise use that
    // marker as an index.
    const int entry = data::FindFlashChip(ide.chip.maker, ide.chip.device);
    ASSERT_NE(entry, data::kUnknownChip);
    EXPECT_EQ(ide.chip.size, data::kFlashChips[entry].size);
  }
  EXPECT_GE(demo.ideDevices[0].chip.size, 1048576u) << "holds the sample package's image";
  ASSERT_FALSE(demo.pci.functions.empty());
  // 0x1039 is the vendor half of a SiS register 0, so this fails if the demo's first PCI function
  // becomes a SiS one.
  EXPECT_NE(demo.pci.functions[0].registers.at(0) & 0xFFFF, 0x1039u);
}

// Parses one drive whose five answers cover the outcomes good, check condition, transport error
// and no answer, then checks each against its JSON. A second parse separates a drive with an empty
// list of answers from one without the key.
TEST(MachineFileTest, ReadsRecordedAnswersOfAReplayedTrace) {
  MachineConfig m;
  std::string error;
  ASSERT_TRUE(ParseMachine(R"({"drives": [{"letter": "E", "openError": 5,
      "storageDescriptor": "28 00 00 00 43 00 00 00",
      "recordedAnswers": [
        {"cdb": "12 00 00 00 60 00", "dir": "in", "length": 96, "answer": "good",
         "transferred": 2, "data": "05 80", "seconds": 0.002, "at": 1.25, "line": 31},
        {"cdb": "3C 01 01 00 00 00 00 08 00 00", "dir": "in", "length": 2048, "answer": "good",
         "transferred": 2048,
         "sha256": "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"},
        {"cdb": "3b", "dir": "out", "length": 4, "answer": "check", "sense": "05/20/00",
         "sentSha256": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"cdb": "00", "answer": "transport", "error": 170},
        {"cdb": "00", "answer": "none", "giveUpSeconds": 4}]}]})",
                           &m, &error))
      << error;
  const DriveConfig& d = m.drives[0];
  EXPECT_EQ(d.openError, 5u);
  ASSERT_TRUE(d.storageDescriptor.has_value());
  // Eight bytes of spaced hex, which is also the shortest descriptor the parser accepts; its range
  // is 8 to 1024.
  EXPECT_EQ(d.storageDescriptor->size(), 8u);
  ASSERT_EQ(d.recordedAnswers.size(), 5u);
  const RecordedAnswer& inquiry = d.recordedAnswers[0];
  // Hex pairs become bytes in the order written. The fifth, 0x60, is the allocation length in an
  // INQUIRY: 96, the same as the length checked below.
  EXPECT_EQ(inquiry.cdb, (std::vector<std::uint8_t>{0x12, 0, 0, 0, 0x60, 0}));
  EXPECT_EQ(inquiry.direction, Direction::kIn);
  EXPECT_EQ(inquiry.length, 96u);
  EXPECT_EQ(inquiry.outcome, Outcome::kGood);
  // The data has to match the bytes transferred, not the length asked for: here 2 of 96. Data of
  // another size is refused.
  EXPECT_EQ(inquiry.data, (std::vector<std::uint8_t>{0x05, 0x80}));
  EXPECT_DOUBLE_EQ(inquiry.seconds, 0.002);
  EXPECT_DOUBLE_EQ(inquiry.at, 1.25);
  EXPECT_EQ(inquiry.line, 31u);
  // A negative time can serve as the mark for "unknown" because the parser refuses a negative one
  // that is given.
  EXPECT_LT(d.recordedAnswers[1].at, 0) << "no time given";
  EXPECT_TRUE(d.replayed);
  ASSERT_TRUE(d.recordedAnswers[1].sha256.has_value());
  EXPECT_EQ((*d.recordedAnswers[1].sha256)[0], 0x00);
  // A SHA-256 is 32 bytes, so index 31 is the last one. The digest's second half is written in
  // capitals, so this also shows that both cases of hex digits are read.
  EXPECT_EQ((*d.recordedAnswers[1].sha256)[31], 0xFF);
  EXPECT_EQ(d.recordedAnswers[2].outcome, Outcome::kCheckCondition);
  EXPECT_EQ(d.recordedAnswers[2].sense, (Sense{5, 0x20, 0}));
  // The digest of sent data is accepted only for an answer with direction "out"; the table below
  // has it refused for "in".
  EXPECT_TRUE(d.recordedAnswers[2].sentSha256.has_value());
  EXPECT_EQ(d.recordedAnswers[3].outcome, Outcome::kTransportError);
  EXPECT_EQ(d.recordedAnswers[3].error, 170u);
  EXPECT_EQ(d.recordedAnswers[4].outcome, Outcome::kNoAnswer);
  EXPECT_DOUBLE_EQ(d.recordedAnswers[4].giveUpSeconds, 4);

  // A drive the trace names without commands answers from its (empty) recorded answers; one
  // without the key is the model.
  ASSERT_TRUE(ParseMachine(R"({"drives": [{"letter": "E", "recordedAnswers": []},
      {"letter": "F"}]})",
                           &m, &error))
      << error;
  // The same m is parsed into twice, so this also relies on the second parse replacing the first
  // one's drives: had they been kept and added to, drives[1] would be a replayed drive and the
  // next check would fail.
  EXPECT_TRUE(m.drives[0].replayed);
  EXPECT_FALSE(m.drives[1].replayed);
}

TEST(MachineFileTest, MistakesAreRefusedWithTheKeyNamed) {
  // One broken description and the text its error must contain. The longest accepted time,
  // 1000000000 seconds, is 10^18 nanoseconds and fits a signed 64-bit count, which ends near 9.2 *
  // 10^18; the 2008888888888 seconds of one case would be about 2 * 10^21.
  struct Case {
    const char* json;
    // Matched as a part of the error, so a case may give just the path and the start of the
    // wording. Drive letters are compared after normalizing: "e:" collides with "E" and is
    // reported as E.
    const char* message;
  } cases[] = {
      {R"({"drives": [{"letter": "E", "vender": "X"}]})", "drives[0].vender: unknown key"},
      {R"({"drives": [{"letter": "E"}, {"letter": "e:"}]})",
       "drives[1].letter: drive letter E used twice"},
      {R"({"logicalDrives": [{"letter": "C"}], "drives": [{"letter": "C"}]})", "used twice"},
      {R"({"drives": [{"letter": "EF"}]})", "drives[0].letter: must be a drive letter"},
      {R"({"drives": [{"revision": "KM01"}]})",
       "drives[0].letter: missing (only a drive at an IDE place may have none)"},
      {R"({"drives": [{"letter": "E", "flashId": "BF D6"}]})",
       "drives[0].flashId: must be 4 bytes"},
      {R"({"drives": [{"letter": "E", "flashId": "BF XX 00 01"}]})", "bad byte \"XX\""},
      {R"({"drives": [{"letter": "E", "vendor": "TOO LONG VENDOR"}]})",
       "drives[0].vendor: longer than 8"},
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "explode"}]}]})",
       "drives[0].faults[0].kind: unknown fault kind"},
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "sense", "opcode": "0x3B"}]}]})",
       "drives[0].faults[0].sense: a sense fault needs"},
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "sense", "opcode": "0x1FF", "sense": "05/24/00"}]}]})",
       "drives[0].faults[0].opcode: must be between 0 and 255"},
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "delay"}]}]})", "a delay needs seconds"},
      {R"({"drives": [{"letter": "E", "timings": {"tray": -1}}]})",
       "drives[0].timings.tray: must not be negative"},
      // Found by the machine-file fuzzer: a fault's seconds overflowed machine nanoseconds.
      {R"({"drives": [{"letter": "E", "faults": [{"kind": "notReady", "seconds": 2008888888888}]}]})",
       "drives[0].faults[0].seconds: must be at most 1000000000"},
      {R"({"drives": [{"letter": "E", "timings": {"load": 1e300}}]})",
       "drives[0].timings.load: must be at most 1000000000"},
      {R"({"os": {"family": "ME"}})", "os.family: must be \"NT\" or \"9x\""},
      {R"({"speed": 0})", "speed: must be above 0"},
      // Found by the machine-file fuzzer: the clock's nanoseconds overflowed.
      {R"({"speed": 10044444444444440400000000000000000000000.0})",
       "speed: must be at most 1000000"},
      {R"({"aspi": {"hostAdapters": "many"}})", "aspi.hostAdapters: is not an integer"},
      {R"({"registry": {"HKCR\\X": {}}})", "registry.HKCR\\X: a registry key starts with"},
      {R"({"drives": [{"letter": "E", "addressQuery": "maybe"}]})", "drives[0].addressQuery"},
      {R"({"drives": [{"revision": "KM01", "ide": {}}]})", "drives[0].ide.slot: missing"},
      {R"({"drives": [{"letter": "E", "ide": {"slot": 8}}]})",
       "drives[0].ide.slot: must be between 0 and 7"},
      {R"({"drives": [{"letter": "E", "ide": {"slot": 1}}, {"letter": "F", "ide": {"slot": 1}}]})",
       "drives[1].ide.slot: slot 1 already holds drives[0]"},
      {R"({"drives": [{"letter": "E", "ide": {"slot": 0, "identifyCalls": 0}}]})",
       "drives[0].ide.identifyCalls: must be between 1"},
      {R"({"drives": [{"letter": "E", "ide": {"slot": 0, "dma": {"udma": 4}}}]})",
       "drives[0].ide.dma.udma: unknown key"},
      {R"({"drives": [{"letter": "E", "ide": {"slot": 0, "chip": {"type": "nor"}}}]})",
       "drives[0].ide.chip.type: must be"},
      {R"({"drives": [{"letter": "E", "ide": {"slot": 0, "chip": {"size": 100}}}]})",
       "drives[0].ide.chip.size: must be between 256"},
      {R"({"drives": [{"letter": "E", "ide": {"slot": 0, "chip": {"identification": "x"}}}]})",
       "drives[0].ide.chip.identification"},
      {R"({"drives": [{"letter": "E", "ide": {"slot": 0, "chip": {"revision": "KM0MX"}}}]})",
       "drives[0].ide.chip.revision: longer than 4"},
      {R"({"pci": {"sis5513": {"register40": 1}}})", "pci.sis5513.device: missing"},
      {R"({"pci": {"hostBridge": {"vendor": "0x10000"}}})", "pci.hostBridge.vendor: must be"},
      {R"({"pci": {"functions": [{"registers": {"0x41": 1}}]}})",
       "pci.functions[0].registers.0x41: a register is a multiple of 4"},
      {R"({"portDriver": {"faults": [{"kind": "fail"}]}})", "portDriver.faults[0].code: missing"},
      {R"({"portDriver": {"faults": [{"kind": "fail", "code": "Explode"}]}})",
       "portDriver.faults[0].code: unknown operation \"Explode\""},
      {R"({"portDriver": {"faults": [{"kind": "notDone", "code": "SelectDevice"}]}})",
       "portDriver.faults[0].kind: notDone is a fault of IdentifyStatus"},
      {R"({"portDriver": {"faults": [{"kind": "flip", "code": "ReadChipId"}]}})",
       "portDriver.faults[0].kind: flip is a fault of ReadChipByte"},
      {R"({"portDriver": {"faults": [{"kind": "delay", "code": "EraseChip"}]}})",
       "portDriver.faults[0].seconds: a delay needs seconds"},
      {R"({"portDriver": {"faults": [{"kind": "delay", "code": "EraseChip", "seconds": 1e19}]}})",
       "portDriver.faults[0].seconds: must be at most 1000000000"},
      {R"({"services": [{"name": "MTK"}, {"name": "mtk"}]})",
       "services[1].name: service mtk given twice"},
      {R"({"services": [{"name": "MTK", "state": "paused"}]})", "services[0].state: must be"},
      {R"({"setupApi": {"cdromDevices": [{"reboot": true}]}})",
       "setupApi.cdromDevices[0].reboot: unknown key"},
      {R"({"fileSystem": {"failing": ["ReadFile"]}})",
       "fileSystem.failing[0]: unknown file call \"ReadFile\""},
      {R"({"files": {"C:\\X": {"content": "a", "linkTo": "C:\\Y"}}})",
       "files.C:\\X: give one of content, linkTo and driverImage"},
      {R"({"files": {"C:\\X": {"driverImage": "OS2"}}})", "files.C:\\X.driverImage: must be"},
      {R"({"files": {"C:\\X": {"content": "a", "size": 3}}})",
       "files.C:\\X.size: only with driverImage"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"answer": "good"}]}]})",
       "drives[0].recordedAnswers[0].cdb: missing"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "", "answer": "good"}]}]})",
       "drives[0].recordedAnswers[0].cdb: must be 1 to 16 bytes"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "00", "answer": "maybe"}]}]})",
       "drives[0].recordedAnswers[0].answer: must be"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "00", "answer": "check"}]}]})",
       "drives[0].recordedAnswers[0].sense: a check condition needs its sense"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "00", "answer": "good",
            "error": 5}]}]})",
       "drives[0].recordedAnswers[0].error: only with the answer \"transport\""},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "12", "dir": "in", "length": 4,
            "answer": "good", "transferred": 5}]}]})",
       "drives[0].recordedAnswers[0].transferred: must be between 0 and 4"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "12", "dir": "in", "length": 4,
            "answer": "good", "transferred": 4, "data": "01 02"}]}]})",
       "drives[0].recordedAnswers[0].data: must be the transferred bytes"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "3b", "dir": "out", "length": 4,
            "answer": "good", "sentSha256": "abc"}]}]})",
       "drives[0].recordedAnswers[0].sentSha256: must be a SHA-256"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "3c", "dir": "in", "length": 4,
            "answer": "good", "sentSha256": "00"}]}]})",
       "drives[0].recordedAnswers[0].sentSha256: only with dir \"out\""},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "00", "answer": "good",
            "at": -1}]}]})",
       "drives[0].recordedAnswers[0].at: must not be negative"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "00", "answer": "good",
            "at": 1e12}]}]})",
       "drives[0].recordedAnswers[0].at: must be at most 1000000000"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "00", "answer": "good",
            "line": 0}]}]})",
       "drives[0].recordedAnswers[0].line:"},
      {R"({"drives": [{"letter": "E", "recordedAnswers": [{"cdb": "00", "answer": "good",
            "wait": 1}]}]})",
       "drives[0].recordedAnswers[0].wait: unknown key"},
      {R"({"drives": [{"letter": "E", "storageDescriptor": "01 02"}]})",
       "drives[0].storageDescriptor: must be 8 to 1024 bytes"},
      {R"({"power": {"adapter": true}})", "power.adapter: unknown key"},
      {R"({"power": {"adapterOnline": 1}})", "power.adapterOnline: must be true or false"},
      {R"({"power": {"batteryPercent": 101}})", "power.batteryPercent: must be between 0 and 100"},
      {R"({"power": {"batteryPercent": "low"}})", "power.batteryPercent: is not an integer"},
      {"not json", "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Both are created anew for each case, so a message left from an earlier case can't satisfy
    // the search below.
    MachineConfig m;
    std::string error;
    EXPECT_FALSE(ParseMachine(c.json, &m, &error));
    // Returning false is not enough: the text must name the right key, or a description refused
    // for some other reason would pass.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  MachineConfig m;
  std::string error;
  // Calls the reader directly because Load expects success. The message has to contain the file's
  // name, so a wrong path can be recognized from the error alone.
  EXPECT_FALSE(LoadMachineFile(MachineFixture("no_such_machine.json"), &m, &error));
  EXPECT_NE(error.find("no_such_machine.json"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
