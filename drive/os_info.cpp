// The operating-system facts, reached only through the current machine's services.
#include "drive/os_info.h"

#include "platform/machine.h"
#include "platform/services.h"
#include "platform/types.h"

// Answers questions about the system and restarts it, going through whichever machine is current
// when the call is made. The constructor sets the family flag through DetectVersion, and
// ExitWindows branches on it: only the NT path opens the process token and enables a privilege.
// IsAdministrator ignores the flag and looks up its functions afresh on each call.
OSInfo::OSInfo() : isNT(false) {
  DetectVersion();
}

OSInfo::~OSInfo() = default;

void OSInfo::DetectVersion() {
  platform::OsVersionInfo info{};
  // GetVersionEx needs the record's size filled in before the call.
  info.dwOSVersionInfoSize = sizeof(platform::OsVersionInfo);
  platform::Current().security().GetVersionEx(&info);  // a failure leaves the record zero
  // A zero record reads as not NT, because the NT platform id is non-zero.
  isNT = info.dwPlatformId == platform::kVerPlatformWin32Nt;
}

bool OSInfo::IsAdministrator() {
  platform::Modules& modules = platform::Current().modules();
  platform::Handle library = modules.LoadLibrary("advapi32.dll");
  if (library == platform::kNullHandle) return false;
  auto allocateSid = reinterpret_cast<platform::AllocateAndInitializeSidFn>(
      modules.GetProcAddress(library, "AllocateAndInitializeSid"));
  auto checkMembership = reinterpret_cast<platform::CheckTokenMembershipFn>(
      modules.GetProcAddress(library, "CheckTokenMembership"));
  auto freeSid = reinterpret_cast<platform::FreeSidFn>(modules.GetProcAddress(library, "FreeSid"));
  // All three entries must exist before the first is called: without freeSid the SID allocated
  // below could not be released.
  if (allocateSid == nullptr || checkMembership == nullptr || freeSid == nullptr) {
    modules.FreeLibrary(library);
    return false;
  }

  bool result = false;
  const platform::SidIdentifierAuthority ntAuthority = {{0, 0, 0, 0, 0, 5}};
  void* administrators = nullptr;
  if (allocateSid(&ntAuthority, 2, platform::kSecurityBuiltinDomainRid,
                  platform::kDomainAliasRidAdmins, 0, 0, 0, 0, 0, 0, &administrators) != 0) {
    int member = 0;
    // The return value tells only whether the check ran; the answer itself is in member.
    if (checkMembership(platform::kNullHandle, administrators, &member) != 0) {
      result = member != 0;
    }
    freeSid(administrators);
  }
  modules.FreeLibrary(library);
  return result;
}

bool OSInfo::ExitWindows(std::uint32_t flags) {
  platform::Security& security = platform::Current().security();
  if (!isNT) return security.ExitWindowsEx(flags | platform::kEwxForce, 0);

  platform::Handle token = platform::kNullHandle;
  if (!security.OpenProcessToken(security.GetCurrentProcess(),
                                 platform::kTokenAdjustPrivileges | platform::kTokenQuery,
                                 &token)) {
    return false;
  }
  // The privilege is enabled only when it was found and the adjustment reports no error
  // (not even "not all assigned"); the token is released on every path.
  platform::TokenPrivileges privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = platform::kSePrivilegeEnabled;
  bool enabled =
      security.LookupPrivilegeValue(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].luid);
  if (enabled) {
    // LastError has to be read straight after the adjustment, before CloseToken can overwrite it.
    enabled = security.AdjustTokenPrivileges(token, false, &privileges, 0, nullptr, nullptr) &&
              platform::LastError() == platform::kErrorSuccess;
  }
  // The privilege belongs to the process token, not to this handle, so it is still enabled for the
  // request below.
  security.CloseToken(token);
  if (!enabled) return false;
  return security.ExitWindowsEx(flags | platform::kEwxForce, 0);
}

bool OSInfo::Reboot() {
  return ExitWindows(platform::kEwxReboot);
}
