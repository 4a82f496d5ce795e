// The command trace over the machine doubles and over the Linux machine: one line per device
// control and per ASPI request, with its outcome.
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "data/sha256.h"
#include "platform/host/host_machine.h"
#include "platform/host/tests/fixtures.h"
#include "platform/scsi.h"
#include "platform/testing/fake_machine.h"

namespace platform {
namespace {

using host::testing::ScratchDir;

// getline gives no empty element after the last newline: "a\nb\n" becomes two lines. The size can
// therefore be compared with the number of trace entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The tests match parts of lines because the times in them differ from run to run.
bool Contains(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// One drive at handle 0x40: answers the pass-through with the configured status and sense.
class DriveDouble : public Devices {
 public:
  // The test sets these fields between calls; they stay in force until it changes them again.
  std::uint8_t status = 0;
  // Copied whole into the block's sense area, so it must not be longer than that area.
  std::vector<std::uint8_t> sense;
  std::uint32_t failWith = 0;  // a failing call's error
  Handle CreateFile(const char* path, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) override {
    // Any path but E: fails like a missing drive, which lets one double serve both a failed and a
    // successful open.
    if (std::strcmp(path, "\\\\.\\E:") != 0) {
      SetLastError(kErrorFileNotFound);
      return kInvalidHandle;
    }
    return 0x40;
  }
  bool DeviceIoControl(Handle, std::uint32_t code, void* in, std::uint32_t, void*, std::uint32_t,
                       std::uint32_t*) override {
    // Checked before the control code, so it fails every kind of request, and the caller's block
    // stays as it was.
    if (failWith != 0) {
      SetLastError(failWith);
      return false;
    }
    if (code == kIoctlScsiPassThroughDirect) {
      // The answer is written into the input block. The callers pass the same block as input and
      // output, so they see it there.
      auto* block = static_cast<PassThroughBlock*>(in);
      block->sptd.ScsiStatus = status;
      if (!sense.empty()) std::memcpy(block->sense, sense.data(), sense.size());
      // Replaces the room the caller offered with the count really given: 24 becomes 0 without
      // sense data and 14 with the sense used below. The trace prints a count of 0 as sense=none.
      block->sptd.SenseInfoLength = static_cast<std::uint8_t>(sense.size());
      // A command that ends with sense data has moved nothing. Otherwise the requested length
      // stays and is traced as the transferred one.
      if (!sense.empty()) block->sptd.DataTransferLength = 0;
    }
    SetLastError(kErrorSuccess);
    return true;
  }
  bool CloseHandle(Handle) override { return true; }
};

// A complete INQUIRY request that the tests also use as a template for other commands. Byte 4 of
// the command, 0x60, is the same 96 bytes as the transfer length. The data buffer stays null, so a
// test whose drive copies data has to set it first.
PassThroughBlock Inquiry() {
  PassThroughBlock block{};
  block.sptd.Length = sizeof(ScsiPassThroughDirect);
  block.sptd.CdbLength = 12;
  block.sptd.SenseInfoLength = 24;
  block.sptd.DataIn = kScsiDataIn;
  block.sptd.DataTransferLength = 96;
  block.sptd.SenseInfoOffset = offsetof(PassThroughBlock, sense);
  block.sptd.Cdb[0] = 0x12;
  block.sptd.Cdb[4] = 0x60;
  return block;
}

class TraceTest : public ::testing::Test {
 protected:
  // The fake machine gets its devices from the drive double, so a test steers the answers through
  // drive_ while the trace wraps fake_.
  void SetUp() override { fake_.devicesPtr = &drive_; }
  std::string File() const { return dir_.path() + "/trace.log"; }
  ScratchDir dir_;
  testing::FakeMachine fake_;
  DriveDouble drive_;
};

TEST_F(TraceTest, OneLinePerDeviceControlWithItsOutcome) {
  // The wrapper works on a borrowed machine: fake_ belongs to the fixture, stays usable beside the
  // wrapper and has to outlive it.
  std::unique_ptr<Machine> traced = WrapWithTrace(&fake_, File().c_str());
  ASSERT_NE(traced, nullptr);
  Devices& devices = traced->devices();
  // The double knows only E:, so this open fails. The trace must record the failure and still
  // leave the last error for the caller.
  EXPECT_EQ(devices.CreateFile("\\\\.\\D:", kGenericRead | kGenericWrite, 3, kOpenExisting, 0),
            kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound) << "the caller still sees the error";
  Handle e = devices.CreateFile("\\\\.\\E:", kGenericRead | kGenericWrite, 3, kOpenExisting, 0);
  ASSERT_EQ(e, 0x40);

  PassThroughBlock good = Inquiry();
  EXPECT_TRUE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &good, sizeof(good), &good,
                                      sizeof(good), nullptr));
  drive_.status = 0x02;
  // Fixed-format sense data: the key is in byte 2, the additional code in byte 12 and its
  // qualifier in byte 13. The trace prints these as 2/3A/01.
  drive_.sense = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x01};
  PassThroughBlock noDisc = Inquiry();
  noDisc.sptd.Cdb[0] = 0x00;
  noDisc.sptd.DataIn = kScsiDataUnspecified;
  noDisc.sptd.DataTransferLength = 0;
  EXPECT_TRUE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &noDisc, sizeof(noDisc),
                                      &noDisc, sizeof(noDisc), nullptr));
  // Stays set for the rest of the test, so the address request further down fails with the same
  // error.
  drive_.failWith = kErrorAccessDenied;
  PassThroughBlock refused = Inquiry();
  refused.sptd.Cdb[0] = 0x3B;
  refused.sptd.DataIn = kScsiDataOut;
  // 0x8000 appears in the trace in decimal, as length=32768.
  refused.sptd.DataTransferLength = 0x8000;
  EXPECT_FALSE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &refused, sizeof(refused),
                                       &refused, sizeof(refused), nullptr));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  ScsiAddress address{};
  EXPECT_FALSE(devices.DeviceIoControl(e, kIoctlScsiGetAddress, &address, 8, &address, 8, nullptr));
  EXPECT_TRUE(devices.CloseHandle(e));

  std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  // One version line, two opens, three pass-throughs, one other control and one close make eight.
  // Calls that fail get a line as well.
  ASSERT_EQ(lines.size(), 8u) << dir_.Read("trace.log");
  EXPECT_TRUE(Contains(lines[0], "s TRACE version=3 data-limit=512")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "OPEN \\\\.\\D:")) << lines[1];
  EXPECT_TRUE(Contains(lines[1], "failed error=2")) << lines[1];
  EXPECT_TRUE(Contains(lines[2], "handle=0x40")) << lines[2];
  // The command is printed in full, all twelve bytes that CdbLength announces, with the direction
  // and the length asked for before the arrow and the outcome after it.
  EXPECT_TRUE(Contains(lines[3],
                       "PASS-THROUGH handle=0x40 cdb=12 00 00 00 60 00 00 00 00 00 00 00 "
                       "dir=in length=96 -> ok status=0x00 transferred=96 sense=none"))
      << lines[3];
  EXPECT_TRUE(Contains(lines[4], "cdb=00 00") && Contains(lines[4], "dir=none length=0") &&
              Contains(lines[4], "-> ok status=0x02 transferred=0 sense=2/3A/01"))
      << lines[4];
  // A failed call has no SCSI status to show, so the error takes the place of status, transferred
  // length and sense.
  EXPECT_TRUE(Contains(lines[5], "cdb=3b ") && Contains(lines[5], "dir=out length=32768") &&
              Contains(lines[5], "-> failed error=5"))
      << lines[5];
  // Controls other than the pass-through are named by their code in hexadecimal.
  EXPECT_TRUE(Contains(lines[6], "IOCTL handle=0x40 code=0x41018") &&
              Contains(lines[6], "failed error=5"))
      << lines[6];
  EXPECT_TRUE(Contains(lines[7], "CLOSE handle=0x40 -> ok")) << lines[7];
  for (const std::string& line : lines) {
    // The first character that is neither a digit nor a dot must also be the first "s" of the
    // line. In "0.012s OPEN" both searches give 5, whereas a line without a leading time would
    // give different positions.
    EXPECT_EQ(line.find_first_not_of("0123456789."), line.find('s')) << "starts with the time";
    // Only device controls carry the time they took; opens, closes and the version line are left
    // out of this check.
    if (!Contains(line, "OPEN") && !Contains(line, "CLOSE") && !Contains(line, "TRACE")) {
      EXPECT_TRUE(Contains(line, " elapsed=")) << line;
    }
  }
}

