// Prints how this process's rights read through the Linux machine: membership of the
// Administrators group and whether enabling the shutdown privilege assigns it.
//   admin=1 shutdown=0
#include <cstdio>

#include "platform/host/host_machine.h"

// Each failing step returns its own exit code, 2 to 7, and prints nothing. A missing right is not
// a failure: it prints as 0 and the exit code stays 0.
int main() {
  platform::host::HostMachine machine;
  platform::Modules& modules = machine.modules();
  platform::Handle library = modules.LoadLibrary("advapi32.dll");
  auto allocate = reinterpret_cast<platform::AllocateAndInitializeSidFn>(
      modules.GetProcAddress(library, "AllocateAndInitializeSid"));
  auto check = reinterpret_cast<platform::CheckTokenMembershipFn>(
      modules.GetProcAddress(library, "CheckTokenMembership"));
  auto release = reinterpret_cast<platform::FreeSidFn>(modules.GetProcAddress(library, "FreeSid"));
  if (allocate == nullptr || check == nullptr || release == nullptr) return 2;
  const platform::SidIdentifierAuthority nt = {{0, 0, 0, 0, 0, 5}};
  void* sid = nullptr;
  int member = -1;
  // Two subauthorities are used, 0x20 = 32 and 0x220 = 544, which with authority 5 gives
  // S-1-5-32-544, the Administrators group. The remaining six are padding.
  if (allocate(&nt, 2, 0x20, 0x220, 0, 0, 0, 0, 0, 0, &sid) == 0) return 3;
  // The return value only says whether the check ran; the answer itself lands in member.
  if (check(platform::kNullHandle, sid, &member) == 0) return 4;
  release(sid);

  platform::Security& security = machine.security();
  platform::Handle token = platform::kNullHandle;
  if (!security.OpenProcessToken(security.GetCurrentProcess(),
                                 platform::kTokenAdjustPrivileges | platform::kTokenQuery,
                                 &token)) {
    return 5;
  }
  platform::TokenPrivileges privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = platform::kSePrivilegeEnabled;
  if (!security.LookupPrivilegeValue(nullptr, "SeShutdownPrivilege",
                                     &privileges.Privileges[0].luid)) {
    return 6;
  }
  // A nonzero return does not prove the privilege was granted: the call also succeeds when the
  // token lacks it, and only the last error tells the two apart.
  if (!security.AdjustTokenPrivileges(token, false, &privileges, 0, nullptr, nullptr)) return 7;
  // Read before CloseToken, since a later call may overwrite the last error.
  bool assigned = platform::LastError() == platform::kErrorSuccess;
  security.CloseToken(token);
  std::printf("admin=%d shutdown=%d\n", member, assigned ? 1 : 0);
  return 0;
}
