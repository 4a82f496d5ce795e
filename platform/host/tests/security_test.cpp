// Security, shutdown and run-time modules of the Linux machine: the family, the rights that
// capabilities give, the restart request, and the libraries found by name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/host_machine.h"
#include "platform/host/host_services.h"
#include "platform/host/tests/fixtures.h"
#include "platform/scsi.h"
#include "platform/setupapi.h"

namespace platform::host {
namespace {

using testing::ScratchDir;

TEST(HostSecurityTest, ReportsTheNtFamilyToACallerThatAnnouncesTheRecordSize) {
  // The constructor argument is the program run for restart requests. No restart is asked for
  // here, so /bin/false merely fills the place.
  HostSecurity security("/bin/false");
  OsVersionInfo info{};
  // The size is an input: the call checks it before it fills the record, as the unsized record
  // below shows.
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(security.GetVersionEx(&info));
  EXPECT_EQ(info.dwPlatformId, kVerPlatformWin32Nt);
  EXPECT_EQ(info.dwOSVersionInfoSize, sizeof(info));
  EXPECT_GE(info.dwMajorVersion, 2u) << "the kernel's version";

  // Value-initialising leaves the size at 0, which must be refused. The platform id is checked as
  // well, so a refused call may not have filled the record.
  OsVersionInfo unsized{};
  EXPECT_FALSE(security.GetVersionEx(&unsized));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(unsized.dwPlatformId, 0u);
}

// A restart program that records its arguments and exits with a chosen status.
class RestartTest : public ::testing::Test {
 protected:
  // Each test starts with a restart program that succeeds; a test that wants a refusal calls
  // Script again with another status.
  void SetUp() override { Script(0); }
  void Script(int status) {
    // The script appends one line per run, its arguments joined by spaces, so several requests
    // leave their commands in the order they were made. The record is a file of its own and
    // outlives a rewrite of the script.
    dir_.Write("systemctl", "#!/bin/sh\necho \"$@\" >> " + dir_.path() + "/calls\nexit " +
                                std::to_string(status) + "\n");
    ::chmod((dir_.path() + "/systemctl").c_str(), 0755);
  }
  // A missing record means that the program has not run. It reads as an empty string, so a test
  // can compare it like any other record.
  std::string Calls() const { return dir_.Exists("calls") ? dir_.Read("calls") : ""; }
  // Opens a token with `access` and asks for the shutdown privilege; the last error after it.
  static std::uint32_t Enable(HostSecurity& security, std::uint32_t access, bool enable = true) {
    // Goes through the steps a caller needs before a restart: open the process token, look up the
    // privilege's id, adjust the token, close it.
    Handle token = kNullHandle;
    EXPECT_TRUE(security.OpenProcessToken(security.GetCurrentProcess(), access, &token));
    TokenPrivileges privileges{};
    privileges.PrivilegeCount = 1;
    EXPECT_TRUE(security.LookupPrivilegeValue(nullptr, "SeShutdownPrivilege",
                                              &privileges.Privileges[0].luid));
    privileges.Privileges[0].Attributes = enable ? kSePrivilegeEnabled : 0;
    // The adjust call reports through the last error even when it succeeds. This marker would come
    // back as 12345 if the call had left the last error alone, and the comparison with
    // kErrorSuccess would fail.
    SetLastError(12345);
    bool adjusted = security.AdjustTokenPrivileges(token, false, &privileges, 0, nullptr, nullptr);
    // Taken before CloseToken, so that closing cannot replace the value under test.
    std::uint32_t error = LastError();
    EXPECT_TRUE(security.CloseToken(token));
    // 0xFFFFFFFF stands for a call that returned false, which keeps it apart from a call that
    // succeeded with an error code. The reason for the failure is then still in the last error.
    return adjusted ? error : 0xFFFFFFFFu;
  }
  ScratchDir dir_;
};

TEST_F(RestartTest, RestartRunsTheFixedCommandOnceThePrivilegeIsEnabled) {
  // Without the right, the privilege could not be enabled and every later step would fail for a
  // reason that has nothing to do with the code under test.
  if (!HoldsShutdownRight()) GTEST_SKIP() << "this process may not shut the computer down";
  HostSecurity security(dir_.path() + "/systemctl");
  // Must come before Enable: it shows that a privilege not yet enabled stops the request before
  // the program is started, hence the empty record.
  EXPECT_FALSE(security.ExitWindowsEx(kEwxReboot | kEwxForce, 0)) << "privilege not enabled yet";
  EXPECT_EQ(LastError(), kErrorPrivilegeNotHeld);
  EXPECT_EQ(Calls(), "");

  // Enable closes its token before it returns, yet the requests below succeed. The enabled state
  // therefore has to outlive the token handle it was set through.
  EXPECT_EQ(Enable(security, kTokenAdjustPrivileges | kTokenQuery), kErrorSuccess);
  EXPECT_TRUE(security.ExitWindowsEx(kEwxReboot | kEwxForce, 0));
  EXPECT_TRUE(security.ExitWindowsEx(kEwxReboot, 0));
  EXPECT_TRUE(security.ExitWindowsEx(kEwxShutdown | kEwxForce, 0));
  // The force flag becomes --ignore-inhibitors, and the plain reboot goes without it. Comparing
  // the whole record also proves that the request refused earlier left no line.
  EXPECT_EQ(Calls(), "reboot --ignore-inhibitors\nreboot\npoweroff --ignore-inhibitors\n");

  // Logging off has no command here. The privilege is enabled at this point, so the error must be
  // "not supported" and not "privilege not held".
  EXPECT_FALSE(security.ExitWindowsEx(kEwxLogoff | kEwxForce, 0));
  EXPECT_EQ(LastError(), kErrorNotSupported);

  // The script now exits with 1. A nonzero exit of the program has to come back as a failed
  // request, although the privilege is enabled and the program did run.
  Script(1);
  EXPECT_FALSE(security.ExitWindowsEx(kEwxReboot | kEwxForce, 0)) << "the init system refused";

  // With false the attributes are 0, which takes the privilege away again; the adjustment itself
  // still counts as a success.
  EXPECT_EQ(Enable(security, kTokenAdjustPrivileges | kTokenQuery, false), kErrorSuccess);
  EXPECT_FALSE(security.ExitWindowsEx(kEwxReboot | kEwxForce, 0)) << "disabled again";
  EXPECT_EQ(LastError(), kErrorPrivilegeNotHeld);
}

TEST_F(RestartTest, PrivilegeStepFailuresAreReported) {
  HostSecurity security(dir_.path() + "/systemctl");
  Handle token = kNullHandle;
  // 1234 is not the handle that GetCurrentProcess gives, and tokens are opened for the current
  // process alone.
  EXPECT_FALSE(security.OpenProcessToken(1234, kTokenAdjustPrivileges, &token));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);

