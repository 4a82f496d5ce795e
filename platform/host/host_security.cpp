// Security and shutdown on Linux: the family is NT, rights come from capabilities, and a
// restart is asked of the init system through its control program.
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/errors.h"
#include "platform/host/host_services.h"
#include "platform/host/optical_drives.h"

// Maps the Windows-style version, token, privilege and shutdown calls onto Linux. A restart takes
// several calls in order: a token is opened with adjust access, the shutdown privilege is looked
// up and enabled through that token, and then the exit request runs the control program and waits
// for its status. Tokens carry just their access mask; the enabled state is one atomic flag for
// the whole object, so it outlives the token that set it. Most failures are reported as a false
// result with the last error set.
extern char** environ;

namespace platform::host {
namespace {

constexpr Handle kCurrentProcess = -1;
// LookupPrivilegeValue hands out this number and AdjustTokenPrivileges compares against it, so
// both must use the same constant.
constexpr std::uint32_t kShutdownPrivilege = 19;
constexpr std::uint32_t kErrorNoSuchPrivilege = 1313;

bool HasEffective(int capability) {
  __user_cap_header_struct header{};
  // Version 3 splits the capability sets into two 32-bit words, hence the array. Capability 39
  // would be word 1, bit 7; those below 32 sit in word 0.
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Runs `argv` (argv[0] an absolute path) with a fixed, minimal environment and waits for it.
// Returns the exit status, or -1 with errno when it could not run.
int Run(const char* const argv[]) {
  static const char* const kEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                             nullptr};
  pid_t child;
  // The program blocks its termination signals; the child starts with none blocked.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  // SIGPIPE, which the program ignores, at its default again.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int error = ::posix_spawn(&child, argv[0], nullptr, &attributes, const_cast<char* const*>(argv),
                            const_cast<char* const*>(kEnvironment));
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool IsWholeRootMapping(const std::string& uidMap) {
  unsigned long long inside = 0, outside = 0, count = 0;
  char rest = 0;
  // One line only: "0 0 4294967295" and nothing after it but the line end.
  int n = std::sscanf(uidMap.c_str(), " %llu %llu %llu %c", &inside, &outside, &count, &rest);
  // The trailing %c skips white space, so a second map line makes n 4 and fails the test. Empty
  // text fails too, and a container's "0 100000 65536" fails on the outside start.
  return n == 3 && inside == 0 && outside == 0 && count == 4294967295ULL;
}

bool HoldsRawIo() {
  if (!HasEffective(CAP_SYS_RAWIO)) return false;
  std::string uidMap;
  // Without a readable map (no /proc) the kernel is not one with user namespaces in use.
  if (!ReadAttribute("/proc/self/uid_map", &uidMap)) return true;
  return IsWholeRootMapping(uidMap);
}

bool HoldsShutdownRight() {
  return ::geteuid() == 0 || HasEffective(CAP_SYS_BOOT);
}

HostSecurity::HostSecurity(std::string systemctl) : systemctl_(std::move(systemctl)) {
  // The fallback path is not probed; if it is missing too, that shows up when ExitWindowsEx tries
  // to run it.
  if (systemctl_.empty()) {
    systemctl_ =
        ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
  }
}

bool HostSecurity::GetVersionEx(OsVersionInfo* info) {
  // The caller must fill in the size field beforehand, and only an exact match is accepted.
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OsVersionInfo)) {
    return Fail(kErrorInvalidParameter);
  }
  // Saved because the reset on the next line clears the whole structure, size included.
  std::uint32_t size = info->dwOSVersionInfoSize;
  *info = OsVersionInfo{};
  info->dwOSVersionInfoSize = size;
  info->dwPlatformId = kVerPlatformWin32Nt;
  utsname name{};
  if (::uname(&name) == 0) {
    unsigned major = 0, minor = 0, build = 0;
    // Parsing stops at the first mismatch: "6.8.0-45-generic" gives 6, 8, 0, while "6.8-rc1"
    // leaves the build at 0.
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
  }
  SetLastError(kErrorSuccess);
  return true;
}

Handle HostSecurity::GetCurrentProcess() {
  return kCurrentProcess;
}

bool HostSecurity::OpenProcessToken(Handle process, std::uint32_t access, Handle* token) {
  if (process != kCurrentProcess) return Fail(kErrorInvalidHandle);
  if (token == nullptr) return Fail(kErrorInvalidParameter);
  std::lock_guard<std::mutex> lock(mutex_);
  *token = next_++;
  // The requested access is stored unchecked; AdjustTokenPrivileges enforces it later.
  tokens_[*token] = access;
  SetLastError(kErrorSuccess);
  return true;
}

