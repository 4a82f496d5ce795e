// Test doubles of the machine's services.
#include "platform/testing/fake_machine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace platform::testing {
namespace {

// Copies `text` into a caller's buffer the way the path queries do.
std::uint32_t CopyPath(const std::string& text, char* buffer, std::uint32_t length) {
  // The length counts the terminator. For "C:\TEMP\", 8 characters, a length of 8 writes nothing
  // and returns 9, the size to retry with. A length of 9 copies 9 bytes and returns 8. A result
  // not below the given length thus means that the buffer was left untouched.
  if (length < text.size() + 1) return static_cast<std::uint32_t>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<std::uint32_t>(text.size());
}

}  // namespace

FakeClock::FakeClock(double speed) : clock_(speed) {}

FakeClock::~FakeClock() = default;

// The frequency of 1000000000 makes one tick a nanosecond, which matches the Nanos() reading that
// QueryPerformanceCounter returns. Change one without the other and measured intervals come out
// wrong. Clearing counterPresent makes both queries fail with their outputs untouched, while
// sleeps, events and MachineNanos go on working.
bool FakeClock::QueryPerformanceFrequency(std::int64_t* frequency) {
  if (!counterPresent) return false;
  *frequency = 1000000000;
  return true;
}

bool FakeClock::QueryPerformanceCounter(std::int64_t* count) {
  if (!counterPresent) return false;
  *count = clock_.Nanos() + 1;  // never 0: 0 means "not running" to a stopwatch
  return true;
}

std::int64_t FakeClock::MachineNanos() {
  return clock_.Nanos();
}

std::int64_t FakeClock::RealNanos(std::int64_t machineNanos) {
  return clock_.RealNanos(machineNanos);
}

void FakeClock::Sleep(std::uint32_t milliseconds) {
  // The product is formed in 64 bits, since 5000 ms is already 5,000,000,000 ns, more than 32 bits
  // hold.
  clock_.Sleep(static_cast<std::int64_t>(milliseconds) * 1'000'000LL);
}

Handle FakeClock::CreateEvent(bool manualReset, bool initialState) {
  return clock_.CreateEvent(manualReset, initialState);
}

bool FakeClock::SetEvent(Handle handle) {
  return clock_.SetEvent(handle);
}

bool FakeClock::ResetEvent(Handle handle) {
  return clock_.ResetEvent(handle);
}

std::uint32_t FakeClock::WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
  // The timeout goes on in milliseconds, unlike Sleep, which converts to nanoseconds first.
  return clock_.WaitForEvent(handle, milliseconds);
}

bool FakeClock::CloseEvent(Handle handle) {
  return clock_.CloseEvent(handle);
}

// Every open fails, so this class never hands out a handle. That is why the two methods below
// answer "invalid handle" whatever they are given.
Handle FakeDevices::CreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                               std::uint32_t) {
  SetLastError(kErrorFileNotFound);
  return kInvalidHandle;
}

bool FakeDevices::DeviceIoControl(Handle, std::uint32_t, void*, std::uint32_t, void*, std::uint32_t,
                                  std::uint32_t*) {
  SetLastError(kErrorInvalidHandle);
  return false;
}

bool FakeDevices::CloseHandle(Handle) {
  SetLastError(kErrorInvalidHandle);
  return false;
}

std::uint32_t FakeLogicalDrives::GetLogicalDriveStrings(std::uint32_t length, char* buffer) {
  std::string list;
  // Each root keeps its own terminator inside the list, and one more null ends the whole. With the
  // single root "C:\" the list is 4 bytes, so a length of 5 is needed and 4 is returned. With no
  // roots, a length of 1 is enough, the buffer gets a lone null and the result is 0.
  for (const auto& root : roots) list += root + '\0';
  if (length < list.size() + 1) return static_cast<std::uint32_t>(list.size() + 1);
  // The list has nulls inside it, so it is copied by size; a string copy would stop after the
  // first root.
  std::memcpy(buffer, list.data(), list.size());
  buffer[list.size()] = '\0';
  return static_cast<std::uint32_t>(list.size());
}

std::uint32_t FakeLogicalDrives::GetDriveType(const char* root) {
  // An entry in `types` wins even for a root that is not listed. Otherwise a listed root is a
  // fixed drive and an unlisted one has no root directory. The match is exact, so "c:\" does not
  // find "C:\".
  auto it = types.find(root);
  if (it != types.end()) return it->second;
  return std::find(roots.begin(), roots.end(), root) != roots.end() ? kDriveFixed : kDriveNoRootDir;
}

Handle FakeModules::LoadLibrary(const char* name) {
  if (libraries.find(name) == libraries.end()) {
    SetLastError(kErrorModNotFound);
    return kNullHandle;
  }
  // The handle is the name's position plus one, so the first load gives 1. Loading the same
  // library twice gives two handles and raises the count twice.
  handles_.push_back(name);
  ++loaded;
  return static_cast<Handle>(handles_.size());
}

