// A machine for unit tests: a real clock (optionally sped up), an in-memory registry, a
// byte-order locale comparison, and no drives, modules, files or services. Tests derive from
// the fake service they need to change, or set the public fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/scaled_clock.h"

namespace platform::testing {

// Real monotonic clock running `speed` times faster than real time; its time base and events
// are the scaled clock's.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double speed = 1.0);
  ~FakeClock() override;
  bool counterPresent = true;
  bool QueryPerformanceFrequency(std::int64_t* frequency) override;
  bool QueryPerformanceCounter(std::int64_t* count) override;
  void Sleep(std::uint32_t milliseconds) override;
  Handle CreateEvent(bool manualReset, bool initialState) override;
  bool SetEvent(Handle event) override;
  bool ResetEvent(Handle event) override;
  std::uint32_t WaitForSingleObject(Handle event, std::uint32_t milliseconds) override;
  bool CloseEvent(Handle event) override;
  std::int64_t MachineNanos() override;
  std::int64_t RealNanos(std::int64_t machineNanos) override;

 private:
  // Readings, sleeps and events all go through this one clock, so they share a single time base.
  ScaledClock clock_;
};

// A machine without devices, on which every call fails. A test that needs a drive derives from
// Devices or from this class and points FakeMachine::devicesPtr at its own object.
class FakeDevices : public Devices {
 public:
  Handle CreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) override;
  bool DeviceIoControl(Handle, std::uint32_t, void*, std::uint32_t, void*, std::uint32_t,
                       std::uint32_t*) override;
  bool CloseHandle(Handle) override;
};

class FakeLogicalDrives : public LogicalDrives {
 public:
  // Reported in this order and exactly as written, so each root needs its trailing backslash. The
  // query adds the terminators.
  std::vector<std::string> roots = {"C:\\"};
  std::map<std::string, std::uint32_t> types;  // root -> type; default kDriveFixed
  std::uint32_t GetLogicalDriveStrings(std::uint32_t length, char* buffer) override;
  std::uint32_t GetDriveType(const char* root) override;
};

class FakeModules : public Modules {
 public:
  // name -> (entry name -> address); a library is "loaded" when its name is here.
  std::map<std::string, std::map<std::string, void*>> libraries;
  Handle LoadLibrary(const char* name) override;
  void* GetProcAddress(Handle module, const char* name) override;
  bool FreeLibrary(Handle module) override;
  int loaded = 0;  // libraries currently loaded

 private:
  // Names in load order; handle h belongs to the element at h - 1. The list only grows, which
  // keeps earlier handles valid.
  std::vector<std::string> handles_;
};

// Each switch makes a different step of a restart fail: canOpenToken the opening of the token,
// shutdownPrivilege the granting of the privilege, exitAllowed the final request. The steps do not
// depend on each other here, so ExitWindowsEx looks at exitAllowed alone, even if the privilege
// was never granted.
class FakeSecurity : public Security {
 public:
  std::uint32_t platformId = kVerPlatformWin32Nt;
  bool canOpenToken = true;
  // When false, AdjustTokenPrivileges still returns true and reports the refusal through the last
  // error.
  bool shutdownPrivilege = true;
  bool exitAllowed = true;
  std::vector<std::uint32_t> exitRequests;  // flags of every ExitWindowsEx call
  bool GetVersionEx(OsVersionInfo* info) override;
  Handle GetCurrentProcess() override;
  bool OpenProcessToken(Handle, std::uint32_t, Handle* token) override;
  bool LookupPrivilegeValue(const char*, const char* name, Luid* luid) override;
  bool AdjustTokenPrivileges(Handle, bool, TokenPrivileges*, std::uint32_t, TokenPrivileges*,
                             std::uint32_t*) override;
  bool CloseToken(Handle) override;
  bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) override;
};

// Byte-order comparison, as the "C" collation gives.
class FakeLocale : public Locale {
 public:
  // Reported by AnsiCodePage only; changing it has no effect on CompareString, which compares
  // bytes.
  std::uint32_t codePage = 1252;
  int CompareString(const char* a, int lengthA, const char* b, int lengthB) override;
  std::uint32_t AnsiCodePage() override { return codePage; }
};

// Keys live in memory for as long as this object does, so a test can fill `keys` beforehand and
// inspect it afterwards. Methods that take a handle return false for one that is unknown or
// closed, without setting the last error.
class FakeRegistry : public Registry {
 public:
  // "HKLM\\path" -> name -> value
  std::map<std::string, std::map<std::string, std::string>> keys;
  bool CreateKey(Hive hive, const std::string& path, Handle* key) override;
  bool OpenKey(Hive hive, const std::string& path, Handle* key) override;
  bool SetString(Handle key, const std::string& name, const std::string& value) override;
  bool GetString(Handle key, const std::string& name, std::string* value) override;
  bool DeleteValue(Handle key, const std::string& name) override;
  bool CloseKey(Handle key) override;

 private:
  // Held by every method while it touches the maps or the next handle. Direct access to the public
  // `keys` bypasses it, so a test should do that only while no other thread uses the registry.
  std::mutex mutex_;
  // Open handle -> full key name with its hive prefix; closing removes the entry.
  std::map<Handle, std::string> open_;
  // Goes up by one with every successful create or open and is not reused on close, so a stale
  // handle does not come to mean another key. The first handle is 0x100.
  Handle next_ = 0x100;
};