bool HostSecurity::LookupPrivilegeValue(const char* systemName, const char* name, Luid* luid) {
  // Null and the empty string both mean the local system, the only one supported.
  if (systemName != nullptr && systemName[0] != '\0') return Fail(kErrorNotSupported);
  if (name == nullptr || luid == nullptr) return Fail(kErrorInvalidParameter);
  if (std::strcmp(name, "SeShutdownPrivilege") != 0) return Fail(kErrorNoSuchPrivilege);
  luid->LowPart = kShutdownPrivilege;
  luid->HighPart = 0;
  SetLastError(kErrorSuccess);
  return true;
}

bool HostSecurity::AdjustTokenPrivileges(Handle token, bool disableAll, TokenPrivileges* newState,
                                         std::uint32_t bufferLength, TokenPrivileges* previous,
                                         std::uint32_t* returnLength) {
  {
    // The lock covers only the token table; the privilege flag is atomic and is used after the
    // lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return Fail(kErrorInvalidHandle);
    if ((it->second & kTokenAdjustPrivileges) == 0) return Fail(kErrorAccessDenied);
  }
  if (!disableAll && newState == nullptr) return Fail(kErrorInvalidParameter);
  bool wasEnabled = shutdownEnabled_.load();
  if (previous != nullptr) {
    // The needed size is reported even when the buffer is too small, and this check precedes any
    // change, so a failed call leaves the privilege as it was.
    if (returnLength != nullptr) *returnLength = sizeof(TokenPrivileges);
    if (bufferLength < sizeof(TokenPrivileges)) return Fail(kErrorInsufficientBuffer);
  }
  bool notAllAssigned = false;
  bool changed = false;
  if (disableAll) {
    changed = wasEnabled;
    shutdownEnabled_ = false;
  } else {
    for (std::uint32_t i = 0; i < newState->PrivilegeCount; ++i) {
      const LuidAndAttributes& p = newState->Privileges[i];
      bool enable = (p.Attributes & kSePrivilegeEnabled) != 0;
      // Only a refused request to enable counts as unassigned; disabling an unknown privilege is
      // skipped silently. With two entries enabling shutdown and an unknown privilege, shutdown is
      // enabled, the call returns true and the last error is kErrorNotAllAssigned.
      if (p.luid.LowPart != kShutdownPrivilege || p.luid.HighPart != 0 ||
          (enable && !HoldsShutdownRight())) {
        notAllAssigned = notAllAssigned || enable;
        continue;
      }
      changed = changed || enable != wasEnabled;
      shutdownEnabled_ = enable;
    }
  }
  if (previous != nullptr) {
    // Passing this result back as a new state undoes the change: a count of 1 restores the old
    // setting, and a count of 0 makes the loop do nothing.
    previous->PrivilegeCount = changed ? 1 : 0;
    previous->Privileges[0].luid = Luid{kShutdownPrivilege, 0};
    previous->Privileges[0].Attributes = wasEnabled ? kSePrivilegeEnabled : 0;
  }
  // Success either way; only the last error tells whether every privilege was assigned.
  SetLastError(notAllAssigned ? kErrorNotAllAssigned : kErrorSuccess);
  return true;
}

bool HostSecurity::CloseToken(Handle token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing nothing means the handle was never issued or is already closed. The privilege flag is
  // left alone, so a token may be closed before ExitWindowsEx.
  if (tokens_.erase(token) == 0) return Fail(kErrorInvalidHandle);
  return true;
}

bool HostSecurity::ExitWindowsEx(std::uint32_t flags, std::uint32_t) {
  constexpr std::uint32_t kPowerOff = 0x8;
  // Reboot wins when several flags are set; shutdown and power-off both become "poweroff".
  const char* verb = (flags & kEwxReboot) != 0                   ? "reboot"
                     : (flags & (kEwxShutdown | kPowerOff)) != 0 ? "poweroff"
                                                                 : nullptr;
  if (verb == nullptr) return Fail(kErrorNotSupported);  // logging off has no meaning here
  if (!shutdownEnabled_.load()) return Fail(kErrorPrivilegeNotHeld);
  // Forced: inhibitor locks of other programs do not delay the request.
  const char* argv[] = {systemctl_.c_str(), verb,
                        (flags & kEwxForce) != 0 ? "--ignore-inhibitors" : nullptr, nullptr};
  // Without the force flag the third element is null and ends the vector early, so the program
  // sees just the verb.
  int status = Run(argv);
  // errno still holds the cause from Run, so nothing may be called in between.
  if (status < 0) return FailWithErrno(errno);
  if (status != 0) return Fail(kErrorGenFailure);
  SetLastError(kErrorSuccess);
  return true;
}

}  // namespace platform::host