  Luid luid{};
  EXPECT_FALSE(security.LookupPrivilegeValue(nullptr, "SeDebugPrivilege", &luid));
  EXPECT_EQ(LastError(), 1313u);

  // A token opened only for queries may not adjust.
  EXPECT_EQ(Enable(security, kTokenQuery), 0xFFFFFFFFu);
  // Enable closed its token after the failed adjustment, so this also relies on a successful
  // CloseToken leaving the last error as it was.
  EXPECT_EQ(LastError(), kErrorAccessDenied);

  // An unknown privilege is "not all assigned", yet the call succeeds.
  ASSERT_TRUE(
      security.OpenProcessToken(security.GetCurrentProcess(), kTokenAdjustPrivileges, &token));
  // One entry: the id with low part 77 and high part 0, to be enabled. No lookup gave this id.
  TokenPrivileges unknown{1, {{{77, 0}, kSePrivilegeEnabled}}};
  EXPECT_TRUE(security.AdjustTokenPrivileges(token, false, &unknown, 0, nullptr, nullptr));
  // The return value alone does not tell whether the privilege was granted; a caller has to read
  // the last error too.
  EXPECT_EQ(LastError(), kErrorNotAllAssigned);
  EXPECT_TRUE(security.CloseToken(token));
  // The first close ends the handle. A second close and an adjustment through the old value must
  // both be refused, the latter as an invalid handle.
  EXPECT_FALSE(security.CloseToken(token));
  EXPECT_FALSE(security.AdjustTokenPrivileges(token, false, &unknown, 0, nullptr, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_EQ(Calls(), "");
}

// Runs the probe, under `wrapper` (a command that runs the rest of its line) when it is not
// empty; its one line of output.
std::string ProbeUnder(const std::string& wrapper) {
  // The parts are joined as plain text and popen's shell splits them into words, so a wrapper can
  // bring its own options along.
  std::string command = wrapper.empty() ? std::string(ZEPHYR_PRIVILEGE_PROBE)
                                        : wrapper + " " + ZEPHYR_PRIVILEGE_PROBE;
  // Error output is merged in, so a complaint from the wrapper or the shell lands in the compared
  // text and shows up in the failure message.
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[256] = {};
  // fgets hands over at most 255 characters at a time. The loop joins the pieces and reads to the
  // end before pclose waits for the child.
  std::string out;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) out += line;
  // pclose gives the wait status, not the bare exit code: a probe that exits with 1 is shown as
  // "(exit 256)". The added text makes any exact comparison with the expected line fail.
  int status = ::pclose(pipe);
  if (status != 0) out += " (exit " + std::to_string(status) + ")";
  return out;
}

// The probe under setpriv with `setpriv`'s options, or as it is when they are empty.
std::string Probe(const std::string& setpriv) {
  // An empty option string gives an empty wrapper, so the probe then runs without setpriv and
  // keeps the rights of the test process.
  return ProbeUnder(setpriv.empty() ? "" : "setpriv " + setpriv);
}

TEST(HostPrivilegeTest, RightsFollowTheCapabilitiesOfTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping and granting capabilities needs root";
  // The shell returns a nonzero status when it cannot find the command, so this detects a missing
  // setpriv without starting the probe.
  if (std::system("setpriv --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv missing";
  // Root in a container may lack the capability. The first row, which expects admin=1 from the
  // unchanged process, could not hold there.
  if (!HoldsRawIo()) GTEST_SKIP() << "this root process has no CAP_SYS_RAWIO to drop";
  struct Case {
    const char* name;
    std::string setpriv;
    const char* expected;
  };
  // The trailing space matters, because the capability options are appended directly to this
  // string.
  const std::string nobody = "--reuid=65534 --regid=65534 --clear-groups ";
  // Root regains capabilities at exec from the bounding and inheritable sets, so both are emptied
  // to drop them. An ordinary user keeps across exec just the ambient ones, and a capability can
  // be ambient only if it is inheritable too; that is why the granting rows name it twice.
  const Case cases[] = {
      {"root as it is", "", "admin=1 shutdown=1\n"},
      // Root without capabilities cannot send raw commands; restarting is still its right.
      {"root, capabilities dropped", "--inh-caps=-all --bounding-set=-all", "admin=0 shutdown=1\n"},
      {"unprivileged user", nobody + "--inh-caps=-all --bounding-set=-all", "admin=0 shutdown=0\n"},
      {"user given CAP_SYS_RAWIO", nobody + "--inh-caps=-all,+sys_rawio --ambient-caps=+sys_rawio",
       "admin=1 shutdown=0\n"},
      {"user given CAP_SYS_BOOT", nobody + "--inh-caps=-all,+sys_boot --ambient-caps=+sys_boot",
       "admin=0 shutdown=1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Probe(c.setpriv), c.expected) << c.name;
}

TEST(HostPrivilegeTest, OnlyTheWholeRootMappingCountsAsTheInitialUserNamespace) {
  // A map line holds the first id inside the namespace, the first id outside it, and the number of
  // ids. "0 1000 1" makes user 1000 outside appear as root inside.
  struct Case {
    const char* map;
    bool whole;
  };
  // The first two rows differ in padding and final newline alone, so the spacing must not matter.
  // 4294967295 ids starting at 0 on both sides is the full range.
  const Case cases[] = {
      {"         0          0 4294967295", true},
      {"0 0 4294967295\n", true},
      {"         0          0          1", false},  // unshare --map-root-user
      {"         0       1000          1", false},  // a rootless container's user
      {"         0     100000      65536", false},  // a subordinate id range
      {"         1          1 4294967294", false},  // everything but root
      {"0 0 4294967295\n4294967295 0 1", false},    // not the one line it must be
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWholeRootMapping(c.map), c.whole) << c.map;
}

// Inside a user namespace capget reports CAP_SYS_RAWIO, yet the kernel's command filter checks
// the initial namespace: the start-up must not let such a process begin a flash.
TEST(HostPrivilegeTest, RootOfAUserNamespaceIsNoAdministrator) {
  // A kernel setting or a container can forbid user namespaces. Trying one with a harmless command
  // tells that case from a wrong answer of the probe.
  if (std::system("unshare --user --map-root-user true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "user namespaces are not available here";
  }
  // The first eight characters are exactly "admin=0 ". The shutdown answer that follows is left
  // open here.
  EXPECT_EQ(ProbeUnder("unshare --user --map-root-user").substr(0, 8), "admin=0 ");
}

// ---- Modules ----

TEST(HostModulesTest, BuiltInLibrariesAreFoundByNameWithTheirEntryPoints) {
  // The search path is empty, so what loads below can come only from the built-in libraries.
  HostModules modules({});
  Handle advapi = modules.LoadLibrary("advapi32.dll");
  ASSERT_NE(advapi, kNullHandle);
  // Letter case and the .dll ending do not matter for library names. This second load adds to the
  // module's count, which is why it takes two FreeLibrary calls further down.
  EXPECT_EQ(modules.LoadLibrary("ADVAPI32"), advapi) << "the same module, loaded twice";
  for (const char* name : {"AllocateAndInitializeSid", "CheckTokenMembership", "FreeSid"}) {
    EXPECT_NE(modules.GetProcAddress(advapi, name), nullptr) << name;
  }
  EXPECT_EQ(modules.GetProcAddress(advapi, "OpenProcessToken"), nullptr);
  EXPECT_EQ(LastError(), kErrorProcNotFound);
  EXPECT_EQ(modules.GetProcAddress(advapi, "freesid"), nullptr) << "entry names keep their case";

  Handle setup = modules.LoadLibrary("SetupAPI.dll");
  ASSERT_NE(setup, kNullHandle);
  for (const char* name :
       {"SetupDiGetClassDevsA", "SetupDiEnumDeviceInfo", "SetupDiGetDeviceInstallParamsA",
        "SetupDiSetClassInstallParamsA", "SetupDiCallClassInstaller"}) {
    EXPECT_NE(modules.GetProcAddress(setup, name), nullptr) << name;
  }
  // The CD-ROM class gives a set of devices (what it holds is the CD-ROM class test's).
  auto classDevs = reinterpret_cast<SetupDiGetClassDevsFn>(
      modules.GetProcAddress(setup, "SetupDiGetClassDevsA"));
  // Failure of this call is reported as kInvalidHandle, not as null, hence the comparison.
  EXPECT_NE(classDevs(&kGuidDevinterfaceCdrom, nullptr, kNullHandle, 0x1A), kInvalidHandle);

  // The two loads made the count 2. This call brings it to 1 and the entries stay reachable; the
  // next brings it to 0, after which the handle is invalid for lookups and for another
  // FreeLibrary.
  EXPECT_TRUE(modules.FreeLibrary(advapi));
  EXPECT_NE(modules.GetProcAddress(advapi, "FreeSid"), nullptr) << "still loaded once";
  EXPECT_TRUE(modules.FreeLibrary(advapi));
  EXPECT_EQ(modules.GetProcAddress(advapi, "FreeSid"), nullptr);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_FALSE(modules.FreeLibrary(advapi));
  EXPECT_TRUE(modules.FreeLibrary(setup));

  // None of these is built in, and there is no directory to search. A name with a path in it and
  // an empty name get the same answer as an unknown one.
  for (const char* name : {"kernel32.dll", "WNASPI32", "wnaspi32.dll", "../wnaspi32", ""}) {
    EXPECT_EQ(modules.LoadLibrary(name), kNullHandle) << name;
    EXPECT_EQ(LastError(), kErrorModNotFound) << name;
  }
}

TEST(HostModulesTest, MembershipOfTheAdministratorsGroupFollowsRawIo) {
  HostModules modules({});
  Handle advapi = modules.LoadLibrary("advapi32.dll");
  auto allocate = reinterpret_cast<AllocateAndInitializeSidFn>(
      modules.GetProcAddress(advapi, "AllocateAndInitializeSid"));
  auto check = reinterpret_cast<CheckTokenMembershipFn>(
      modules.GetProcAddress(advapi, "CheckTokenMembership"));
  auto release = reinterpret_cast<FreeSidFn>(modules.GetProcAddress(advapi, "FreeSid"));
  // Describes a SID by its authority, the number of sub-authorities in use and the first two of
  // them. The row 5, 2, 0x20, 0x220 is S-1-5-32-544, the Administrators group.
  struct Case {
    const char* name;
    std::uint8_t authority;
    std::uint8_t count;
    std::uint32_t s0, s1;
    int member;
  };
  // The expected answer of the first row depends on the rights of the test process, so the test
  // holds for root and for an ordinary user. The last row has the same sub-authorities under
  // authority 1 and must not match.
  const Case cases[] = {
      {"Administrators", 5, 2, 0x20, 0x220, HoldsRawIo() ? 1 : 0},
      {"Users", 5, 2, 0x20, 0x221, 1},
      {"Everyone", 1, 1, 0, 0, 1},
      {"Guests", 5, 2, 0x20, 0x222, 0},
      {"Administrators, wrong authority", 1, 2, 0x20, 0x220, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The authority is a six-byte number with its highest byte first, so a small value sits in the
    // last byte.
    const SidIdentifierAuthority authority = {{0, 0, 0, 0, 0, c.authority}};
    void* sid = nullptr;
    // The call takes eight sub-authorities whatever the count is; those beyond the count are
    // passed as 0.
    ASSERT_NE(allocate(&authority, c.count, c.s0, c.s1, 0, 0, 0, 0, 0, 0, &sid), 0);
    // Neither 0 nor 1, so an answer that was not written cannot pass for a real one.
    int member = -1;
    ASSERT_NE(check(kNullHandle, sid, &member), 0);
    EXPECT_EQ(member, c.member);
    EXPECT_EQ(check(0x55, sid, &member), 0) << "only the calling thread's token is answered";
    EXPECT_EQ(release(sid), nullptr);
  }
  // The address of a local variable stands for a pointer that AllocateAndInitializeSid did not
  // give out. Both calls must recognise it as foreign.
  int notOurs = 0;
  int member = -1;
  EXPECT_EQ(check(kNullHandle, &notOurs, &member), 0);
  EXPECT_EQ(release(&notOurs), &notOurs) << "a foreign pointer is handed back, not freed";
  const SidIdentifierAuthority nt = {{0, 0, 0, 0, 0, 5}};
  void* sid = nullptr;
  // Nine is more than the eight sub-authorities the call can carry, so the count has to be
  // refused.
  EXPECT_EQ(allocate(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid), 0);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  modules.FreeLibrary(advapi);
}

// The ASPI manager is a shared library in a directory only root or this user can change.
class AspiLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    // The tests change the library's mode and rename it, so they work on a copy and leave the
    // built file alone. cp keeps the file name, which must be wnaspi32.so for the path below to
    // exist.
    std::string copy = "cp " + std::string(ZEPHYR_ASPI_DOUBLE) + " " + dir_.path() + "/";
    // A fatal failure in SetUp keeps the test body from running without a library.
    ASSERT_EQ(std::system(copy.c_str()), 0);
    library_ = dir_.path() + "/wnaspi32.so";
    ::chmod(library_.c_str(), 0755);
  }
  ScratchDir dir_;
  std::string library_;
};

TEST_F(AspiLoadTest, LoadsTheManagerFromTheSearchPathAndLooksUpItsEntries) {
  // An empty directory comes first in the search path: not finding the library there must lead on
  // to the next directory, not end the search.
  ScratchDir empty;
  HostModules modules({empty.path(), dir_.path()});
  Handle aspi = modules.LoadLibrary("WNASPI32");
  ASSERT_NE(aspi, kNullHandle) << "error " << LastError();
  auto support = reinterpret_cast<GetAspi32SupportInfoFn>(
      modules.GetProcAddress(aspi, "GetASPI32SupportInfo"));
  auto send =
      reinterpret_cast<SendAspi32CommandFn>(modules.GetProcAddress(aspi, "SendASPI32Command"));
  ASSERT_NE(support, nullptr);
  ASSERT_NE(send, nullptr);
  // The status is in the second byte of the result: 0x0101 shifted by 8 and masked gives 1.
  EXPECT_EQ((support() >> 8) & 0xFF, kSsComp);
  SrbGetDevType srb{};
  srb.SRB_Cmd = kScGetDevType;
  srb.SRB_Target = 2;
  send(&srb);
  EXPECT_EQ(srb.SRB_Status, kSsComp);
  EXPECT_EQ(srb.SRB_DeviceType, kDtypeCdrom);
  EXPECT_EQ(modules.GetProcAddress(aspi, "NoSuchEntry"), nullptr);
  EXPECT_EQ(LastError(), kErrorProcNotFound);
  EXPECT_TRUE(modules.FreeLibrary(aspi));
}

TEST_F(AspiLoadTest, ALibraryOthersCouldHaveReplacedIsNotLoaded) {
  // Each row loosens one of the two modes and leaves the other at 0755, so a refusal can be traced
  // to the file or to its directory.
  struct Case {
    const char* name;
    mode_t fileMode;
    mode_t dirMode;
  };
  const Case cases[] = {
      {"group-writable library", 0775, 0755},
      {"world-writable library", 0757, 0755},
      {"world-writable directory", 0755, 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(library_.c_str(), c.fileMode);
    ::chmod(dir_.path().c_str(), c.dirMode);
    HostModules modules({dir_.path()});
    EXPECT_EQ(modules.LoadLibrary("wnaspi32.dll"), kNullHandle);
    // "Access denied" and not "module not found": the library was found, and its permissions were
    // the reason to refuse it.
    EXPECT_EQ(LastError(), kErrorAccessDenied);
  }
  ::chmod(library_.c_str(), 0755);
  ::chmod(dir_.path().c_str(), 0755);
  {
    // The counterpart to the rows above: the same file loads once the modes are back, so the modes
    // alone caused the refusals.
    HostModules modules({dir_.path()});
    EXPECT_NE(modules.LoadLibrary("wnaspi32.dll"), kNullHandle);
  }
  // A link in the library's place is not followed: what it names could be anyone's.
  const std::string real = dir_.path() + "/real.so";
  // The renamed file keeps its mode of 0755 and stays in the same directory, so its permissions
  // give no reason to refuse it. What is left to refuse is the link.
  ASSERT_EQ(::rename(library_.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), library_.c_str()), 0);
  HostModules linked({dir_.path()});
  EXPECT_EQ(linked.LoadLibrary("wnaspi32.dll"), kNullHandle);
  EXPECT_EQ(LastError(), kErrorAccessDenied);
}

TEST(HostMachineTest, HasNoAspiManagerByDefault) {
  struct stat info;
  // An installed manager could be found by the machine's default search, so the test applies only
  // where there is none.
  if (::stat("/usr/lib/zephyr/wnaspi32.so", &info) == 0) GTEST_SKIP() << "one is installed";
  HostMachine machine;
  EXPECT_EQ(machine.modules().LoadLibrary("WNASPI32"), kNullHandle);
  EXPECT_EQ(LastError(), kErrorModNotFound);
}

}  // namespace
}  // namespace platform::host
