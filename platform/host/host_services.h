// The Linux implementation of each operating-system service. HostMachine puts them together;
// tests build single services over a directory of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/autostart.h"
#include "platform/host/mtk_host_driver.h"
#include "platform/machine.h"
#include "platform/services.h"

namespace platform::host {

// Where the Linux services find the system and keep their state.
struct HostOptions {
  std::string sysRoot = "/sys";    // sysfs
  std::string devRoot = "/dev";    // device nodes
  std::string procRoot = "/proc";  // /proc/ioports
  // The legacy I/O ports of the port-I/O driver; null means this computer's.
  PortIo* ports = nullptr;
  // Files, the temporary and Windows directories: empty means /var/lib/zephyr when run as root,
  // otherwise the user's state directory ($XDG_STATE_HOME/zephyr or ~/.local/state/zephyr).
  std::string stateDir;
  // Registry files of both hives: empty means $ZEPHYR_REGISTRY_DIR when set, else the local
  // machine's under the state directory above and the current user's under the user's one.
  std::string registryDir;
  // Directories searched for the ASPI manager ("wnaspi32.so"); only files and directories
  // owned by root or this user and writable by no one else are loaded.
  std::vector<std::string> moduleSearchPath = {"/usr/lib/zephyr"};
  // The service manager's control program for restarts; empty means /usr/bin/systemctl or
  // /bin/systemctl, whichever exists.
  std::string systemctl;
  // The run-once autostart entry's folder and the runner it starts; empty means what
  // RunOnceAutostartFor (platform/host/autostart.h) chooses for the local machine's registry.
  std::string autostartDir;
  std::string runOnceRunner;
};

// The user's state directory: $XDG_STATE_HOME/zephyr or ~/.local/state/zephyr.
std::string UserStateDirectory();
// /var/lib/zephyr when the effective user is root, else UserStateDirectory().
std::string MachineStateDirectory();
// Creates a directory and its missing parents (mode 0700); false when it cannot.
bool MakeDirectories(const std::string& path);

// Capabilities of this process that stand for the program's rights.
// Administrator: CAP_SYS_RAWIO in the effective set (what the kernel demands for WRITE BUFFER
// and vendor commands through SG_IO), held in the initial user namespace: the kernel's command
// filter checks the capability there, so inside a container's user namespace the process counts
// as an administrator only when its user mapping is the whole root range.
bool HoldsRawIo();
// True when `uidMap` (the text of /proc/self/uid_map) maps the whole user range onto itself from
// 0, as the initial user namespace does.
bool IsWholeRootMapping(const std::string& uidMap);
// Shutdown privilege: CAP_SYS_BOOT in the effective set, or effective uid 0.
bool HoldsShutdownRight();

// ---- Device files ----

// "\\.\D:" and up are the optical drives; "\\.\MtkSys" is the port-I/O driver while it runs.
class HostDevices : public Devices {
 public:
  // `driver` null: no port-I/O driver device.
  explicit HostDevices(const HostOptions& options, MtkHostDriver* driver = nullptr);
  ~HostDevices() override;
  Handle CreateFile(const char* path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t flags) override;
  bool DeviceIoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                       std::uint32_t outSize, std::uint32_t* returned) override;
  bool CloseHandle(Handle device) override;
  std::string Describe(Handle device) override;

 private:
  struct OpenDevice;
  std::shared_ptr<OpenDevice> Find(Handle device);
  bool GetAddress(const OpenDevice& device, void* out, std::uint32_t outSize,
                  std::uint32_t* returned);
  bool QueryProperty(const OpenDevice& device, const void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* returned);

  HostOptions options_;
  MtkHostDriver* driver_;
  std::mutex mutex_;
  std::map<Handle, std::shared_ptr<OpenDevice>> open_;
  Handle next_ = 0x100;
};

class HostLogicalDrives : public LogicalDrives {
 public:
  explicit HostLogicalDrives(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}
  // "C:\" for the root file system, then one root per optical drive.
  std::uint32_t GetLogicalDriveStrings(std::uint32_t length, char* buffer) override;
  std::uint32_t GetDriveType(const char* root) override;

 private:
  std::string sysRoot_;
};

// ---- Modules ----

