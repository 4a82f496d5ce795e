// One small interface per operating-system service family the program uses. Each keeps the
// meaning the program relies on: results, the error codes of LastError(), what is written into
// a caller's block. Device files and control codes are in devices.h, the drive records in scsi.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/devices.h"
#include "platform/types.h"

namespace platform {

// Logical drives and their types.
inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveCdrom = 5;

class LogicalDrives {
 public:
  virtual ~LogicalDrives() = default;
  // Writes the root strings ("C:\", "D:\", ...) each NUL-terminated, then one more NUL.
  // Returns the length written without the final NUL, or, when `length` is too small, the
  // length needed including it (so a call with length 0 asks for the size).
  virtual std::uint32_t GetLogicalDriveStrings(std::uint32_t length, char* buffer) = 0;
  // kDriveCdrom and the other kDrive values for a root string.
  virtual std::uint32_t GetDriveType(const char* root) = 0;
};

// Libraries loaded at run time ("WNASPI32", "advapi32.dll", "setupapi.dll").
class Modules {
 public:
  virtual ~Modules() = default;
  // kNullHandle and LastError() kErrorModNotFound when the library is not there.
  virtual Handle LoadLibrary(const char* name) = 0;
  // The entry point or null (LastError() kErrorProcNotFound); cast to the entry's type.
  virtual void* GetProcAddress(Handle module, const char* name) = 0;
  virtual bool FreeLibrary(Handle module) = 0;
};

// Result values of WaitForSingleObject.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// The machine's clock: performance counter, sleeping and events. On the simulated machine all
// of it follows one clock that may run faster than real time; user-interface timers use
// MachineNanos() and RealNanos() to follow it too.
class Clock {
 public:
  virtual ~Clock() = default;
  // False when the machine has no performance counter.
  virtual bool QueryPerformanceFrequency(std::int64_t* frequency) = 0;
  virtual bool QueryPerformanceCounter(std::int64_t* count) = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  // A manual- or auto-reset event; kNullHandle on failure.
  virtual Handle CreateEvent(bool manualReset, bool initialState) = 0;
  virtual bool SetEvent(Handle event) = 0;
  virtual bool ResetEvent(Handle event) = 0;
  // kWaitObject0 when signalled, kWaitTimeout after `milliseconds` of machine time.
  virtual std::uint32_t WaitForSingleObject(Handle event, std::uint32_t milliseconds) = 0;
  virtual bool CloseEvent(Handle event) = 0;
  // Machine time in nanoseconds since an arbitrary start; monotonic.
  virtual std::int64_t MachineNanos() = 0;
  // How long `machineNanos` of machine time last in real time.
  virtual std::int64_t RealNanos(std::int64_t machineNanos) = 0;
  // The calling thread goes on to wait for something other than machine time (input, a
  // message, another thread) until machine time `until` at the latest (< 0: no limit), or ends;
  // EndIdle(until) says that wait is over. A replayed machine's clock stands still while a
  // thread works between its waits, and lets no wait overrun its end; these tell it where the
  // program's own waits are. Nothing to do elsewhere.
  virtual void BeginIdle(std::int64_t until) { static_cast<void>(until); }
  virtual void EndIdle(std::int64_t until) { static_cast<void>(until); }
};

// Operating-system facts, security and shutdown.
inline constexpr std::uint32_t kVerPlatformWin32Windows = 1;
inline constexpr std::uint32_t kVerPlatformWin32Nt = 2;

struct OsVersionInfo {
  std::uint32_t dwOSVersionInfoSize;
  std::uint32_t dwMajorVersion;
  std::uint32_t dwMinorVersion;
  std::uint32_t dwBuildNumber;
  std::uint32_t dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OsVersionInfo) == 148);

struct SidIdentifierAuthority {
  std::uint8_t Value[6];
};
struct Luid {
  std::uint32_t LowPart;
  std::int32_t HighPart;
};
struct LuidAndAttributes {
  Luid luid;
  std::uint32_t Attributes;
};
struct TokenPrivileges {
  std::uint32_t PrivilegeCount;
  LuidAndAttributes Privileges[1];
};

inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x0020;
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kSePrivilegeEnabled = 0x00000002;
inline constexpr std::uint32_t kEwxLogoff = 0;
inline constexpr std::uint32_t kEwxShutdown = 1;
inline constexpr std::uint32_t kEwxReboot = 2;
inline constexpr std::uint32_t kEwxForce = 4;
inline constexpr std::uint32_t kSecurityBuiltinDomainRid = 0x20;
inline constexpr std::uint32_t kDomainAliasRidAdmins = 0x220;

// Entry points of "advapi32.dll", looked up by name.
using AllocateAndInitializeSidFn = int (*)(const SidIdentifierAuthority* authority,
                                           std::uint8_t subAuthorityCount, std::uint32_t s0,
                                           std::uint32_t s1, std::uint32_t s2, std::uint32_t s3,
                                           std::uint32_t s4, std::uint32_t s5, std::uint32_t s6,
                                           std::uint32_t s7, void** sid);
// token kNullHandle: the calling thread's effective token.
using CheckTokenMembershipFn = int (*)(Handle token, void* sid, int* isMember);
using FreeSidFn = void* (*)(void* sid);