TEST_F(TraceTest, AppendsAcrossMachinesAndLeavesOtherServicesAlone) {
  // Each pass makes a wrapper and destroys it at the end of the block, so the second one opens a
  // file that already has content.
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<Machine> traced = WrapWithTrace(&fake_, File().c_str());
    ASSERT_NE(traced, nullptr);
    traced->devices().CloseHandle(0x40);
    // Comparing addresses shows that these services are passed through as they are, with no
    // tracing object in between.
    EXPECT_EQ(&traced->files(), &fake_.files());
    EXPECT_EQ(&traced->random(), &fake_.random());
  }
  // Each machine's run starts with its own version line.
  std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  // Two runs of a version line and a close each. The second run's version line is at index 2,
  // which proves that the file was extended and not started anew.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(Contains(lines[0], "TRACE version=3") && Contains(lines[2], "TRACE version=3"));
  struct stat info;
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  // The mask drops the file type bits. What remains must let the owner alone read and write the
  // trace.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, TheEnvironmentNamesTheFile) {
  ::unsetenv("ZEPHYR_TRACE");
  // An unset variable, an empty one and a path that cannot be created all give null. The caller
  // then has no traced machine and has to go on with its own.
  EXPECT_EQ(WrapWithTraceFromEnvironment(&fake_), nullptr);
  ::setenv("ZEPHYR_TRACE", "", 1);
  EXPECT_EQ(WrapWithTraceFromEnvironment(&fake_), nullptr);
  ::setenv("ZEPHYR_TRACE", (dir_.path() + "/no/such/dir/trace.log").c_str(), 1);
  EXPECT_EQ(WrapWithTraceFromEnvironment(&fake_), nullptr);
  ::setenv("ZEPHYR_TRACE", File().c_str(), 1);
  // The variable belongs to the whole process. It is cleared right after this call and before the
  // assertion, which could leave the test early and pass the setting on to later tests.
  std::unique_ptr<Machine> traced = WrapWithTraceFromEnvironment(&fake_);
  ::unsetenv("ZEPHYR_TRACE");
  ASSERT_NE(traced, nullptr);
  traced->devices().CloseHandle(0x40);
  // The version line and the close, which shows that the file named by the variable is the one
  // written.
  EXPECT_EQ(Lines(dir_.Read("trace.log")).size(), 2u);
}