void* FakeModules::GetProcAddress(Handle module, const char* name) {
  if (module <= 0 || static_cast<std::size_t>(module) > handles_.size()) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  // Entries are looked up at call time, so a test may add or change them after the library was
  // loaded.
  const auto& entries = libraries[handles_[module - 1]];
  auto it = entries.find(name);
  // An entry registered with a null address counts as missing, just like a name that is not there.
  if (it == entries.end() || it->second == nullptr) {
    SetLastError(kErrorProcNotFound);
    return nullptr;
  }
  return it->second;
}

bool FakeModules::FreeLibrary(Handle module) {
  if (module <= 0 || static_cast<std::size_t>(module) > handles_.size()) return false;
  // The name stays in handles_, because erasing it would shift the position behind every later
  // handle.
  --loaded;
  return true;
}

bool FakeSecurity::GetVersionEx(OsVersionInfo* info) {
  // The NT platform id reports version 5.1; any other id reports 4.10.
  info->dwMajorVersion = platformId == kVerPlatformWin32Nt ? 5 : 4;
  info->dwMinorVersion = platformId == kVerPlatformWin32Nt ? 1 : 10;
  info->dwBuildNumber = 0;
  info->dwPlatformId = platformId;
  info->szCSDVersion[0] = '\0';
  return true;
}

Handle FakeSecurity::GetCurrentProcess() {
  return -2;
}

bool FakeSecurity::OpenProcessToken(Handle, std::uint32_t, Handle* token) {
  if (!canOpenToken) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  *token = 0x77;
  return true;
}

bool FakeSecurity::LookupPrivilegeValue(const char*, const char* name, Luid* luid) {
  // Only the shutdown privilege is known. Any other name leaves LowPart at 0, which the return
  // value turns into a failure.
  luid->LowPart = std::strcmp(name, "SeShutdownPrivilege") == 0 ? 19 : 0;
  luid->HighPart = 0;
  return luid->LowPart != 0;
}

bool FakeSecurity::AdjustTokenPrivileges(Handle, bool, TokenPrivileges*, std::uint32_t,
                                         TokenPrivileges*, std::uint32_t*) {
  // The call succeeds even when the privilege is not granted, so a caller has to read the last
  // error to learn the outcome. Success is stored too, or an older error would look like a
  // refusal.
  SetLastError(shutdownPrivilege ? kErrorSuccess : kErrorNotAllAssigned);
  return true;
}

bool FakeSecurity::CloseToken(Handle) {
  return true;
}

bool FakeSecurity::ExitWindowsEx(std::uint32_t flags, std::uint32_t) {
  // Recorded before permission is checked, so refused requests are in the list as well. The reason
  // is not kept.
  exitRequests.push_back(flags);
  if (!exitAllowed) SetLastError(kErrorPrivilegeNotHeld);
  return exitAllowed;
}

int FakeLocale::CompareString(const char* a, int lengthA, const char* b, int lengthB) {
  // A negative length means null-terminated text; otherwise exactly that many bytes are compared,
  // embedded nulls included. Case counts: "B" (0x42) sorts before "a" (0x61), and "ab" before
  // "abc".
  std::string x = lengthA < 0 ? std::string(a) : std::string(a, static_cast<std::size_t>(lengthA));
  std::string y = lengthB < 0 ? std::string(b) : std::string(b, static_cast<std::size_t>(lengthB));
  int c = x.compare(y);
  return c < 0 ? kCstrLessThan : (c == 0 ? kCstrEqual : kCstrGreaterThan);
}

namespace {
// Hive and path become one flat, case-sensitive name, so creating a key makes no entries for its
// parents.
std::string KeyName(Hive hive, const std::string& path) {
  return (hive == Hive::kLocalMachine ? "HKLM\\" : "HKCU\\") + path;
}
}  // namespace

bool FakeRegistry::CreateKey(Hive hive, const std::string& path, Handle* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name = KeyName(hive, path);
  // Indexing adds an empty key when there is none and leaves the values of an existing key alone,
  // so creating also serves to open.
  keys[name];
  *key = next_++;
  open_[*key] = name;
  return true;
}

bool FakeRegistry::OpenKey(Hive hive, const std::string& path, Handle* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name = KeyName(hive, path);
  if (keys.find(name) == keys.end()) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  *key = next_++;
  // The handle maps to the key's name, so several handles to one key see the same values.
  open_[*key] = name;
  return true;
}

bool FakeRegistry::SetString(Handle key, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(key);
  if (it == open_.end()) return false;
  keys[it->second][name] = value;
  return true;
}