// Files held in two maps under the exact path text. There are no directories, and differences of
// case make different files.
class FakeFiles : public Files {
 public:
  // Content may be binary, since the string's own size marks its end. A test can add files here
  // without going through WriteFile.
  std::map<std::string, std::string> files;  // path -> content
  // Path -> attribute bits. A missing entry counts as 0, and an entry whose path is not in `files`
  // is ignored.
  std::map<std::string, std::uint32_t> attributes;
  std::uint32_t GetTempPath(std::uint32_t length, char* buffer) override;
  std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t length) override;
  std::uint32_t GetSystemDirectory(char* buffer, std::uint32_t length) override;
  bool WriteFile(const char* path, const void* data, std::uint32_t size) override;
  bool WriteNewFile(const char* path, const void* data, std::uint32_t size) override;
  bool CopyFile(const char* from, const char* to, bool failIfExists) override;
  bool FileExists(const char* path) override;
  std::uint32_t GetFileAttributes(const char* path) override;
  bool SetFileAttributes(const char* path, std::uint32_t attributes) override;
  bool DeleteFile(const char* path) override;
};

// Knows no device names: every query returns 0 with "file not found" and leaves the buffer alone.
class FakeDosDevices : public DosDevices {
 public:
  std::uint32_t QueryDosDevice(const char*, char*, std::uint32_t) override;
};

// Behaves like a machine that denies access to its service manager, so callers can be tested on
// their failure path.
class FakeServiceManager : public ServiceManager {
 public:
  Handle OpenSCManager(const char*, const char*, std::uint32_t) override;
  Handle CreateService(Handle, const char*, const char*, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t, const char*) override;
  Handle OpenService(Handle, const char*, std::uint32_t) override;
  bool StartService(Handle) override;
  bool ControlService(Handle, std::uint32_t) override;
  bool DeleteService(Handle) override;
  bool CloseServiceHandle(Handle) override;
};

// Same sequence as the C runtime's rand(): x = x * 214013 + 2531011, value (x >> 16) & 0x7FFF.
class FakeRandom : public Random {
 public:
  // Stands still unless a test changes it, so a program that seeds from TimeSeconds gets the same
  // random sequence on every run.
  std::uint32_t now = 1000000000u;
  std::uint32_t TimeSeconds() override { return now; }
  void Seed(std::uint32_t seed) override { state_ = seed; }
  int Next() override;

 private:
  // The C library also starts from seed 1 when srand was not called. Seed replaces the whole
  // state, so seeding again with the same value restarts the sequence.
  std::uint32_t state_ = 1;
};

class FakeConsole : public Console {
 public:
  // All output in call order, joined with nothing between the pieces.
  std::string written;
  void Write(const char* text) override { written += text; }
};

// The services are members of this object, so references from the accessors last only as long as
// it does. The public members are the very objects the accessors return, which lets a test change
// a service while the program is using it. It is not made current by being constructed;
// ScopedMachine does that.
class FakeMachine : public Machine {
 public:
  explicit FakeMachine(double clockSpeed = 1.0) : clock_(clockSpeed) {}
  // Goes through the pointer, unlike the other accessors, so a test can swap the device service
  // without deriving from this class. The pointer must not be null, and the object behind it is
  // not owned and has to outlive its use.
  Devices& devices() override { return *devicesPtr; }
  LogicalDrives& logicalDrives() override { return drives; }
  Modules& modules() override { return moduleTable; }
  Clock& clock() override { return clock_; }
  Security& security() override { return securityFake; }
  Locale& locale() override { return localeFake; }
  Registry& registry() override { return registryFake; }
  Files& files() override { return filesFake; }
  DosDevices& dosDevices() override { return dos; }
  ServiceManager& services() override { return serviceFake; }
  Random& random() override { return randomFake; }
  Console& console() override { return consoleFake; }

  FakeDevices defaultDevices;
  Devices* devicesPtr = &defaultDevices;  // point at a test's own device double
  FakeLogicalDrives drives;
  FakeModules moduleTable;
  FakeSecurity securityFake;
  FakeLocale localeFake;
  FakeRegistry registryFake;
  FakeFiles filesFake;
  FakeDosDevices dos;
  FakeServiceManager serviceFake;
  FakeRandom randomFake;
  FakeConsole consoleFake;
  // Gives the concrete type, through which a test can reach counterPresent; clock() gives only the
  // interface.
  FakeClock& clockFake() { return clock_; }

 private:
  FakeClock clock_;
};

// Installs a machine for the lifetime of this object and restores the previous one.
class ScopedMachine {
 public:
  // Install hands back the machine that was current, and that is kept for the destructor. The new
  // machine is not owned and must outlive this object. Scopes nest: with A current, a scope for B
  // puts A back when it ends, so scopes have to end in reverse order.
  explicit ScopedMachine(Machine* machine) : previous_(Install(machine)) {}
  ~ScopedMachine() { Install(previous_); }
  // A copy would put the previous machine back a second time, possibly after another one had been
  // installed.
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  Machine* previous_;
};

}  // namespace platform::testing