// A registry whose run-once write is refused with a reason, as the Linux registry refuses a
// program others may change.
class RefusingRunOnce : public Registry {
 public:
  bool CreateKey(Hive, const std::string&, Handle* key) override {
    *key = 3;
    return true;
  }
  bool OpenKey(Hive, const std::string&, Handle* key) override {
    *key = 3;
    return true;
  }
  bool SetString(Handle, const std::string&, const std::string&) override {
    // The note is added while the traced call is still running. The wrapper puts it in brackets at
    // the end of that call's line, so the reason stands next to the error number.
    AddTraceNote("run-once refused: /tmp/upd may be changed by others");
    SetLastError(kErrorAccessDenied);
    return false;
  }
  bool GetString(Handle, const std::string&, std::string* value) override {
    *value = "x";
    return true;
  }
  bool DeleteValue(Handle, const std::string&) override { return true; }
  bool CloseKey(Handle) override { return true; }
};

// Lets a test choose the registry. registryPtr must be set before the machine is used, because
// registry() dereferences it without a check.
struct RegistryMachine : testing::FakeMachine {
  Registry* registryPtr = nullptr;
  Registry& registry() override { return *registryPtr; }
};

// The check after the restart that could not be registered is in the trace, with the reason
// and without the value's data.
TEST_F(TraceTest, RegistryWritesWithTheirOutcomeAndReason) {
  RefusingRunOnce refusing;
  RegistryMachine machine;
  machine.registryPtr = &refusing;
  // SetUp prepares fake_ only, so this separate machine needs its drive double set here.
  machine.devicesPtr = &drive_;
  std::unique_ptr<Machine> traced = WrapWithTrace(&machine, File().c_str());
  ASSERT_NE(traced, nullptr);
  Registry& registry = traced->registry();
  Handle key = kNullHandle;
  // The later calls pass only the handle, yet their lines name the whole key. The wrapper has to
  // remember which path belongs to the handle it saw here.
  ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine,
                                 "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", &key));
  EXPECT_FALSE(registry.SetString(key, "CVFWUpdate", "/tmp/upd /CVCHECK 0 KM0M"));
  EXPECT_EQ(LastError(), kErrorAccessDenied) << "the caller still sees the error";
  std::string value;
  // Reading a value and closing the key succeed but leave no line. Of the five registry calls just
  // three are traced, which together with the version line makes four.
  EXPECT_TRUE(registry.GetString(key, "CVFWUpdate", &value));
  EXPECT_TRUE(registry.DeleteValue(key, "CVFWUpdate"));
  EXPECT_TRUE(registry.CloseKey(key));
  const std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  ASSERT_EQ(lines.size(), 4u);
  const char* const kKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
  // Cuts off the time, which is everything up to the first space, so the rest can be compared
  // exactly.
  EXPECT_EQ(lines[1].substr(lines[1].find(' ') + 1),
            std::string("REGISTRY CREATE-KEY ") + kKey + " -> ok");
  EXPECT_EQ(lines[2].substr(lines[2].find(' ') + 1),
            std::string("REGISTRY SET-VALUE ") + kKey +
                " value=CVFWUpdate -> failed error=5 [run-once refused: /tmp/upd may be changed "
                "by others]");
  EXPECT_EQ(lines[3].substr(lines[3].find(' ') + 1),
            std::string("REGISTRY DELETE-VALUE ") + kKey + " value=CVFWUpdate -> ok");
  // The refused call had /CVCHECK in its data. The trace may name the value but must not contain
  // what was to be stored in it.
  EXPECT_EQ(dir_.Read("trace.log").find("/CVCHECK"), std::string::npos) << "the data is traced";
}