// "advapi32.dll" and "setupapi.dll" are built in; "WNASPI32" is a shared library found on the
// search path. Loading a module again returns the same handle and counts the loads. The setup
// library's CD-ROM class lists the optical drives under `sysRoot`.
class HostModules : public Modules {
 public:
  explicit HostModules(std::vector<std::string> searchPath, std::string sysRoot = "/sys");
  ~HostModules() override;
  Handle LoadLibrary(const char* name) override;
  void* GetProcAddress(Handle module, const char* name) override;
  bool FreeLibrary(Handle module) override;

 private:
  struct Module {
    int kind = 0;             // which built-in provider, or a shared library
    void* library = nullptr;  // dlopen handle of a shared library
    int loads = 0;
    std::string name;
  };
  std::vector<std::string> searchPath_;
  std::string sysRoot_;
  std::mutex mutex_;
  std::map<Handle, Module> modules_;
  Handle next_ = 0x10;
};

// ---- Clock ----

class HostClock : public Clock {
 public:
  HostClock();
  ~HostClock() override;
  bool QueryPerformanceFrequency(std::int64_t* frequency) override;
  bool QueryPerformanceCounter(std::int64_t* count) override;
  void Sleep(std::uint32_t milliseconds) override;
  Handle CreateEvent(bool manualReset, bool initialState) override;
  bool SetEvent(Handle event) override;
  bool ResetEvent(Handle event) override;
  std::uint32_t WaitForSingleObject(Handle event, std::uint32_t milliseconds) override;
  bool CloseEvent(Handle event) override;
  std::int64_t MachineNanos() override;
  std::int64_t RealNanos(std::int64_t machineNanos) override { return machineNanos; }

 private:
  struct Event;
  std::shared_ptr<Event> Find(Handle event);
  std::mutex mutex_;
  std::map<Handle, std::shared_ptr<Event>> events_;
  Handle next_ = 0x1000;
};

// ---- Security and shutdown ----

class HostSecurity : public Security {
 public:
  explicit HostSecurity(std::string systemctl);
  bool GetVersionEx(OsVersionInfo* info) override;
  Handle GetCurrentProcess() override;
  bool OpenProcessToken(Handle process, std::uint32_t access, Handle* token) override;
  bool LookupPrivilegeValue(const char* systemName, const char* name, Luid* luid) override;
  bool AdjustTokenPrivileges(Handle token, bool disableAll, TokenPrivileges* newState,
                             std::uint32_t bufferLength, TokenPrivileges* previous,
                             std::uint32_t* returnLength) override;
  bool CloseToken(Handle token) override;
  // Restart and power-off ask the init system through the control program (a fixed argument
  // vector, never a shell); they need the shutdown privilege enabled first. Log-off is not
  // supported.
  bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) override;

 private:
  std::string systemctl_;
  std::mutex mutex_;
  std::map<Handle, std::uint32_t> tokens_;  // token -> access
  Handle next_ = 0x200;
  std::atomic<bool> shutdownEnabled_{false};
};

// ---- Locale ----

// The code page of single-byte texts for a locale name: zh_TW and zh_HK 950, ja 932, else 1252.
std::uint32_t AnsiCodePageForLocale(const char* name);

class HostLocale : public Locale {
 public:
  // Takes the user's collation and character type from the environment.
  HostLocale();
  ~HostLocale() override;
  int CompareString(const char* a, int lengthA, const char* b, int lengthB) override;
  std::uint32_t AnsiCodePage() override { return codePage_; }

 private:
  void* collation_;  // locale_t
  std::uint32_t codePage_;
};

// ---- Registry ----

// Each hive is one text file, rewritten atomically on every change and guarded by a lock file
// against other processes. Key and value names compare without regard to ASCII case.
class HostRegistry : public Registry {
 public:
  // With `runOnce`, writing a value under the local machine's RunOnce key first installs the
  // autostart entry that runs it at the next session start; when the entry cannot be
  // installed, the value is not written either.
  HostRegistry(std::string localMachineDir, std::string currentUserDir,
               std::optional<RunOnceAutostart> runOnce = std::nullopt);
  bool CreateKey(Hive hive, const std::string& path, Handle* key) override;
  bool OpenKey(Hive hive, const std::string& path, Handle* key) override;
  bool SetString(Handle key, const std::string& name, const std::string& value) override;
  bool GetString(Handle key, const std::string& name, std::string* value) override;
  bool DeleteValue(Handle key, const std::string& name) override;
  bool CloseKey(Handle key) override;
  // The names of the open key's values, in the order they were first written.
  bool ValueNames(Handle key, std::vector<std::string>* names);
  // The file that holds a hive.
  std::string HiveFile(Hive hive) const;

