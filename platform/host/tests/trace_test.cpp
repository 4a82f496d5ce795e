// The command trace over the machine doubles and over the Linux machine: one line per device
// control and per ASPI request, with its outcome.
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/host_machine.h"
#include "platform/host/tests/fixtures.h"
#include "platform/scsi.h"
#include "platform/testing/fake_machine.h"

namespace platform {
namespace {

using host::testing::ScratchDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// One drive at handle 0x40: answers the pass-through with the configured status and sense.
class DriveDouble : public Devices {
 public:
  std::uint8_t status = 0;
  std::vector<std::uint8_t> sense;
  std::uint32_t failWith = 0;  // a failing call's error
  Handle CreateFile(const char* path, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) override {
    if (std::strcmp(path, "\\\\.\\E:") != 0) {
      SetLastError(kErrorFileNotFound);
      return kInvalidHandle;
    }
    return 0x40;
  }
  bool DeviceIoControl(Handle, std::uint32_t code, void* in, std::uint32_t, void*, std::uint32_t,
                       std::uint32_t*) override {
    if (failWith != 0) {
      SetLastError(failWith);
      return false;
    }
    if (code == kIoctlScsiPassThroughDirect) {
      auto* block = static_cast<PassThroughBlock*>(in);
      block->sptd.ScsiStatus = status;
      if (!sense.empty()) std::memcpy(block->sense, sense.data(), sense.size());
      block->sptd.SenseInfoLength = static_cast<std::uint8_t>(sense.size());
      if (!sense.empty()) block->sptd.DataTransferLength = 0;
    }
    SetLastError(kErrorSuccess);
    return true;
  }
  bool CloseHandle(Handle) override { return true; }
};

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
  void SetUp() override { fake_.devicesPtr = &drive_; }
  std::string File() const { return dir_.path() + "/trace.log"; }
  ScratchDir dir_;
  testing::FakeMachine fake_;
  DriveDouble drive_;
};

TEST_F(TraceTest, OneLinePerDeviceControlWithItsOutcome) {
  std::unique_ptr<Machine> traced = WrapWithTrace(&fake_, File().c_str());
  ASSERT_NE(traced, nullptr);
  Devices& devices = traced->devices();
  EXPECT_EQ(devices.CreateFile("\\\\.\\D:", kGenericRead | kGenericWrite, 3, kOpenExisting, 0),
            kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound) << "the caller still sees the error";
  Handle e = devices.CreateFile("\\\\.\\E:", kGenericRead | kGenericWrite, 3, kOpenExisting, 0);
  ASSERT_EQ(e, 0x40);

  PassThroughBlock good = Inquiry();
  EXPECT_TRUE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &good, sizeof(good), &good,
                                      sizeof(good), nullptr));
  drive_.status = 0x02;
  drive_.sense = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x01};
  PassThroughBlock noDisc = Inquiry();
  noDisc.sptd.Cdb[0] = 0x00;
  noDisc.sptd.DataIn = kScsiDataUnspecified;
  noDisc.sptd.DataTransferLength = 0;
  EXPECT_TRUE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &noDisc, sizeof(noDisc),
                                      &noDisc, sizeof(noDisc), nullptr));
  drive_.failWith = kErrorAccessDenied;
  PassThroughBlock refused = Inquiry();
  refused.sptd.Cdb[0] = 0x3B;
  refused.sptd.DataIn = kScsiDataOut;
  refused.sptd.DataTransferLength = 0x8000;
  EXPECT_FALSE(devices.DeviceIoControl(e, kIoctlScsiPassThroughDirect, &refused, sizeof(refused),
                                       &refused, sizeof(refused), nullptr));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  ScsiAddress address{};
  EXPECT_FALSE(devices.DeviceIoControl(e, kIoctlScsiGetAddress, &address, 8, &address, 8, nullptr));
  EXPECT_TRUE(devices.CloseHandle(e));

  std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  ASSERT_EQ(lines.size(), 7u) << dir_.Read("trace.log");
  EXPECT_TRUE(Contains(lines[0], "OPEN \\\\.\\D:")) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "failed error=2")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "handle=0x40")) << lines[1];
  EXPECT_TRUE(Contains(lines[2],
                       "PASS-THROUGH handle=0x40 cdb=12 00 00 00 60 00 00 00 00 00 00 00 "
                       "dir=in length=96 -> ok status=0x00 transferred=96 sense=none"))
      << lines[2];
  EXPECT_TRUE(Contains(lines[3], "cdb=00 00") && Contains(lines[3], "dir=none length=0") &&
              Contains(lines[3], "-> ok status=0x02 transferred=0 sense=2/3A/01"))
      << lines[3];
  EXPECT_TRUE(Contains(lines[4], "cdb=3b ") && Contains(lines[4], "dir=out length=32768") &&
              Contains(lines[4], "-> failed error=5"))
      << lines[4];
  EXPECT_TRUE(Contains(lines[5], "IOCTL handle=0x40 code=0x41018") &&
              Contains(lines[5], "failed error=5"))
      << lines[5];
  EXPECT_TRUE(Contains(lines[6], "CLOSE handle=0x40 -> ok")) << lines[6];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_not_of("0123456789."), line.find('s')) << "starts with the time";
    if (!Contains(line, "OPEN") && !Contains(line, "CLOSE")) {
      EXPECT_TRUE(Contains(line, " elapsed=")) << line;
    }
  }
}