// ---- What a replay needs ----

// A drive at handle 0x50 that answers with data: INQUIRY (96 bytes), READ BUFFER (2048 bytes of
// a pattern), WRITE BUFFER, the address and the descriptor. Its open adds a note naming a
// folder under the home folder.
class DataDrive : public Devices {
 public:
  std::string noteFolder;
  // Byte i is i * 7 + 3, cut to eight bits: 3, 10, 17 and so on, and for i = 37 the sum 262
  // becomes 6. The bytes depend on the index alone, so the test can rebuild the data and compute
  // the expected digest by itself.
  static std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
  }
  Handle CreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) override {
    // The second folder is the first one's name with an "a" added: for .../home/ann it is
    // .../home/anna/x. Replacing the home folder by plain text search would damage it.
    AddTraceNote("state in " + noteFolder + "/zephyr, spare in " + noteFolder + "a/x");
    return 0x50;
  }
  bool DeviceIoControl(Handle, std::uint32_t code, void* in, std::uint32_t, void* out,
                       std::uint32_t outSize, std::uint32_t* returned) override {
    // This request and the next write through returned, so the caller must pass a real pointer.
    // The pass-through below leaves it alone, and the test passes null there.
    if (code == kIoctlScsiGetAddress) {
      const ScsiAddress address{8, 2, 0, 1, 0};
      std::memcpy(out, &address, sizeof address);
      *returned = sizeof address;
      return true;
    }
    if (code == kIoctlStorageQueryProperty) {
      // One byte value fills the whole reply, so 40 bytes must show up in the trace as "ab" forty
      // times.
      std::memset(out, 0xAB, outSize);
      *returned = outSize;
      return true;
    }
    // Every other control code is taken for a pass-through, so the input must be a
    // PassThroughBlock.
    auto* block = static_cast<PassThroughBlock*>(in);
    if (block->sptd.DataIn == kScsiDataIn) {
      // Goes by the transfer length and not by the command bytes, so the caller's buffer has to
      // hold that many bytes.
      const std::vector<std::uint8_t> data = Pattern(block->sptd.DataTransferLength);
      std::memcpy(block->sptd.DataBuffer, data.data(), data.size());
    }
    // The transfer length is left alone, so the trace reports the full request as transferred.
    block->sptd.ScsiStatus = 0;
    block->sptd.SenseInfoLength = 0;
    return true;
  }
  bool CloseHandle(Handle) override { return true; }
};