bool FakeRegistry::GetString(Handle key, const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(key);
  if (it == open_.end()) return false;
  auto& values = keys[it->second];
  auto v = values.find(name);
  // A missing value leaves `*value` untouched, so a default the caller put there survives.
  if (v == values.end()) return false;
  *value = v->second;
  return true;
}

bool FakeRegistry::DeleteValue(Handle key, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(key);
  if (it == open_.end()) return false;
  // erase returns how many entries went, so deleting a value that is not there reports false.
  return keys[it->second].erase(name) == 1;
}

bool FakeRegistry::CloseKey(Handle key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the handle is dropped; the key and its values stay in `keys`. Closing it a second time
  // returns false.
  return open_.erase(key) == 1;
}

std::uint32_t FakeFiles::GetTempPath(std::uint32_t length, char* buffer) {
  // This path ends in a backslash, while the Windows and system directories below do not. The
  // length also comes before the buffer here and after it there.
  return CopyPath("C:\\TEMP\\", buffer, length);
}

std::uint32_t FakeFiles::GetWindowsDirectory(char* buffer, std::uint32_t length) {
  return CopyPath("C:\\WINDOWS", buffer, length);
}

std::uint32_t FakeFiles::GetSystemDirectory(char* buffer, std::uint32_t length) {
  return CopyPath("C:\\WINDOWS\\System32", buffer, length);
}

bool FakeFiles::WriteFile(const char* path, const void* data, std::uint32_t size) {
  // The size bounds the copy, so nulls in the data are kept. Content and attributes of an existing
  // file are both replaced, whatever its attributes were.
  files[path] = std::string(static_cast<const char*>(data), size);
  attributes[path] = 0;
  return true;
}

bool FakeFiles::WriteNewFile(const char* path, const void* data, std::uint32_t size) {
  if (files.count(path) != 0) {
    SetLastError(kErrorFileExists);
    return false;
  }
  return WriteFile(path, data, size);
}

bool FakeFiles::CopyFile(const char* from, const char* to, bool failIfExists) {
  auto it = files.find(from);
  if (it == files.end() || (failIfExists && files.count(to) != 0)) return false;
  // Adding an entry to a map leaves its iterators valid, so `it` still points at the source.
  // Attributes are not copied; the target starts with 0.
  files[to] = it->second;
  attributes[to] = 0;
  return true;
}

bool FakeFiles::FileExists(const char* path) {
  return files.count(path) != 0;
}

std::uint32_t FakeFiles::GetFileAttributes(const char* path) {
  auto it = attributes.find(path);
  // `files` alone decides whether a path exists. A file that a test put there directly has no
  // attribute entry and reads as 0.
  return files.count(path) == 0 ? kInvalidFileAttributes
                                : (it == attributes.end() ? 0 : it->second);
}

bool FakeFiles::SetFileAttributes(const char* path, std::uint32_t value) {
  if (files.count(path) == 0) return false;
  attributes[path] = value;
  return true;
}

bool FakeFiles::DeleteFile(const char* path) {
  if (files.count(path) == 0) return false;
  // A read-only file stays until SetFileAttributes clears that bit. Indexing may add a zero entry
  // here, which the erase below removes again.
  if ((attributes[path] & kFileAttributeReadOnly) != 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  files.erase(path);
  attributes.erase(path);
  return true;
}

std::uint32_t FakeDosDevices::QueryDosDevice(const char*, char*, std::uint32_t) {
  SetLastError(kErrorFileNotFound);
  return 0;
}

// No manager can be opened, so the remaining service calls simply fail. Only this one sets the
// last error.
Handle FakeServiceManager::OpenSCManager(const char*, const char*, std::uint32_t) {
  SetLastError(kErrorAccessDenied);
  return kNullHandle;
}
Handle FakeServiceManager::CreateService(Handle, const char*, const char*, std::uint32_t,
                                         std::uint32_t, std::uint32_t, std::uint32_t, const char*) {
  return kNullHandle;
}
Handle FakeServiceManager::OpenService(Handle, const char*, std::uint32_t) {
  return kNullHandle;
}
bool FakeServiceManager::StartService(Handle) {
  return false;
}
bool FakeServiceManager::ControlService(Handle, std::uint32_t) {
  return false;
}
bool FakeServiceManager::DeleteService(Handle) {
  return false;
}
bool FakeServiceManager::CloseServiceHandle(Handle) {
  return false;
}

int FakeRandom::Next() {
  // Unsigned arithmetic wraps at 32 bits, which the sequence relies on. From state 1 the new state
  // is 2745024, and shifted right by 16 that gives 41. Results lie in 0 to 32767.
  state_ = state_ * 214013u + 2531011u;
  return static_cast<int>((state_ >> 16) & 0x7FFF);
}

}  // namespace platform::testing
