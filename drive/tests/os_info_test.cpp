// OSInfo over the machine doubles: the platform family, the administrator test through the
// security library's entry points, and the restart with its privilege step.
#include "drive/os_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/fake_machine.h"

namespace {

using platform::testing::FakeMachine;
using platform::testing::ScopedMachine;

// ---- Platform family ----

// Records the size the caller announced in the version record.
class RecordingSecurity : public platform::testing::FakeSecurity {
 public:
  std::uint32_t announcedSize = 0;
  bool lookupFails = false;
  bool adjustFails = false;
  // Goes up on a successful open and down on a close. Anything but 0 at the end means a leaked
  // token or one closed too often.
  int tokensOpen = 0;
  bool GetVersionEx(platform::OsVersionInfo* info) override {
    // Read before the base class is called, while the record is still as the caller filled it.
    announcedSize = info->dwOSVersionInfoSize;
    return FakeSecurity::GetVersionEx(info);
  }
  bool OpenProcessToken(platform::Handle process, std::uint32_t access,
                        platform::Handle* token) override {
    bool opened = FakeSecurity::OpenProcessToken(process, access, token);
    if (opened) ++tokensOpen;
    return opened;
  }
  bool LookupPrivilegeValue(const char* system, const char* name, platform::Luid* luid) override {
    if (lookupFails) {
      platform::SetLastError(1313);
      return false;
    }
    return FakeSecurity::LookupPrivilegeValue(system, name, luid);
  }
  bool AdjustTokenPrivileges(platform::Handle token, bool disableAll,
                             platform::TokenPrivileges* state, std::uint32_t length,
                             platform::TokenPrivileges* previous,
                             std::uint32_t* returned) override {
    if (adjustFails) {
      platform::SetLastError(platform::kErrorSuccess);  // a failure that leaves no error behind
      return false;
    }
    return FakeSecurity::AdjustTokenPrivileges(token, disableAll, state, length, previous,
                                               returned);
  }
  bool CloseToken(platform::Handle token) override {
    --tokensOpen;
    return FakeSecurity::CloseToken(token);
  }
};

// A machine whose security double is the recording one.
class OSInfoMachine : public FakeMachine {
 public:
  platform::Security& security() override { return recording; }
  RecordingSecurity recording;
};

// Only the NT identifier counts as NT; an unknown value such as 0 falls on the other side. OSInfo
// is built after the machine is installed, because it has to ask that machine for the version.
TEST(OSInfoTest, DetectsTheFamilyFromTheVersionRecord) {
  struct Case {
    std::uint32_t platformId;
    bool nt;
  };
  const Case cases[] = {
      {platform::kVerPlatformWin32Nt, true},
      {platform::kVerPlatformWin32Windows, false},
      {0, false},
  };
  for (const Case& c : cases) {
    OSInfoMachine machine;
    machine.recording.platformId = c.platformId;
    ScopedMachine installed(&machine);
    OSInfo info;
    EXPECT_EQ(info.IsNT(), c.nt) << "platform " << c.platformId;
    EXPECT_EQ(info.isNT, c.nt);
    // The size of the ANSI version record: five 4-byte fields and 128 characters of text, 20 + 128
    // = 148.
    EXPECT_EQ(machine.recording.announcedSize, 148u);
  }
}

// ---- Administrator test ----

// What the security library's doubles saw and answer; reset by each case.
struct SecurityLibrary {
  bool allocateSucceeds = true;
  bool checkSucceeds = true;
  // An int rather than a bool, as the membership call writes its answer through an int pointer.
  int member = 1;
  int allocations = 0;
  int frees = 0;
  int checks = 0;
  std::vector<std::uint8_t> authority;
  // The count comes first, followed by all eight values, so unused ones can be checked to be 0.
  std::vector<std::uint32_t> subAuthorities;
  void* checkedSid = nullptr;
  // A value no test expects, so a null handle passed by the caller can be told from a check that
  // never ran.
  platform::Handle checkedToken = -99;
};
// Global because the doubles are plain functions called through bare pointers and get no context
// of their own.
SecurityLibrary gLibrary;
int gSidObject = 0;  // the address handed out as the SID

// Records its arguments even when told to fail. On failure it leaves the output pointer alone and
// counts nothing, so allocations stays equal to the number of SIDs that need freeing.
int FakeAllocateSid(const platform::SidIdentifierAuthority* authority, std::uint8_t count,
                    std::uint32_t s0, std::uint32_t s1, std::uint32_t s2, std::uint32_t s3,
                    std::uint32_t s4, std::uint32_t s5, std::uint32_t s6, std::uint32_t s7,
                    void** sid) {
  gLibrary.authority.assign(authority->Value, authority->Value + 6);
  gLibrary.subAuthorities = {count, s0, s1, s2, s3, s4, s5, s6, s7};
  if (!gLibrary.allocateSucceeds) return 0;
  ++gLibrary.allocations;
  *sid = &gSidObject;
  return 1;
}

// On failure the answer is not written, so the caller has to look at the return value before it
// uses the answer.
int FakeCheckMembership(platform::Handle token, void* sid, int* isMember) {
  ++gLibrary.checks;
  gLibrary.checkedToken = token;
  gLibrary.checkedSid = sid;
  if (!gLibrary.checkSucceeds) return 0;
  *isMember = gLibrary.member;
  return 1;
}

// Counts a free only for the address handed out above; freeing some other pointer would leave
// frees short.
void* FakeFreeSid(void* sid) {
  if (sid == &gSidObject) ++gLibrary.frees;
  return nullptr;
}

// The expected SID is S-1-5-32-544: authority 5 with two sub-authorities, 0x20 = 32 and 0x220 =
// 544. The null token makes the system check the caller's own one. Afterwards the SID must be
// freed and the library unloaded.
TEST(OSInfoTest, AdministratorTestAsksForTheBuiltinAdministratorsGroup) {
  FakeMachine machine;
  machine.moduleTable.libraries["advapi32.dll"] = {
      {"AllocateAndInitializeSid", reinterpret_cast<void*>(&FakeAllocateSid)},
      {"CheckTokenMembership", reinterpret_cast<void*>(&FakeCheckMembership)},
      {"FreeSid", reinterpret_cast<void*>(&FakeFreeSid)},
  };
  ScopedMachine installed(&machine);
  gLibrary = SecurityLibrary{};
  OSInfo info;
  EXPECT_TRUE(info.IsAdministrator());
  EXPECT_EQ(gLibrary.authority, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(gLibrary.subAuthorities,
            (std::vector<std::uint32_t>{2, 0x20, 0x220, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(gLibrary.checkedToken, platform::kNullHandle);
  EXPECT_EQ(gLibrary.checkedSid, &gSidObject);
  EXPECT_EQ(gLibrary.frees, 1);
  EXPECT_EQ(machine.moduleTable.loaded, 0);
}

// Apart from the plain non-member, the failing rows keep member at 1, so a false result can come
// only from the step that was broken. The counts show how far the test got: a missing library or
// entry point means no check and no free, while a failed check still has to free its SID.
TEST(OSInfoTest, AdministratorTestIsFalseWheneverItCannotTell) {
  struct Case {
    const char* name;
    bool libraryPresent;
    const char* missingEntry;  // null: all three present
    bool allocateSucceeds;
    bool checkSucceeds;
    int member;
    bool expected;
    int expectedChecks;
    int expectedFrees;
  };
  const Case cases[] = {
      {"member", true, nullptr, true, true, 1, true, 1, 1},
      {"not a member", true, nullptr, true, true, 0, false, 1, 1},
      {"library missing", false, nullptr, true, true, 1, false, 0, 0},
      {"no AllocateAndInitializeSid", true, "AllocateAndInitializeSid", true, true, 1, false, 0, 0},
      {"no CheckTokenMembership", true, "CheckTokenMembership", true, true, 1, false, 0, 0},
      {"no FreeSid", true, "FreeSid", true, true, 1, false, 0, 0},
      {"SID not allocated", true, nullptr, false, true, 1, false, 0, 0},
      {"membership check fails", true, nullptr, true, false, 1, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    if (c.libraryPresent) {
      auto& entries = machine.moduleTable.libraries["advapi32.dll"];
      entries["AllocateAndInitializeSid"] = reinterpret_cast<void*>(&FakeAllocateSid);
      entries["CheckTokenMembership"] = reinterpret_cast<void*>(&FakeCheckMembership);
      entries["FreeSid"] = reinterpret_cast<void*>(&FakeFreeSid);
      // Removing a single entry proves that all three are looked up before any is called. Without
      // FreeSid, for example, no SID may be allocated, as nothing could release it.
      if (c.missingEntry != nullptr) entries.erase(c.missingEntry);
    }
    ScopedMachine installed(&machine);
    // Clears the counts and answers left by the previous case; the settings below must come after
    // this.
    gLibrary = SecurityLibrary{};
    gLibrary.allocateSucceeds = c.allocateSucceeds;
    gLibrary.checkSucceeds = c.checkSucceeds;
    gLibrary.member = c.member;
    OSInfo info;
    EXPECT_EQ(info.IsAdministrator(), c.expected);
    EXPECT_EQ(gLibrary.checks, c.expectedChecks);
    EXPECT_EQ(gLibrary.frees, c.expectedFrees);
    EXPECT_EQ(gLibrary.allocations, gLibrary.frees) << "every SID is freed";
    EXPECT_EQ(machine.moduleTable.loaded, 0) << "the library is released";
  }
}

// ---- Restart ----

TEST(OSInfoTest, ExitWindowsEnablesThePrivilegeOnNtAndAlwaysForces) {
  struct Case {
    const char* name;
    std::uint32_t platformId;
    bool canOpenToken;
    bool privilegeHeld;
    bool lookupFails;
    bool adjustFails;
    bool exitAllowed;
    bool expected;
    std::vector<std::uint32_t> requests;  // flags of every restart request made
  };
  // Reboot itself passes no more than the caller can see; the force flag is expected in every
  // recorded request.
  const std::uint32_t reboot = platform::kEwxReboot | platform::kEwxForce;
  const Case cases[] = {
      {"NT with the privilege",
       platform::kVerPlatformWin32Nt,
       true,
       true,
       false,
       false,
       true,
       true,
       {reboot}},
      {"NT without the privilege",
       platform::kVerPlatformWin32Nt,
       true,
       false,
       false,
       false,
       true,
       false,
       {}},
      {"NT token not opened",
       platform::kVerPlatformWin32Nt,
       false,
       true,
       false,
       false,
       true,
       false,
       {}},
      {"NT privilege name unknown",
       platform::kVerPlatformWin32Nt,
       true,
       true,
       true,
       false,
       true,
       false,
       {}},
      {"NT adjustment fails without an error",
       platform::kVerPlatformWin32Nt,
       true,
       true,
       false,
       true,
       true,
       false,
       {}},
      {"NT restart refused",
       platform::kVerPlatformWin32Nt,
       true,
       true,
       false,
       false,
       false,
       false,
       {reboot}},
      // The 9x family asks at once, whatever the token would say.
      {"9x", platform::kVerPlatformWin32Windows, false, false, true, true, true, true, {reboot}},
      {"9x refused",
       platform::kVerPlatformWin32Windows,
       true,
       true,
       false,
       false,
       false,
       false,
       {reboot}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OSInfoMachine machine;
    machine.recording.platformId = c.platformId;
    machine.recording.canOpenToken = c.canOpenToken;
    machine.recording.shutdownPrivilege = c.privilegeHeld;
    machine.recording.lookupFails = c.lookupFails;
    machine.recording.adjustFails = c.adjustFails;
    machine.recording.exitAllowed = c.exitAllowed;
    ScopedMachine installed(&machine);
    OSInfo info;
    // Gives every case the same starting point, as the unknown-name case leaves 1313 behind. It
    // also means the adjustment that fails without an error can be noticed only through its return
    // value.
    platform::SetLastError(platform::kErrorSuccess);
    EXPECT_EQ(info.Reboot(), c.expected);
    EXPECT_EQ(machine.recording.exitRequests, c.requests);
    EXPECT_EQ(machine.recording.tokensOpen, 0) << "the token is closed on every path";
  }
}

// Force is added with OR, so flags that already contain it come through unchanged, as in the last
// entry. Logoff is 0, so its request consists of the force flag alone.
TEST(OSInfoTest, ExitWindowsPassesTheCallersFlagsWithForce) {
  const std::uint32_t flags[] = {platform::kEwxLogoff, platform::kEwxShutdown, platform::kEwxReboot,
                                 platform::kEwxReboot | platform::kEwxForce};
  for (std::uint32_t f : flags) {
    // A new machine for each flag, so the list holds exactly one request.
    OSInfoMachine machine;
    ScopedMachine installed(&machine);
    OSInfo info;
    EXPECT_TRUE(info.ExitWindows(f));
    EXPECT_EQ(machine.recording.exitRequests,
              (std::vector<std::uint32_t>{f | platform::kEwxForce}));
  }
}

}  // namespace