// Says yes for any SID. The result goes through the pointer, while the nonzero return value says
// that the check itself worked.
int MemberOfAdministrators(Handle, void*, int* isMember) {
  *isMember = 1;
  return 1;
}

TEST_F(TraceTest, RecordsWhatAReplayNeedsAndNothingPersonal) {
  // Declared before the traced machine and therefore destroyed after it, so the wrapper does not
  // outlive the drive it calls.
  DataDrive drive;
  drive.noteFolder = dir_.path() + "/home/ann";
  fake_.devicesPtr = &drive;
  fake_.drives.roots = {"C:\\", "E:\\"};
  fake_.drives.types["E:\\"] = kDriveCdrom;
  // The fake loader finds a library by name and an entry point by its name within that library.
  fake_.moduleTable.libraries["advapi32.dll"] = {
      {"CheckTokenMembership", reinterpret_cast<void*>(&MemberOfAdministrators)}};
  const char* home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string savedHome = home != nullptr ? home : "";
  ::setenv("HOME", (dir_.path() + "/home/ann/").c_str(), 1);
  // HOME has the test's value only while the wrapper is being made, so the wrapper must take the
  // home folder at that moment. The value ends in a slash, which must not keep it from matching
  // the folder in the note.
  std::unique_ptr<Machine> traced = WrapWithTrace(&fake_, File().c_str());
  ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_NE(traced, nullptr);

  // The start-up's questions.
  OsVersionInfo version{};
  version.dwOSVersionInfoSize = sizeof version;
  EXPECT_TRUE(traced->security().GetVersionEx(&version));
  Handle advapi = traced->modules().LoadLibrary("advapi32.dll");
  auto check = reinterpret_cast<CheckTokenMembershipFn>(
      traced->modules().GetProcAddress(advapi, "CheckTokenMembership"));
  ASSERT_NE(check, nullptr);
  int member = 0;
  // This goes through the entry point the traced loader returned, so the call is recorded and the
  // answer still reaches the caller.
  EXPECT_EQ(check(kNullHandle, nullptr, &member), 1);
  EXPECT_EQ(member, 1) << "the caller gets the answer";
  // Three equal answers should leave one line. The change to 932 should add a second, so four
  // calls make two lines.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(traced->locale().AnsiCodePage(), 1252u);
  fake_.localeFake.codePage = 932;
  EXPECT_EQ(traced->locale().AnsiCodePage(), 932u);
  char roots[16] = {};
  // The first call only asks for the size, which includes the null that ends the list. The second
  // reports what it wrote without that null, hence the difference of one.
  const std::uint32_t size = traced->logicalDrives().GetLogicalDriveStrings(0, nullptr);
  ASSERT_EQ(traced->logicalDrives().GetLogicalDriveStrings(sizeof roots, roots), size - 1);
  EXPECT_EQ(traced->logicalDrives().GetDriveType("E:\\"), kDriveCdrom);

  // The drive's answers.
  Devices& devices = traced->devices();
  Handle e = devices.CreateFile("\\\\.\\E:", kGenericRead | kGenericWrite, 3, kOpenExisting, 0);
  ScsiAddress address{};
  std::uint32_t returned = 0;
  EXPECT_TRUE(
      devices.DeviceIoControl(e, kIoctlScsiGetAddress, &address, 8, &address, 8, &returned));
  StorageDeviceDescriptor descriptor{};
  EXPECT_TRUE(devices.DeviceIoControl(e, kIoctlStorageQueryProperty, &descriptor, 40, &descriptor,
                                      40, &returned));
  // Large enough for the longer of the two reads. INQUIRY and READ BUFFER use it in turn, and the
  // expected bytes are computed anew from the pattern, not taken from here.
  std::vector<std::uint8_t> buffer(2048);
  PassThroughBlock inquiry = Inquiry();
  inquiry.sptd.DataBuffer = buffer.data();
  EXPECT_TRUE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &inquiry, sizeof inquiry,
                                      &inquiry, sizeof inquiry, nullptr));
  // Taken from the INQUIRY template, with only the operation code, length and buffer replaced; the
  // other command bytes keep the template's values, which the drive double does not look at.
  PassThroughBlock read = Inquiry();
  read.sptd.Cdb[0] = 0x3C;
  read.sptd.DataTransferLength = 2048;
  read.sptd.DataBuffer = buffer.data();
  EXPECT_TRUE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &read, sizeof read, &read,
                                      sizeof read, nullptr));
  // Data to be sent. The digest expected in the trace is computed from this same vector, which the
  // double leaves unchanged.
  std::vector<std::uint8_t> firmware = DataDrive::Pattern(4096);
  PassThroughBlock write = Inquiry();
  write.sptd.Cdb[0] = 0x3B;
  write.sptd.DataIn = kScsiDataOut;
  write.sptd.DataTransferLength = 4096;
  write.sptd.DataBuffer = firmware.data();
  EXPECT_TRUE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &write, sizeof write, &write,
                                      sizeof write, nullptr));

  const std::string text = dir_.Read("trace.log");
  const std::vector<std::string> lines = Lines(text);
  // Returns the first line that contains the text. A missing line is reported with the whole trace
  // and gives an empty string, so the remaining checks still run. A fatal assertion cannot be used
  // here, as it needs a function without a return value.
  auto line = [&](const std::string& part) {
    for (const std::string& l : lines)
      if (Contains(l, part)) return l;
    ADD_FAILURE() << "no line with \"" << part << "\" in\n" << text;
    return std::string();
  };
  EXPECT_TRUE(Contains(line("OS VERSION"), "-> ok family=NT platform=2 major="));
  EXPECT_TRUE(Contains(line("OS CHECK-MEMBERSHIP"), "-> ok member=yes"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return Contains(l, "OS CODE-PAGE"); }),
            2)
      << "once, and once more when it changed";
  EXPECT_TRUE(Contains(line("OS CODE-PAGE -> 932"), "932"));
  // The search takes the first matching line, so the call that only asked for the size must not
  // have left an earlier line without the list.
  EXPECT_TRUE(Contains(line("LOGICAL-DRIVES"), "LOGICAL-DRIVES -> C:\\ E:\\"));
  EXPECT_TRUE(Contains(line("DRIVE-TYPE"), "DRIVE-TYPE E:\\ -> 5"));
  // The reply is the structure's bytes in memory order: the length 8 as a little-endian 32-bit
  // number, 08000000, then 02, 00, 01 and 00 for the four single-byte fields.
  EXPECT_TRUE(Contains(line("code=0x41018"), "-> ok returned=8 reply=0800000002000100"));
  std::string descriptorHex;
  for (int i = 0; i < 40; ++i) descriptorHex += "ab";
  EXPECT_TRUE(Contains(line("code=0x2D1400"), "-> ok returned=40 reply=" + descriptorHex));
  // Small data in full, large data by its SHA-256 only, data sent by its SHA-256 only.
  const std::vector<std::uint8_t> inquiryData = DataDrive::Pattern(96);
  std::string inquiryHex;
  // Two digits for each byte, the high half first: 3 becomes "03" and 10 becomes "0a".
  for (std::uint8_t b : inquiryData) {
    static const char kDigits[] = "0123456789abcdef";
    inquiryHex += kDigits[b >> 4];
    inquiryHex += kDigits[b & 15];
  }
  // 96 bytes are below the limit of 512 that the version line announces, so both the digest and
  // the data itself are expected.
  EXPECT_TRUE(Contains(line("cdb=12 "),
                       "transferred=96 sense=none in-sha256=" + digest::Sha256Hex(inquiryData) +
                           " in-data=" + inquiryHex + " elapsed="));
  // 2048 bytes exceed that limit. The digest must be followed directly by the elapsed time, with
  // no data between them.
  const std::string readLine = line("cdb=3c ");
  EXPECT_TRUE(
      Contains(readLine, " in-sha256=" + digest::Sha256Hex(DataDrive::Pattern(2048)) + " elapsed="))
      << readLine;
  EXPECT_FALSE(Contains(readLine, "in-data=")) << "2048 bytes are over the limit";
  const std::string writeLine = line("cdb=3b ");
  EXPECT_TRUE(Contains(writeLine, "-> ok status=0x00 transferred=4096 sense=none out-sha256=" +
                                      digest::Sha256Hex(firmware) + " elapsed="))
      << writeLine;
  // Rules out in-sha256 and in-data together: a command that sends data has no received data to
  // record.
  EXPECT_FALSE(Contains(writeLine, "in-")) << writeLine;
  // The home folder is "~"; a folder whose name only starts like it stays.
  EXPECT_TRUE(
      Contains(line("OPEN"), "[state in ~/zephyr, spare in " + dir_.path() + "/home/anna/x]"))
      << line("OPEN");
  // The slash after the name matters. The folder /home/anna may stay in the trace, while a path
  // inside the home folder itself may not appear anywhere.
  EXPECT_FALSE(Contains(text, "/home/ann/")) << text;
}