 private:
  struct OpenKeyEntry {
    Hive hive;
    std::string path;
  };
  bool Open(Hive hive, const std::string& path, bool create, Handle* key);
  bool FindOpen(Handle key, OpenKeyEntry* entry);

  std::string localMachineDir_;
  std::string currentUserDir_;
  std::optional<RunOnceAutostart> runOnce_;
  std::mutex mutex_;
  std::map<Handle, OpenKeyEntry> open_;
  Handle next_ = 0x300;
};

// ---- Files, DOS devices, services, random numbers, console ----

// Paths may be written the Windows way ("C:\..." is the root file system, backslashes separate,
// names match without regard to case where the exact name does not exist). The temporary,
// Windows and system directories are private directories under the state directory.
class HostFiles : public Files {
 public:
  explicit HostFiles(std::string stateDir);
  std::uint32_t GetTempPath(std::uint32_t length, char* buffer) override;
  std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t length) override;
  std::uint32_t GetSystemDirectory(char* buffer, std::uint32_t length) override;
  bool WriteFile(const char* path, const void* data, std::uint32_t size) override;
  // Created with O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600: nothing at the path is followed or
  // replaced, a link (dangling or not) included.
  bool WriteNewFile(const char* path, const void* data, std::uint32_t size) override;
  bool CopyFile(const char* from, const char* to, bool failIfExists) override;
  bool FileExists(const char* path) override;
  std::uint32_t GetFileAttributes(const char* path) override;
  bool SetFileAttributes(const char* path, std::uint32_t attributes) override;
  bool DeleteFile(const char* path) override;
  // The Linux path for a program's path; empty (LastError set) when it cannot be one.
  static std::string NativePath(const char* path);

 private:
  std::uint32_t Directory(const std::string& path, char* buffer, std::uint32_t length);
  std::string stateDir_;
};

// Linux has no DOS device names; every query answers "not found".
class HostDosDevices : public DosDevices {
 public:
  std::uint32_t QueryDosDevice(const char* name, char* buffer, std::uint32_t length) override;
};

// The service manager: services are records in the state directory ("services/NAME", one
// line per setting), kept across runs as the system keeps them. The only driver it can start is
// the port-I/O driver "MTK" (MtkHostDriver); it runs for the life of this process.
class HostServiceManager : public ServiceManager {
 public:
  // `driver` null: no driver can be started.
  HostServiceManager(std::string stateDir, MtkHostDriver* driver);
  Handle OpenSCManager(const char* machine, const char* database, std::uint32_t access) override;
  Handle CreateService(Handle manager, const char* name, const char* displayName,
                       std::uint32_t access, std::uint32_t type, std::uint32_t start,
                       std::uint32_t errorControl, const char* binaryPath) override;
  Handle OpenService(Handle manager, const char* name, std::uint32_t access) override;
  bool StartService(Handle service) override;
  bool ControlService(Handle service, std::uint32_t control) override;
  bool DeleteService(Handle service) override;
  bool CloseServiceHandle(Handle handle) override;
  // The file that records a service.
  std::string RecordFile(const std::string& name) const;

 private:
  struct OpenHandle {
    bool manager = false;
    std::string name;  // a service's name
  };
  bool FindService(Handle service, std::string* name);

  std::string stateDir_;
  MtkHostDriver* driver_;
  std::mutex mutex_;
  std::map<Handle, OpenHandle> handles_;
  Handle next_ = 0x400;
};

// The runtime's generator: one state per thread, as its per-thread data keeps it.
class HostRandom : public Random {
 public:
  std::uint32_t TimeSeconds() override;
  void Seed(std::uint32_t seed) override;
  int Next() override;
};

class HostConsole : public Console {
 public:
  void Write(const char* text) override;
};

}  // namespace platform::host