TEST_F(TraceTest, AppendsAcrossMachinesAndLeavesOtherServicesAlone) {
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<Machine> traced = WrapWithTrace(&fake_, File().c_str());
    ASSERT_NE(traced, nullptr);
    traced->devices().CloseHandle(0x40);
    EXPECT_EQ(&traced->registry(), &fake_.registry());
    EXPECT_EQ(&traced->security(), &fake_.security());
    EXPECT_EQ(&traced->logicalDrives(), &fake_.logicalDrives());
  }
  EXPECT_EQ(Lines(dir_.Read("trace.log")).size(), 2u);
  struct stat info;
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, TheEnvironmentNamesTheFile) {
  ::unsetenv("ZEPHYR_TRACE");
  EXPECT_EQ(WrapWithTraceFromEnvironment(&fake_), nullptr);
  ::setenv("ZEPHYR_TRACE", "", 1);
  EXPECT_EQ(WrapWithTraceFromEnvironment(&fake_), nullptr);
  ::setenv("ZEPHYR_TRACE", (dir_.path() + "/no/such/dir/trace.log").c_str(), 1);
  EXPECT_EQ(WrapWithTraceFromEnvironment(&fake_), nullptr);
  ::setenv("ZEPHYR_TRACE", File().c_str(), 1);
  std::unique_ptr<Machine> traced = WrapWithTraceFromEnvironment(&fake_);
  ::unsetenv("ZEPHYR_TRACE");
  ASSERT_NE(traced, nullptr);
  traced->devices().CloseHandle(0x40);
  EXPECT_EQ(Lines(dir_.Read("trace.log")).size(), 1u);
}

// ---- ASPI ----

// A manager that completes every request before it returns.
struct AspiDouble {
  static std::uint32_t Support() { return 0x0101; }
  static std::uint32_t Send(void* request) {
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
    auto* srb = static_cast<SrbExecScsiCmd*>(request);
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
  EXPECT_NE(reinterpret_cast<void*>(send), reinterpret_cast<void*>(&AspiDouble::Send));
  EXPECT_EQ(support(), 0x0101u);

  SrbHaInquiry inquiry{};
  inquiry.SRB_Cmd = kScHaInquiry;
  send(&inquiry);
  EXPECT_EQ(inquiry.HA_Count, 2) << "the caller gets the manager's answer";
  SrbGetDevType type{};
  type.SRB_Cmd = kScGetDevType;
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
    if (notify) srb.SRB_PostProc = reinterpret_cast<void*>(event);
    send(&srb);
    EXPECT_EQ(srb.SRB_Status, kSsErr);
    traced->clock().CloseEvent(event);
  }

  std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  ASSERT_EQ(lines.size(), 5u) << dir_.Read("trace.log");
  EXPECT_TRUE(Contains(lines[0], "ASPI SUPPORT-INFO -> 0x00000101")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "ASPI HA-INQUIRY ha=0 -> status=0x01 adapters=2")) << lines[1];
  EXPECT_TRUE(Contains(lines[2], "ASPI GET-DEV-TYPE ha=1 target=3 lun=0 -> status=0x01 type=5"))
      << lines[2];
  for (int i : {3, 4}) {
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
  ScratchDir sys, dev, out;
  host::testing::AddBlockDevice(sys, "sr0", 5, "0:0:0:0");
  dev.Link("sr0", "/dev/null");
  host::HostOptions options;
  options.sysRoot = sys.path();
  options.devRoot = dev.path();
  options.stateDir = out.path();
  host::HostMachine machine(options);
  std::string file = out.path() + "/trace.log";
  std::unique_ptr<Machine> traced = WrapWithTrace(&machine, file.c_str());
  Handle d =
      traced->devices().CreateFile("\\\\.\\D:", kGenericRead | kGenericWrite, 3, kOpenExisting, 0);
  ASSERT_NE(d, kInvalidHandle);
  std::uint8_t data[96];
  PassThroughBlock block = Inquiry();
  block.sptd.DataBuffer = data;
  EXPECT_FALSE(traced->devices().DeviceIoControl(d, kIoctlScsiPassThroughDirect, &block,
                                                 sizeof(block), &block, sizeof(block), nullptr));
  traced->devices().CloseHandle(d);
  std::vector<std::string> lines = Lines(out.Read("trace.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(Contains(lines[1], "PASS-THROUGH") && Contains(lines[1], "dir=in length=96") &&
              Contains(lines[1], "-> failed error=1"))
      << lines[1];
}

}  // namespace
}  // namespace platform