// ---- ASPI ----

// A manager that completes every request before it returns.
struct AspiDouble {
  static std::uint32_t Support() { return 0x0101; }
  static std::uint32_t Send(void* request) {
    // The first byte of each request is its command code. It decides which structure the memory is
    // read as.
    auto* bytes = static_cast<std::uint8_t*>(request);
    if (bytes[0] == kScHaInquiry) {
      auto* srb = static_cast<SrbHaInquiry*>(request);
      srb->HA_Count = 2;
      srb->SRB_Status = kSsComp;
      return kSsComp;
    }
    if (bytes[0] == kScGetDevType) {
      auto* srb = static_cast<SrbGetDevType*>(request);
      srb->SRB_DeviceType = kDtypeCdrom;
      srb->SRB_Status = kSsComp;
      return kSsComp;
    }
    // Anything else is treated as an execute request, so the caller must pass a structure of that
    // size.
    auto* srb = static_cast<SrbExecScsiCmd*>(request);
    // The key goes to byte 2 and the additional code to byte 12. The qualifier in byte 13 keeps
    // the caller's zero, so the trace shows 6/29/00.
    srb->SenseArea[2] = 0x06;
    srb->SenseArea[12] = 0x29;
    srb->SRB_TargStat = 0x02;
    srb->SRB_Status = kSsErr;
    return kSsErr;
  }
};

