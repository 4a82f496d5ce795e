// The simulated machine through the platform interfaces, as the program reaches it.
#include "sim/os/sim_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "data/sha256.h"
#include "platform/power.h"
#include "platform/scsi.h"
#include "platform/services.h"
#include "sim/tests/cdb.h"
#include "sim/tests/machine_fixture.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

using ::sim::testing::Cdb;
// Nanoseconds in one second, the unit that Nanos(), Advance() and RealNanos() of the clocks work
// in.
constexpr std::int64_t kSecond = 1'000'000'000LL;

using ::sim::testing::MachineFixture;

// Builds a machine from a fixture file. The check is EXPECT because gtest's fatal ASSERT macros
// need a void function. A bad fixture therefore reports its reason and still returns null, which
// the tests dereference without a further check.
std::unique_ptr<SimMachine> Load(const std::string& name) {
  std::string error;
  auto machine = SimMachine::FromFile(MachineFixture(name), &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine;
}

// Same contract as Load, for a description written inside the test: a rejected one is reported
// with its reason and comes back null.
std::unique_ptr<SimMachine> FromJson(const std::string& json) {
  std::string error;
  auto machine = SimMachine::FromJson(json, &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine;
}

// Opens with both read and write access, which the pass-through needs; a handle opened for reading
// alone is refused with access denied when a command is sent. A failed open comes back as
// kInvalidHandle and is not reported here.
Handle OpenDrive(Machine& m, const char* path) {
  return m.devices().CreateFile(path, kGenericRead | kGenericWrite,
                                kFileShareRead | kFileShareWrite, kOpenExisting, 0);
}

// One pass-through request filled the way the program fills it.
struct Request {
  // Kept after Send, because the call writes its results into the same block: status, sense bytes
  // and the length really transferred.
  PassThroughBlock block{};
  bool ok = false;
  std::uint32_t error = 0;
  // Sends one command and keeps the outcome in block, ok and error. A true result means the
  // request was carried to the drive and back, not that the drive accepted it: a check condition
  // also returns true, with ScsiStatus 2 and the reason in block.sense. The CDB must hold at least
  // 12 bytes, and the timeout counts seconds of machine time.
  bool Send(Machine& m, Handle device, const Cdb& cdb, std::uint8_t direction, void* buffer,
            std::uint32_t length, std::uint32_t timeout = 108000) {
    // Starts from zero so that status and sense of an earlier request cannot be mistaken for this
    // one's when a Request is reused.
    block = PassThroughBlock{};
    block.sptd.Length = sizeof(ScsiPassThroughDirect);
    block.sptd.CdbLength = 12;
    block.sptd.SenseInfoLength = 24;
    block.sptd.DataIn = direction;
    block.sptd.DataTransferLength = length;
    block.sptd.TimeOutValue = timeout;
    // A command without data carries a null pointer, whatever the caller passed as buffer.
    block.sptd.DataBuffer = length != 0 ? buffer : nullptr;
    // The sense area is given as an offset from the start of the block, so it has to lie inside
    // the block passed to DeviceIoControl.
    block.sptd.SenseInfoOffset = offsetof(PassThroughBlock, sense);
    std::memcpy(block.sptd.Cdb, cdb.data(), 12);
    std::uint32_t returned = 0;
    // Cleared first, so that an error code read afterwards comes from this call and not from an
    // earlier failure.
    SetLastError(0);
    // One block serves as input and output, which is how status and sense get back to the caller.
    ok = m.devices().DeviceIoControl(device, kIoctlScsiPassThroughDirect, &block, sizeof block,
                                     &block, sizeof block, &returned);
    // Saved at once, because a later platform call may replace the last error before the test
    // looks at it.
    error = LastError();
    return ok;
  }
};

// ---- Device files ----

TEST(SimDevicesTest, OpensTheOpticalDrivesByTheirDevicePaths) {
  // Three machines cover the three reasons an open depends on: which letters are optical drives,
  // whether the user is an administrator, and whether the OS family has drive device files at all.
  auto nt = Load("nt_two_drives.json");
  auto user = Load("standard_user.json");
  auto nine = Load("9x_aspi.json");
  struct Case {
    const char* name;
    Machine* machine;
    const char* path;
    std::uint32_t access;
    std::uint32_t error;  // 0: opens
  } cases[] = {
      {"drive E", nt.get(), "\\\\.\\E:", kGenericRead | kGenericWrite, 0},
      {"lower-case letter", nt.get(), "\\\\.\\f:", kGenericRead | kGenericWrite, 0},
      {"fixed disc C", nt.get(), "\\\\.\\C:", kGenericRead | kGenericWrite, kErrorFileNotFound},
      {"no such letter", nt.get(), "\\\\.\\Q:", kGenericRead | kGenericWrite, kErrorFileNotFound},
      {"root path form", nt.get(), "E:\\", kGenericRead | kGenericWrite, kErrorFileNotFound},
      {"standard user, read/write", user.get(), "\\\\.\\E:", kGenericRead | kGenericWrite,
       kErrorAccessDenied},
      {"standard user, read only", user.get(), "\\\\.\\E:", kGenericRead, 0},
      {"9x has no drive device files", nine.get(), "\\\\.\\D:", kGenericRead | kGenericWrite,
       kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case, so an error code left by the previous case cannot satisfy this one.
    SetLastError(0);
    Handle h = c.machine->devices().CreateFile(c.path, c.access, kFileShareRead | kFileShareWrite,
                                               kOpenExisting, 0);
    if (c.error == 0) {
      EXPECT_NE(h, kInvalidHandle);
      EXPECT_TRUE(c.machine->devices().CloseHandle(h));
    } else {
      EXPECT_EQ(h, kInvalidHandle);
      EXPECT_EQ(LastError(), c.error);
    }
  }
  // Successful opens were closed in the loop, so a count above zero would mean that a refused open
  // or a close had left a handle behind.
  EXPECT_EQ(nt->OpenDeviceHandles(), 0u);
}

TEST(SimDevicesTest, PassThroughCarriesDataStatusAndSense) {
  auto m = Load("nt_two_drives.json");
  // Empties the command log so that the count of 1 checked at the end covers just the INQUIRY sent
  // below.
  m->DriveByLetter('E')->ClearCommands();
  Handle e = OpenDrive(*m, "\\\\.\\E:");
  Handle f = OpenDrive(*m, "\\\\.\\F:");
  Request r;

  std::uint8_t inquiry[96] = {};
  // INQUIRY goes through although the drive was just powered on: by the SCSI rules it does not
  // report a pending unit attention, unlike the TEST UNIT READY sent to drive F below.
  ASSERT_TRUE(r.Send(*m, e, ::sim::testing::InquiryCdb(96), kScsiDataIn, inquiry, 96));
  EXPECT_EQ(r.block.sptd.ScsiStatus, 0);
  EXPECT_EQ(r.block.sptd.DataTransferLength, 96u);
  // Bytes 8 to 15 of INQUIRY data are the vendor name, padded with spaces to eight characters,
  // hence the trailing space.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 8, 8), "VELMORA ");

  // Drive F reports its power-on reset once, then its open tray: check condition and sense.
  ASSERT_TRUE(r.Send(*m, f, ::sim::testing::TestUnitReadyCdb(), kScsiDataUnspecified, nullptr, 0));
  EXPECT_EQ(r.block.sptd.ScsiStatus, 2);
  // The sense key is the low half of byte 2. Key 6 is unit attention, and code 0x29 in byte 12
  // names the power-on or reset.
  EXPECT_EQ(r.block.sense[2] & 0x0F, 6);
  EXPECT_EQ(r.block.sense[12], 0x29);
  ASSERT_TRUE(r.Send(*m, f, ::sim::testing::TestUnitReadyCdb(), kScsiDataUnspecified, nullptr, 0));
  EXPECT_EQ(r.block.sptd.ScsiStatus, 2);
  // 0x70 marks fixed-format sense for the current command. Key 2 with 3A/02 reads as not ready, no
  // medium, tray open. It appears at the second attempt because the first one used up the reset
  // report.
  EXPECT_EQ(r.block.sense[0], 0x70);
  EXPECT_EQ(r.block.sense[2] & 0x0F, 2);
  EXPECT_EQ(r.block.sense[12], 0x3A);
  EXPECT_EQ(r.block.sense[13], 0x02);
  // On return the length field holds what was transferred, here nothing.
  EXPECT_EQ(r.block.sptd.DataTransferLength, 0u);

  // The drive received exactly what was sent.
  const auto commands = m->DriveByLetter('E')->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].opcode, 0x12);
  EXPECT_EQ(commands[0].dataLength, 96u);
  EXPECT_EQ(commands[0].direction, ::sim::Direction::kIn);
}

TEST(SimDevicesTest, PassThroughFailuresReportTheirErrorCodes) {
  auto m = Load("nt_two_drives.json");
  ::sim::Drive* e = m->DriveByLetter('E');
  Handle h = OpenDrive(*m, "\\\\.\\E:");
  Request r;

  // Opcode 0x00 is TEST UNIT READY, the command sent next. A transport fault makes the call itself
  // fail, so there is no SCSI status to read, just the Windows error.
  e->InjectFault({.kind = ::sim::FaultKind::kTransport, .opcode = 0x00});
  EXPECT_FALSE(r.Send(*m, h, ::sim::testing::TestUnitReadyCdb(), kScsiDataUnspecified, nullptr, 0));
  EXPECT_EQ(r.error, kErrorIoDevice);

  // No answer: the port driver gives up after the request's time-out, in machine time.
  e->InjectFault({.kind = ::sim::FaultKind::kTimeout, .opcode = 0x00});
  // Measured on the machine clock, not in real time. At this fixture's speed of 1000, the 20
  // seconds of waiting cost about 20 ms.
  std::int64_t start = m->machineClock().Nanos();
  EXPECT_FALSE(
      r.Send(*m, h, ::sim::testing::TestUnitReadyCdb(), kScsiDataUnspecified, nullptr, 0, 20));
  EXPECT_EQ(r.error, kErrorSemTimeout);
  EXPECT_GE(m->machineClock().Nanos() - start, 20 * kSecond);

  // A command slower than the time-out fails the same way.
  e->InjectFault({.kind = ::sim::FaultKind::kDelay, .opcode = 0x00, .seconds = 5});
  EXPECT_FALSE(
      r.Send(*m, h, ::sim::testing::TestUnitReadyCdb(), kScsiDataUnspecified, nullptr, 0, 2));
  EXPECT_EQ(r.error, kErrorSemTimeout);

  // A malformed request never reaches the drive.
  const std::size_t before = e->Commands().size();
  PassThroughBlock bad{};
  // Any value other than the structure's size makes the request invalid; the otherwise plausible
  // CDB length does not help.
  bad.sptd.Length = 13;
  bad.sptd.CdbLength = 12;
  SetLastError(0);
  EXPECT_FALSE(m->devices().DeviceIoControl(h, kIoctlScsiPassThroughDirect, &bad, sizeof bad, &bad,
                                            sizeof bad, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  bad.sptd.Length = sizeof(ScsiPassThroughDirect);
  // With the length now right, the sense area is the one thing at fault: 32 bytes starting 8
  // before the end of the block would run 24 bytes past it.
  bad.sptd.SenseInfoLength = 32;
  bad.sptd.SenseInfoOffset = sizeof bad - 8;  // sense would run past the block
  EXPECT_FALSE(m->devices().DeviceIoControl(h, kIoctlScsiPassThroughDirect, &bad, sizeof bad, &bad,
                                            sizeof bad, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(e->Commands().size(), before);

  // A handle opened for reading cannot send commands.
  Handle readOnly =
      m->devices().CreateFile("\\\\.\\E:", kGenericRead, kFileShareRead, kOpenExisting, 0);
  EXPECT_FALSE(
      r.Send(*m, readOnly, ::sim::testing::TestUnitReadyCdb(), kScsiDataUnspecified, nullptr, 0));
  EXPECT_EQ(r.error, kErrorAccessDenied);
  // A number that no open returned fails with a different code from a handle that lacks write
  // access, so callers can tell the two apart.
  EXPECT_FALSE(
      r.Send(*m, 0x4242, ::sim::testing::TestUnitReadyCdb(), kScsiDataUnspecified, nullptr, 0));
  EXPECT_EQ(r.error, kErrorInvalidHandle);
}

// Covers three outcomes of the address query: refused (E, F), answered (G), and successful but
// empty (H). The last one shows why a caller has to look at Length as well as at the return value.
TEST(SimDevicesTest, AddressQueryAnsweredRefusedOrEmpty) {
  auto m = Load("refused_addresses.json");
  struct Case {
    const char* path;
    bool ok;
    std::uint32_t length;
    std::uint8_t port, target;
  } cases[] = {
      {"\\\\.\\E:", false, 0, 0, 0},
      {"\\\\.\\F:", false, 0, 0, 0},
      {"\\\\.\\G:", true, 8, 1, 0},
      {"\\\\.\\H:", true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Handle h = OpenDrive(*m, c.path);
    ScsiAddress address{};
    // A marker that no case expects. For drive H it proves that the zero Length was written by the
    // call and not just left over from initialisation.
    address.Length = 99;
    SetLastError(0);
    bool ok = m->devices().DeviceIoControl(h, kIoctlScsiGetAddress, &address, sizeof address,
                                           &address, sizeof address, nullptr);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(address.Length, c.length);
      EXPECT_EQ(address.PortNumber, c.port);
      EXPECT_EQ(address.TargetId, c.target);
    } else {
      EXPECT_EQ(LastError(), kErrorInvalidFunction);
    }
    m->devices().CloseHandle(h);
  }

  // A test may refuse the query of a drive that answered it.
  m->DriveByLetter('G')->SetAddressQuery(::sim::AddressQuery::kRefused);
  // The same drive G that answered with port 1 in the loop now fails, so the setting acts on a
  // running machine without a new machine file.
  Handle g = OpenDrive(*m, "\\\\.\\G:");
  ScsiAddress address{};
  EXPECT_FALSE(m->devices().DeviceIoControl(g, kIoctlScsiGetAddress, &address, sizeof address,
                                            &address, sizeof address, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
}

// The query and its answer share one buffer: the zeroed bytes are read as the request and then
// overwritten with the descriptor.
TEST(SimDevicesTest, StorageDescriptorFillsTheQueryBlockInPlace) {
  auto m = Load("nt_two_drives.json");
  Handle h = OpenDrive(*m, "\\\\.\\E:");
  std::uint8_t block[40] = {};  // zero: device property, standard query
  std::uint32_t returned = 0;
  ASSERT_TRUE(m->devices().DeviceIoControl(h, kIoctlStorageQueryProperty, block, sizeof block,
                                           block, sizeof block, &returned));
  EXPECT_EQ(returned, 40u);
  // Copied out of the byte array instead of cast, which avoids alignment and aliasing trouble.
  StorageDeviceDescriptor d;
  std::memcpy(&d, block, sizeof d);
  EXPECT_EQ(d.DeviceType, 0x05);
  EXPECT_EQ(d.RemovableMedia, 1);
  EXPECT_EQ(d.BusType, 3u);
  // Size is the room the full descriptor needs and may exceed the 40 bytes returned, so the check
  // is a lower bound.
  EXPECT_GE(d.Size, 40u);
}

// ---- Logical drives, modules, security, clock, registry, files ----

TEST(SimMachineTest, LogicalDrivesListEveryRootWithItsType) {
  auto m = Load("nt_two_drives.json");
  LogicalDrives& drives = m->logicalDrives();
  // Five roots of four characters each, counting the NUL after each root, make 20. The explicit
  // length is needed because a string built from the bare literal would stop at the first NUL and
  // hold just "A:\".
  const std::string expected = std::string("A:\\\0C:\\\0E:\\\0F:\\\0Z:\\\0", 20);
  // Asking with no buffer returns the room needed, 21 with the closing NUL. The call that fills
  // the buffer returns 20, without it.
  EXPECT_EQ(drives.GetLogicalDriveStrings(0, nullptr), expected.size() + 1);
  std::string buffer(expected.size() + 1, 'x');
  EXPECT_EQ(drives.GetLogicalDriveStrings(static_cast<std::uint32_t>(buffer.size()), buffer.data()),
            expected.size());
  // The buffer was filled with 'x', so the match also proves that the closing NUL was written.
  EXPECT_EQ(buffer, expected + '\0');
  struct Case {
    const char* root;
    std::uint32_t type;
  } cases[] = {{"A:\\", kDriveRemovable},   {"C:\\", kDriveFixed},  {"E:\\", kDriveCdrom},
               {"f:\\", kDriveCdrom},       {"Z:\\", kDriveRemote}, {"Q:\\", kDriveNoRootDir},
               {"E:\\dir", kDriveNoRootDir}};
  // Letters match in either case, but a path below a root is not a root: "E:\dir" gets the same
  // answer as a missing drive.
  for (const Case& c : cases) EXPECT_EQ(drives.GetDriveType(c.root), c.type) << c.root;
}

// The support info word holds the manager's status in its high byte and the number of host
// adapters in its low byte. In "present", a drive on adapter 1 means adapters 0 and 1 exist, so
// the word is 0x0102. In "old manager", status 225 is 0xE1 and the configured 4 adapters do not
// show: the word is 0xE100.
TEST(SimMachineTest, AspiModuleFollowsTheMachineFile) {
  struct Case {
    const char* name;
    const char* json;
    bool loads;
    bool supportInfo, sendCommand;
    std::uint32_t info;
  } cases[] = {
      {"no manager", R"({"drives": [{"letter": "E"}]})", false, false, false, 0},
      {"present", R"({"os": {"family": "9x"}, "aspi": {}, "drives": [{"letter": "E",
        "address": {"hostAdapter": 1}}]})",
       true, true, true, 0x0102},
      {"send entry missing", R"({"aspi": {"missing": ["SendASPI32Command"]}})", true, true, false,
       0x0101},
      {"support entry missing", R"({"aspi": {"missing": ["GetASPI32SupportInfo"]}})", true, false,
       true, 0},
      {"no ASPI status", R"({"aspi": {"supportStatus": "0xE3"}})", true, true, true, 0xE300},
      {"old manager", R"({"aspi": {"supportStatus": 225, "hostAdapters": 4}})", true, true, true,
       0xE100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = FromJson(c.json);
    SetLastError(0);
    Handle module = m->modules().LoadLibrary("WNASPI32");
    if (!c.loads) {
      EXPECT_EQ(module, kNullHandle);
      EXPECT_EQ(LastError(), kErrorModNotFound);
      // Nothing was loaded, so there is neither an entry point to ask for nor a module to free.
      continue;
    }
    ASSERT_NE(module, kNullHandle);
    auto info = reinterpret_cast<GetAspi32SupportInfoFn>(
        m->modules().GetProcAddress(module, "GetASPI32SupportInfo"));
    auto send = reinterpret_cast<SendAspi32CommandFn>(
        m->modules().GetProcAddress(module, "SendASPI32Command"));
    EXPECT_EQ(info != nullptr, c.supportInfo);
    EXPECT_EQ(send != nullptr, c.sendCommand);
    if (info != nullptr) {
      EXPECT_EQ(info(), c.info);
    }
    // One check serves both lookups. When the support entry is the missing one, its error has to
    // survive the successful lookup of the send entry that follows.
    if (!c.supportInfo || !c.sendCommand) {
      EXPECT_EQ(LastError(), kErrorProcNotFound);
    }
    EXPECT_TRUE(m->modules().FreeLibrary(module));
    // The first call gave up the only load, so the handle is no longer valid and a second release
    // has to fail.
    EXPECT_FALSE(m->modules().FreeLibrary(module));
  }
}

// The administrator test as the program makes it, through the security library's entries.
int AdministratorMembership(Machine& m) {
  // Returns 1 for a member of the administrators group, 0 for a non-member, and -1 when the
  // question could not be answered, for instance because an entry point is missing. Callers must
  // not treat -1 as yes or no.
  Handle advapi = m.modules().LoadLibrary("advapi32.dll");
  if (advapi == kNullHandle) return -1;
  auto allocate = reinterpret_cast<AllocateAndInitializeSidFn>(
      m.modules().GetProcAddress(advapi, "AllocateAndInitializeSid"));
  auto check = reinterpret_cast<CheckTokenMembershipFn>(
      m.modules().GetProcAddress(advapi, "CheckTokenMembership"));
  auto free = reinterpret_cast<FreeSidFn>(m.modules().GetProcAddress(advapi, "FreeSid"));
  int member = -1;
  // All three entries are required before anything is allocated, so a SID is never created without
  // the means to free it.
  if (allocate != nullptr && check != nullptr && free != nullptr) {
    // Authority 5 with the two sub-authorities 32 and 544 forms S-1-5-32-544, the built-in
    // Administrators group.
    SidIdentifierAuthority nt{{0, 0, 0, 0, 0, 5}};
    void* sid = nullptr;
    if (allocate(&nt, 2, kSecurityBuiltinDomainRid, kDomainAliasRidAdmins, 0, 0, 0, 0, 0, 0,
                 &sid) != 0) {
      int value = 0;
      // The value is used when the call itself succeeded; otherwise the answer stays at -1. The
      // null token asks about the calling thread's own identity.
      if (check(kNullHandle, sid, &value) != 0) member = value;
      free(sid);
    }
  }
  m.modules().FreeLibrary(advapi);
  return member;
}

// Walks the whole restart sequence for each OS description. The 9x case shows that the privilege
// matters on NT alone: enabling it reports an error there as well, yet the restart is accepted.
TEST(SimMachineTest, SecurityFactsAndRestartRequests) {
  struct Case {
    const char* json;
    std::uint32_t platformId;
    int administrator;
    std::uint32_t adjustError;
    bool restartAccepted;
  } cases[] = {
      {R"({"os": {"family": "NT"}})", kVerPlatformWin32Nt, 1, kErrorSuccess, true},
      {R"({"os": {"family": "NT", "administrator": false, "shutdownPrivilege": false}})",
       kVerPlatformWin32Nt, 0, kErrorNotAllAssigned, false},
      {R"({"os": {"family": "9x", "shutdownPrivilege": false}})", kVerPlatformWin32Windows, 1,
       kErrorNotAllAssigned, true},
      {R"({"os": {"missingEntryPoints": ["CheckTokenMembership"]}})", kVerPlatformWin32Nt, -1,
       kErrorSuccess, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = FromJson(c.json);
    OsVersionInfo version{};
    // The structure's size has to be filled in before the call; that is how GetVersionEx
    // recognises which layout it was given.
    version.dwOSVersionInfoSize = sizeof version;
    ASSERT_TRUE(m->security().GetVersionEx(&version));
    EXPECT_EQ(version.dwPlatformId, c.platformId);
    EXPECT_EQ(AdministratorMembership(*m), c.administrator);

    Handle token = kNullHandle;
    ASSERT_TRUE(m->security().OpenProcessToken(m->security().GetCurrentProcess(),
                                               kTokenAdjustPrivileges | kTokenQuery, &token));
    TokenPrivileges privileges{};
    privileges.PrivilegeCount = 1;
    ASSERT_TRUE(m->security().LookupPrivilegeValue(nullptr, "SeShutdownPrivilege",
                                                   &privileges.Privileges[0].luid));
    privileges.Privileges[0].Attributes = kSePrivilegeEnabled;
    // Returns true even when the privilege was not granted. The last error alone tells, so it has
    // to be read before another call changes it.
    EXPECT_TRUE(
        m->security().AdjustTokenPrivileges(token, false, &privileges, 0, nullptr, nullptr));
    EXPECT_EQ(LastError(), c.adjustError);
    EXPECT_EQ(m->security().ExitWindowsEx(kEwxReboot | kEwxForce, 0), c.restartAccepted);
    const auto requests = m->RestartRequests();
    // A refused restart is recorded as well, with accepted false, so the count is 1 in each case.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].flags, kEwxReboot | kEwxForce);
    EXPECT_EQ(requests[0].accepted, c.restartAccepted);
  }
}

// The description is the same as in the first case of the previous test, where the restart was
// accepted. The missing step is AdjustTokenPrivileges: holding the privilege is not enough, it has
// to be enabled first.
TEST(SimMachineTest, RestartWithoutEnablingThePrivilegeIsRefusedOnNt) {
  auto m = FromJson(R"({"os": {"family": "NT"}})");
  SetLastError(0);
  EXPECT_FALSE(m->security().ExitWindowsEx(kEwxReboot, 0));
  EXPECT_EQ(LastError(), kErrorPrivilegeNotHeld);
  EXPECT_FALSE(m->RestartRequests()[0].accepted);
}

TEST(SimMachineTest, ClockFollowsTheMachineSpeedAndTheCounterMayBeMissing) {
  auto m = Load("nt_two_drives.json");  // speed 1000
  std::int64_t frequency = 0, before = 0, after = 0;
  ASSERT_TRUE(m->clock().QueryPerformanceFrequency(&frequency));
  ASSERT_TRUE(m->clock().QueryPerformanceCounter(&before));
  // Milliseconds of machine time: 2000 last about 2 ms in reality at speed 1000.
  m->clock().Sleep(2000);
  ASSERT_TRUE(m->clock().QueryPerformanceCounter(&after));
  // Ticks divided by ticks per second give seconds. It is a lower bound because the clock goes on
  // running between the calls.
  EXPECT_GE(static_cast<double>(after - before) / static_cast<double>(frequency), 2.0);
  // Converts machine time to real time: 2,000,000,000 ns divided by the speed of 1000 gives
  // 2,000,000 ns.
  EXPECT_EQ(m->clock().RealNanos(2 * kSecond), 2'000'000);
  // A manual-reset event that starts unsignalled, so the first wait runs into its 5 seconds of
  // machine time and the wait after SetEvent succeeds.
  Handle event = m->clock().CreateEvent(true, false);
  EXPECT_EQ(m->clock().WaitForSingleObject(event, 5000), kWaitTimeout);
  EXPECT_TRUE(m->clock().SetEvent(event));
  EXPECT_EQ(m->clock().WaitForSingleObject(event, 5000), kWaitObject0);
  EXPECT_TRUE(m->clock().CloseEvent(event));
  // Waiting on a closed event is a failure, not a time-out, even with a wait of zero.
  EXPECT_EQ(m->clock().WaitForSingleObject(event, 0), kWaitFailed);

  // This machine has no performance counter; both calls return false, so a caller needs another
  // source of time.
  auto user = Load("standard_user.json");
  EXPECT_FALSE(user->clock().QueryPerformanceFrequency(&frequency));
  EXPECT_FALSE(user->clock().QueryPerformanceCounter(&before));
}

TEST(SimMachineTest, RegistryStartsFromTheMachineFileAndIgnoresCase) {
  auto m = Load("nt_two_drives.json");
  Registry& registry = m->registry();
  Handle key = kNullHandle;
  ASSERT_TRUE(registry.OpenKey(Hive::kLocalMachine,
                               "software\\microsoft\\windows\\currentversion\\runonce", &key));
  std::string value;
  // The value is stored as "Other"; value names are matched without regard to case, just like the
  // key path above.
  ASSERT_TRUE(registry.GetString(key, "OTHER", &value));
  EXPECT_EQ(value, "x.exe");
  EXPECT_TRUE(registry.SetString(key, "CVFWUpdate", "zephyr.exe /CVCHECK 0 KM0M"));
  EXPECT_TRUE(registry.CloseKey(key));
  EXPECT_TRUE(registry.OpenKey(Hive::kLocalMachine, "SOFTWARE\\Microsoft", &key));  // a parent
  EXPECT_TRUE(registry.CloseKey(key));
  SetLastError(0);
  // The path opened under the local machine a moment ago does not exist here, because each hive
  // has its own tree.
  EXPECT_FALSE(registry.OpenKey(Hive::kCurrentUser, "SOFTWARE\\Microsoft", &key));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  ASSERT_TRUE(registry.CreateKey(Hive::kCurrentUser, "Software\\Zephyr", &key));
  EXPECT_TRUE(registry.CloseKey(key));

  const auto contents = m->RegistryContents();
  // The key was opened and written through a lower-case path but keeps the spelling of the machine
  // file. The lookup in this map is exact, so at() would throw if the lower-case form had replaced
  // it or made a second key.
  const auto& runOnce = contents.at("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
  EXPECT_EQ(runOnce.at("CVFWUpdate"), "zephyr.exe /CVCHECK 0 KM0M");
  EXPECT_EQ(runOnce.at("Other"), "x.exe");
  EXPECT_EQ(contents.count("HKCU\\Software\\Zephyr"), 1u);
}

TEST(SimMachineTest, RandomFollowsTheRuntimeSequenceAndTheMachineCalendar) {
  auto m = Load("nt_two_drives.json");  // epoch 1100000000
  const std::uint32_t now = m->random().TimeSeconds();
  EXPECT_GE(now, 1100000000u);
  // The hour of slack is machine time: at speed 1000 it allows for 3.6 seconds of real time since
  // the machine started.
  EXPECT_LT(now, 1100000000u + 3600u);
  m->random().Seed(1);
  // 41, 18467, 6334 is the well-known start of the Microsoft C runtime's rand() after srand(1).
  // Code that derives data from this sequence depends on these exact numbers.
  EXPECT_EQ(m->random().Next(), 41);
  EXPECT_EQ(m->random().Next(), 18467);
  EXPECT_EQ(m->random().Next(), 6334);
  // Steps the clock forward without waiting. The calendar has to follow, since it is derived from
  // the same machine clock.
  m->machineClock().Advance(100 * kSecond);
  EXPECT_GE(m->random().TimeSeconds(), now + 100);
}

TEST(SimMachineTest, FilesLiveInMemoryAndRespectReadOnly) {
  auto m = Load("nt_two_drives.json");
  Files& files = m->files();
  char path[260];
  ASSERT_GT(files.GetSystemDirectory(path, sizeof path), 0u);
  EXPECT_STREQ(path, "C:\\WINDOWS\\system32");
  const char* file = "C:\\WINDOWS\\system32\\drivers\\x.sys";
  ASSERT_TRUE(files.WriteFile(file, "abc", 3));
  EXPECT_TRUE(files.FileExists("c:\\windows\\SYSTEM32\\drivers\\X.SYS"));
  // The attribute blocks deletion until it is cleared again, so code that replaces or removes such
  // a file has to reset the attributes first.
  ASSERT_TRUE(files.SetFileAttributes(file, kFileAttributeReadOnly));
  SetLastError(0);
  EXPECT_FALSE(files.DeleteFile(file));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  ASSERT_TRUE(files.SetFileAttributes(file, kFileAttributeNormal));
  EXPECT_TRUE(files.DeleteFile(file));
  EXPECT_FALSE(files.FileExists(file));
}

// ---- A flash through the pass-through, and the final state ----

TEST(SimMachineTest, StateShowsWhatARunDidToEachDrive) {
  auto m = Load("nt_two_drives.json");
  // The transfer takes hundreds of commands; a million-fold clock keeps their machine time from
  // being felt in the test.
  m->SetSpeed(1e6);
  Handle h = OpenDrive(*m, "\\\\.\\E:");
  Request r;
  // Takes up the pending power-on report. Otherwise the first WRITE BUFFER would meet it and end
  // in a check condition instead of delivering its data.
  ASSERT_TRUE(r.Send(*m, h, ::sim::testing::TestUnitReadyCdb(), kScsiDataUnspecified, nullptr, 0));
  ASSERT_EQ(r.block.sense[12], 0x29);  // power-on reset, reported once
  // Byte 2 stays zero, so the first four bytes read BF D6 00 01, the identity expected in the
  // state below.
  std::vector<std::uint8_t> profile(1280, 0);
  profile[0] = 0xBF;
  profile[1] = 0xD6;
  profile[3] = 0x01;
  ASSERT_TRUE(r.Send(*m, h, ::sim::testing::WriteBufferCdb(0, 1280, 0x7F), kScsiDataOut,
                     profile.data(), 1280));
  const std::vector<std::uint8_t> image = ::sim::testing::ImageWithRevision(1 << 20, "KM0M");
  // 1,048,576 bytes in steps of 2048 make 512 commands, the last at offset 1,046,528. The size
  // must be a multiple of 2048, or the last chunk would read past the end of the image.
  for (std::uint32_t at = 0; at < image.size(); at += 2048) {
    std::vector<std::uint8_t> chunk(image.begin() + at, image.begin() + at + 2048);
    ASSERT_TRUE(r.Send(*m, h, ::sim::testing::WriteBufferCdb(at, 2048, 0), kScsiDataOut,
                       chunk.data(), 2048));
    ASSERT_EQ(r.block.sptd.ScsiStatus, 0);
  }
  // Carries no data; its control byte 0x80 is what commits the image sent so far, and it reappears
  // as activationControl in the state.
  ASSERT_TRUE(
      r.Send(*m, h, ::sim::testing::WriteBufferCdb(0, 0, 0x80), kScsiDataUnspecified, nullptr, 0));
  ASSERT_EQ(r.block.sptd.ScsiStatus, 0);
  Handle token = kNullHandle;
  m->security().OpenProcessToken(-1, kTokenAdjustPrivileges, &token);
  // One entry with the identifier 19, which Windows gives the shutdown privilege, written directly
  // instead of looked up by name. Without it the restart below would be refused on this NT
  // machine.
  TokenPrivileges privileges{1, {{{19, 0}, kSePrivilegeEnabled}}};
  m->security().AdjustTokenPrivileges(token, false, &privileges, 0, nullptr, nullptr);
  m->security().ExitWindowsEx(kEwxReboot | kEwxForce, 0);

  const std::string path = ::testing::TempDir() + "/sim_state.json";
  ASSERT_TRUE(m->WriteState(path));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json state = nlohmann::json::parse(text.str());
  // The text has already been parsed, so the temporary file can go before the checks, and a
  // failing one leaves nothing behind.
  std::remove(path.c_str());

  ASSERT_EQ(state["drives"].size(), 2u);
  const auto& e = state["drives"][0];
  EXPECT_EQ(e["letter"], "E");
  EXPECT_EQ(e["revision"], "KM0M");
  EXPECT_EQ(e["firmware"]["sha256"], digest::Sha256Hex(image));
  EXPECT_EQ(e["firmware"]["size"], image.size());
  EXPECT_EQ(e["firmware"]["activationControl"], 0x80);
  EXPECT_EQ(e["bootProfile"]["received"], true);
  EXPECT_EQ(e["bootProfile"]["identity"], "BF D6 00 01");
  EXPECT_EQ(e["bootProfile"]["length"], 1280);
  EXPECT_EQ(e["bootProfile"]["control"], 0x7F);
  // One command for the boot profile, 512 for the image and one to commit it: 514 in all under
  // opcode 0x3B.
  EXPECT_EQ(e["commands"]["0x3B"], 1 + 512 + 1);
  EXPECT_EQ(e["commands"]["0x00"], 1);
  EXPECT_EQ(e["unlock"]["answered"], false);
  EXPECT_EQ(e["disc"]["present"], true);  // in the form the machine file gave it
  const auto& f = state["drives"][1];
  EXPECT_EQ(f["revision"], "2.10");
  // Drive F was never written to, so its digest is null, not the digest of empty content.
  EXPECT_TRUE(f["firmware"]["sha256"].is_null());
  EXPECT_EQ(f["trayOpen"], true);
  EXPECT_TRUE(f["commands"].empty());
  ASSERT_EQ(state["restartRequests"].size(), 1u);
  // The number is the two flags combined: 2 for reboot and 4 for force.
  EXPECT_EQ(state["restartRequests"][0]["flags"], 6);
  EXPECT_EQ(state["restartRequests"][0]["accepted"], true);
  EXPECT_EQ(
      state["registry"]["HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"]["Other"],
      "x.exe");
}

TEST(SimMachineTest, ScopedMachineIsCurrentForItsScope) {
  // Current() is asked for only when a machine is installed; null stands for none, so the
  // comparison at the end works in both situations.
  Machine* before = Installed() ? &Current() : nullptr;
  {
    ScopedSimMachine scoped(SimMachine::Demo());
    EXPECT_EQ(&Current(), &scoped.machine());
    EXPECT_EQ(scoped->DriveByLetter('D')->config().product, "DVDRW ZQX-7410BX");
    // Both lookups have to give the same object, not an equal copy, since faults and command logs
    // belong to the drive itself.
    EXPECT_EQ(scoped->DriveByAddress(1, 1, 0), scoped->DriveByLetter('E'));
    EXPECT_EQ(scoped->DriveByLetter('Q'), nullptr);
    EXPECT_EQ(scoped->DriveAt(2), nullptr);
  }
  // Checked after the inner block, when the scoped object has been destroyed and has put the
  // earlier machine back.
  EXPECT_EQ(Installed() ? &Current() : nullptr, before);
}

// The machine file's power facts, as GetSystemPowerStatus reports them.
TEST(SimMachinePower, MachineFileFactsAreThePowerStatus) {
  struct Case {
    const char* power;  // the "power" member, or empty for none
    std::uint8_t ac, flag, percent;
  } cases[] = {
      {"", kAcLineOnline, kBatteryFlagNoBattery, kBatteryPercentUnknown},
      {R"("power": {"adapterOnline": false, "batteryPercent": 20})", kAcLineOffline, 2, 20},
      {R"("power": {"adapterOnline": true, "batteryPercent": 90})", kAcLineOnline, 1, 90},
      {R"("power": {"adapterOnline": null, "batteryPercent": 3})", kAcLineUnknown, 4, 3},
      {R"("power": {"adapterOnline": false, "batteryPercent": null})", kAcLineOffline,
       kBatteryFlagUnknown, kBatteryPercentUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.power);
    std::string error;
    // An empty member leaves "{}", itself a valid description: a machine on mains power without a
    // battery. In the other cases the flag follows the charge: 90 percent gives 1 (high), 20 gives
    // 2 (low) and 3 gives 4 (critical), while null gives unknown.
    const std::string json = std::string("{") + c.power + "}";
    auto machine = SimMachine::FromJson(json, &error);
    ASSERT_NE(machine, nullptr) << error;
    SystemPowerStatus status{};
    ASSERT_TRUE(machine->power().GetSystemPowerStatus(&status));
    EXPECT_EQ(status.ACLineStatus, c.ac);
    EXPECT_EQ(status.BatteryFlag, c.flag);
    EXPECT_EQ(status.BatteryLifePercent, c.percent);
  }
}

// Each hold and release is in the final state, which still reads back as a machine file.
TEST(SimMachinePower, HoldsAreRecordedInTheFinalState) {
  std::string error;
  auto machine = SimMachine::FromJson(R"({"name": "holds"})", &error);
  ASSERT_NE(machine, nullptr) << error;
  Power& power = machine->power();
  power.SetHolderName("Zephyr");
  // The call returns the state that was in force before it, so the first hold reports the plain
  // continuous state and the release further down reports the hold.
  EXPECT_EQ(power.SetThreadExecutionState(kEsContinuous | kEsSystemRequired), kEsContinuous);
  machine->machineClock().Advance(2'000'000'000);
  // The continuous flag alone ends the hold; nothing is required any more, but the call is still
  // recorded as an entry of its own.
  EXPECT_EQ(power.SetThreadExecutionState(kEsContinuous), kEsContinuous | kEsSystemRequired);
  const auto state = nlohmann::json::parse(machine->StateJson());
  const auto& holds = state["systemKeptUp"];
  ASSERT_EQ(holds.size(), 2u) << holds.dump();
  // 0x80000000 for continuous plus 1 for system required. The release below carries the first part
  // alone and is therefore listed as not held.
  EXPECT_EQ(holds[0]["flags"], "0x80000001");
  EXPECT_TRUE(holds[0]["held"].get<bool>());
  EXPECT_EQ(holds[0]["holder"], "Zephyr");
  EXPECT_EQ(holds[1]["flags"], "0x80000000");
  EXPECT_FALSE(holds[1]["held"].get<bool>());
  // Two seconds stepped over, plus the little real time the machine's clock ran meanwhile.
  const double between =
      holds[1]["machineSeconds"].get<double>() - holds[0]["machineSeconds"].get<double>();
  EXPECT_GE(between, 2.0);
  EXPECT_LT(between, 2.5);
  // The state must remain a valid machine description, so a later run can start from where this
  // one ended.
  EXPECT_NE(SimMachine::FromJson(machine->StateJson(), &error), nullptr) << error;
}

}  // namespace
}  // namespace sim::os