class Security {
 public:
  virtual ~Security() = default;
  // Fills the version record (dwOSVersionInfoSize set by the caller).
  virtual bool GetVersionEx(OsVersionInfo* info) = 0;
  virtual Handle GetCurrentProcess() = 0;
  virtual bool OpenProcessToken(Handle process, std::uint32_t access, Handle* token) = 0;
  virtual bool LookupPrivilegeValue(const char* systemName, const char* name, Luid* luid) = 0;
  // Succeeds even when not every privilege was enabled; LastError() then reports
  // kErrorNotAllAssigned, else kErrorSuccess.
  virtual bool AdjustTokenPrivileges(Handle token, bool disableAll, TokenPrivileges* newState,
                                     std::uint32_t bufferLength, TokenPrivileges* previous,
                                     std::uint32_t* returnLength) = 0;
  virtual bool CloseToken(Handle token) = 0;
  // Logs off, shuts down or restarts; false when refused.
  virtual bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) = 0;
};

// String comparison of the user's default locale, no flags (linguistic, case-sensitive).
inline constexpr int kCstrLessThan = 1;
inline constexpr int kCstrEqual = 2;
inline constexpr int kCstrGreaterThan = 3;

class Locale {
 public:
  virtual ~Locale() = default;
  // Compares two texts (length -1: up to the NUL); kCstrLessThan, kCstrEqual or
  // kCstrGreaterThan, 0 on failure.
  virtual int CompareString(const char* a, int lengthA, const char* b, int lengthB) = 0;
  // The ANSI code page the machine shows single-byte texts in (1252, 932, 950, ...).
  virtual std::uint32_t AnsiCodePage() = 0;
};

// The registry: keys and string values.
enum class Hive { kLocalMachine, kCurrentUser };

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens the key, creating it (and its parents) when missing; false on failure.
  virtual bool CreateKey(Hive hive, const std::string& path, Handle* key) = 0;
  virtual bool OpenKey(Hive hive, const std::string& path, Handle* key) = 0;
  virtual bool SetString(Handle key, const std::string& name, const std::string& value) = 0;
  virtual bool GetString(Handle key, const std::string& name, std::string* value) = 0;
  virtual bool DeleteValue(Handle key, const std::string& name) = 0;
  virtual bool CloseKey(Handle key) = 0;
};

// Files and directories used to deploy a driver file.
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;

class Files {
 public:
  virtual ~Files() = default;
  // Each writes the path with a trailing separator where the system gives one and returns its
  // length, 0 on failure, or the size needed when `length` is too small.
  virtual std::uint32_t GetTempPath(std::uint32_t length, char* buffer) = 0;
  virtual std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t length) = 0;
  virtual std::uint32_t GetSystemDirectory(char* buffer, std::uint32_t length) = 0;
  // Creates or replaces a file with these bytes.
  virtual bool WriteFile(const char* path, const void* data, std::uint32_t size) = 0;
  // Creates a new file with these bytes, never following or replacing what is already at the
  // path (a file, a directory or a link, dangling or not): then it fails with kErrorFileExists.
  // For files in shared directories, where another user may have planted a link.
  virtual bool WriteNewFile(const char* path, const void* data, std::uint32_t size) {
    (void)path, (void)data, (void)size;
    SetLastError(kErrorNotSupported);
    return false;
  }
  virtual bool CopyFile(const char* from, const char* to, bool failIfExists) = 0;
  virtual bool FileExists(const char* path) = 0;
  virtual std::uint32_t GetFileAttributes(const char* path) = 0;
  virtual bool SetFileAttributes(const char* path, std::uint32_t attributes) = 0;
  virtual bool DeleteFile(const char* path) = 0;
};

// DOS device names ("scsi0:") and their targets.
class DosDevices {
 public:
  virtual ~DosDevices() = default;
  // Writes the target path(s) of a device name; returns the characters written, 0 on failure.
  virtual std::uint32_t QueryDosDevice(const char* name, char* buffer, std::uint32_t length) = 0;
};

// The service control manager.
inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr std::uint32_t kServiceFileSystemDriver = 0x2;
inline constexpr std::uint32_t kServiceDemandStart = 0x3;
inline constexpr std::uint32_t kServiceErrorIgnore = 0x0;
inline constexpr std::uint32_t kServiceControlStop = 0x1;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Handle OpenSCManager(const char* machine, const char* database, std::uint32_t access) = 0;
  virtual Handle CreateService(Handle manager, const char* name, const char* displayName,
                               std::uint32_t access, std::uint32_t type, std::uint32_t start,
                               std::uint32_t errorControl, const char* binaryPath) = 0;
  virtual Handle OpenService(Handle manager, const char* name, std::uint32_t access) = 0;
  virtual bool StartService(Handle service) = 0;
  virtual bool ControlService(Handle service, std::uint32_t control) = 0;
  virtual bool DeleteService(Handle service) = 0;
  virtual bool CloseServiceHandle(Handle handle) = 0;
};

// The runtime library's time-seeded pseudo-random generator.
class Random {
 public:
  virtual ~Random() = default;
  // Seconds since 1970 on the machine's calendar clock.
  virtual std::uint32_t TimeSeconds() = 0;
  virtual void Seed(std::uint32_t seed) = 0;
  // The next value, 0 .. 32767.
  virtual int Next() = 0;
};

// Lines the program writes to standard output (the driver-service messages).
class Console {
 public:
  virtual ~Console() = default;
  virtual void Write(const char* text) = 0;
};

}  // namespace platform