TEST_F(TraceTest, AspiRequestsAreTracedWithTheirOutcome) {
  fake_.moduleTable.libraries["WNASPI32"] = {
      {"GetASPI32SupportInfo", reinterpret_cast<void*>(&AspiDouble::Support)},
      {"SendASPI32Command", reinterpret_cast<void*>(&AspiDouble::Send)},
  };
  std::unique_ptr<Machine> traced = WrapWithTrace(&fake_, File().c_str());
  ASSERT_NE(traced, nullptr);
  Modules& modules = traced->modules();
  Handle aspi = modules.LoadLibrary("WNASPI32");
  auto support = reinterpret_cast<GetAspi32SupportInfoFn>(
      modules.GetProcAddress(aspi, "GetASPI32SupportInfo"));
  auto send =
      reinterpret_cast<SendAspi32CommandFn>(modules.GetProcAddress(aspi, "SendASPI32Command"));
  ASSERT_NE(send, nullptr);
  // The trace hands out a function of its own in place of the manager's; without that, requests
  // sent through the pointer would pass unrecorded.
  EXPECT_NE(reinterpret_cast<void*>(send), reinterpret_cast<void*>(&AspiDouble::Send));
  EXPECT_EQ(support(), 0x0101u);

  SrbHaInquiry inquiry{};
  inquiry.SRB_Cmd = kScHaInquiry;
  send(&inquiry);
  EXPECT_EQ(inquiry.HA_Count, 2) << "the caller gets the manager's answer";
  SrbGetDevType type{};
  type.SRB_Cmd = kScGetDevType;
  // Adapter 1 and target 3 are distinct nonzero values, so the trace would show it if the two were
  // swapped or dropped.
  type.SRB_HaId = 1;
  type.SRB_Target = 3;
  send(&type);

  // With an event, as the drive access object sends it, and without.
  for (bool notify : {true, false}) {
    SrbExecScsiCmd srb{};
    srb.SRB_Cmd = kScExecScsiCmd;
    srb.SRB_HaId = 1;
    srb.SRB_Target = 3;
    srb.SRB_Flags = kSrbDirIn | (notify ? kSrbEventNotify : 0);
    srb.SRB_BufLen = 96;
    srb.SRB_SenseLen = kAspiSenseLen;
    srb.SRB_CDBLen = 12;
    srb.CDBByte[0] = 0x12;
    Handle event = traced->clock().CreateEvent(true, false);
    // With kSrbEventNotify set, this field carries an event handle and not a callback address.
    if (notify) srb.SRB_PostProc = reinterpret_cast<void*>(event);
    // The double completes the request before it returns and does not signal the event, so the
    // status can be read at once in both passes.
    send(&srb);
    EXPECT_EQ(srb.SRB_Status, kSsErr);
    traced->clock().CloseEvent(event);
  }

  std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  // The version line, the support query, the adapter inquiry, the device type and two executes.
  // Loading the library and looking up its entries leave no lines.
  ASSERT_EQ(lines.size(), 6u) << dir_.Read("trace.log");
  EXPECT_TRUE(Contains(lines[1], "ASPI SUPPORT-INFO -> 0x00000101")) << lines[1];
  EXPECT_TRUE(Contains(lines[2], "ASPI HA-INQUIRY ha=0 -> status=0x01 adapters=2")) << lines[2];
  EXPECT_TRUE(Contains(lines[3], "ASPI GET-DEV-TYPE ha=1 target=3 lun=0 -> status=0x01 type=5"))
      << lines[3];
  // The lines of both passes must look alike: whether the caller asked for an event makes no
  // difference to what is recorded.
  for (int i : {4, 5}) {
    EXPECT_TRUE(Contains(lines[i], "ASPI EXEC ha=1 target=3 lun=0 cdb=12 00 ") &&
                Contains(lines[i],
                         "dir=in length=96 -> status=0x04 hastat=0x00 targstat=0x02 "
                         "sense=6/29/00 elapsed="))
        << lines[i];
  }
  modules.FreeLibrary(aspi);
}

// The Linux machine traced: a pass-through on a device that is not a drive.
TEST(HostTraceTest, TracesTheLinuxMachinesPassThrough) {
  // Separate directories stand for the system tree, the device folder and the state folder, so the
  // test does not depend on the drives of the computer it runs on.
  ScratchDir sys, dev, out;
  host::testing::AddBlockDevice(sys, "sr0", 5, "0:0:0:0");
  // /dev/null can be opened for reading and writing but does not accept SCSI requests. The open
  // therefore succeeds and the failure comes from the pass-through.
  dev.Link("sr0", "/dev/null");
  host::HostOptions options;
  options.sysRoot = sys.path();
  options.devRoot = dev.path();
  options.stateDir = out.path();
  host::HostMachine machine(options);
  std::string file = out.path() + "/trace.log";
  std::unique_ptr<Machine> traced = WrapWithTrace(&machine, file.c_str());
  // sr0 is the only drive in the prepared tree and answers to the letter D.
  Handle d =
      traced->devices().CreateFile("\\\\.\\D:", kGenericRead | kGenericWrite, 3, kOpenExisting, 0);
  ASSERT_NE(d, kInvalidHandle);
  std::uint8_t data[96];
  PassThroughBlock block = Inquiry();
  // The template has no buffer, and this request goes to the real Linux code, so it is given
  // memory of the 96 bytes it announces.
  block.sptd.DataBuffer = data;
  EXPECT_FALSE(traced->devices().DeviceIoControl(d, kIoctlScsiPassThroughDirect, &block,
                                                 sizeof(block), &block, sizeof(block), nullptr));
  traced->devices().CloseHandle(d);
  std::vector<std::string> lines = Lines(out.Read("trace.log"));
  // The version line, the open, the pass-through and the close, which puts the pass-through at
  // index 2.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(Contains(lines[2], "PASS-THROUGH") && Contains(lines[2], "dir=in length=96") &&
              Contains(lines[2], "-> failed error=1"))
      << lines[2];
}

}  // namespace
}  // namespace platform
