// The services of the port-I/O path on the simulated machine (internal to sim/os): the
// file system the driver is deployed into, DOS devices, the service manager, the CD-ROM devices
// of the device setup library, and the port-I/O driver that binds the control codes to the IDE
// places, their flash chips and the PCI configuration space.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/services.h"
#include "platform/setupapi.h"
#include "platform/types.h"
#include "sim/clock.h"
#include "sim/ide_channel.h"
#include "sim/machine_config.h"
#include "sim/os/sim_machine.h"
#include "sim/pci_space.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;

// Error codes of these services that the program does not test by name.
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorInvalidFlags = 1004;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;
inline constexpr std::uint32_t kErrorCantResolveFilename = 1921;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

inline std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Files in memory; paths compare without case. An entry is a file or a link to another path:
// WriteFile and CopyFile follow links (and so overwrite what a link points at, or create it);
// WriteNewFile refuses any entry at its path; DeleteFile and the attribute calls act on the
// entry itself. A call named in the machine's failing list fails: the directory queries with
// 0 and error 3, the others with error 5.
class SimFiles : public Files {
 public:
  explicit SimFiles(const ::sim::MachineConfig& config);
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

  // The directories as they are, even while their queries are made to fail.
  static constexpr const char* kTempDirectory = "C:\\WINDOWS\\TEMP\\";
  static constexpr const char* kWindowsDirectory = "C:\\WINDOWS";
  std::string SystemDirectory() const;
  // The content at `path` with links followed; false when nothing is there.
  bool Read(const std::string& path, std::string* content) const;
  std::vector<FileEntry> Entries() const;
  std::optional<FileEntry> Entry(const std::string& path) const;

 private:
  bool Failing(const char* call) const;
  // The key of the entry `path` leads to once links are followed (which may not exist yet: a
  // dangling link leads to its target); nullopt (error 1921) when links go round.
  std::optional<std::string> ResolveLocked(const std::string& path, std::string* spelling) const;
  bool WriteLocked(const std::string& path, std::string content);

  const bool nt_;
  const std::set<std::string> failing_;
  mutable std::mutex mutex_;
  std::map<std::string, FileEntry> files_;  // lower-case path -> entry
};

// DOS device names and their targets; names compare without case.
class SimDosDevices : public DosDevices {
 public:
  explicit SimDosDevices(const ::sim::MachineConfig& config);
  std::uint32_t QueryDosDevice(const char* name, char* buffer, std::uint32_t length) override;
  bool Exists(const std::string& name) const { return targets_.count(Lower(name)) != 0; }

 private:
  std::map<std::string, std::string> targets_;  // lower-case name -> target
};

// The service control manager of the NT family. A service starts only when its binary (a
// path relative to the Windows directory, "\SystemRoot\...", or absolute) is a whole driver
// image of the NT family. A deleted service is marked and goes once it is stopped and its
// last handle is closed; until then it cannot be created again.
class SimServiceManager : public ServiceManager {
 public:
  SimServiceManager(const ::sim::MachineConfig& config, SimFiles& files);
  Handle OpenSCManager(const char* machine, const char* database, std::uint32_t access) override;
  Handle CreateService(Handle manager, const char* name, const char* displayName,
                       std::uint32_t access, std::uint32_t type, std::uint32_t start,
                       std::uint32_t errorControl, const char* binaryPath) override;
  Handle OpenService(Handle manager, const char* name, std::uint32_t access) override;
  bool StartService(Handle service) override;
  bool ControlService(Handle service, std::uint32_t control) override;
  bool DeleteService(Handle service) override;
  bool CloseServiceHandle(Handle handle) override;

  // The file path of a running service's binary; nullopt when it does not run.
  std::optional<std::string> RunningBinary(const std::string& name) const;
  std::vector<ServiceState> States() const;
  std::vector<ServiceEvent> Log() const;

 private:
  struct Service {
    ServiceState state;
    int handles = 0;
  };
  std::string FilePath(const std::string& binaryPath) const;
  Service* FindLocked(Handle service);
  void Record(const char* call, const std::string& name, bool ok);
  void ForgetIfGoneLocked(const std::string& key);

  const bool nt_;
  const bool administrator_;
  SimFiles& files_;
  mutable std::mutex mutex_;
  std::map<std::string, Service> services_;  // lower-case name -> service
  std::set<Handle> managers_;
  std::map<Handle, std::string> serviceHandles_;  // -> lower-case name
  std::vector<ServiceEvent> log_;
  Handle next_ = 0x6000;
};

// The CD-ROM devices as the device setup library shows them (the CD-ROM device interface
// class) and their stop/start state. The 9x driver's StopCdrom and RestartCdrom change all
// of them at once.
class SimCdroms {
 public:
  explicit SimCdroms(const ::sim::MachineConfig& config);
  Handle GetClassDevs(const Guid* classGuid, std::uint32_t flags);
  int EnumDeviceInfo(Handle set, std::uint32_t index, SpDevinfoData* data);
  int GetDeviceInstallParams(Handle set, SpDevinfoData* data, SpDevinstallParams* params);
  int SetClassInstallParams(Handle set, SpDevinfoData* data, SpClassInstallHeader* params,
                            std::uint32_t size);
  int CallClassInstaller(std::uint32_t installFunction, Handle set, SpDevinfoData* data);
  void ChangeAll(bool stop);

  std::vector<CdromDevice> Devices() const;
  std::vector<CdromChange> Changes() const;

 private:
  // The device a record names in a set; -1 (error set) when none.
  int DeviceLocked(Handle set, const SpDevinfoData* data) const;

  mutable std::mutex mutex_;
  std::vector<CdromDevice> devices_;
  std::vector<bool> needRebootOnChange_;
  std::map<Handle, std::size_t> sets_;  // set -> number of devices in it
  std::map<std::pair<Handle, int>, SpPropChangeParams> params_;
  std::vector<CdromChange> changes_;
  Handle next_ = 0x6800;
};

// The port-I/O driver ("\\.\MtkSys" on the NT family, "\\.\mtkvxd.vxd" on the 9x family):
// each control code of the family is one operation on the IDE places, their chips, the PCI
// configuration space or the CD-ROM devices. Chip operations act on the device of the last
// SelectDevice and need flash access started on it. Faults of the machine file (and
// InjectFault) change single calls.
class SimPortDriver {
 public:
  SimPortDriver(const ::sim::MachineConfig& config, ::sim::Clock& clock,
                const std::vector<std::unique_ptr<::sim::Drive>>& drives, SimCdroms& cdroms);
  bool Control(std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
               std::uint32_t* returned);

  ::sim::IdeDevice* DeviceAt(int slot);
  ::sim::PciSpace& pci() { return pci_; }
  const ::sim::PciSpace& pci() const { return pci_; }
  std::map<std::string, std::uint32_t> CallCounts() const;
  void InjectFault(const ::sim::PortFault& fault);

 private:
  struct Decision {
    bool fail = false;   // success byte 0
    bool error = false;  // DeviceIoControl false
    bool notDone = false;
    std::int64_t delayNanos = 0;
    bool flip = false;
    std::uint32_t flipByte = 0;
    std::uint8_t flipXor = 0;
  };
  struct ArmedFault {
    ::sim::PortFault fault;
    std::uint32_t seen = 0;
  };
  std::optional<::sim::PortOp> OperationOf(std::uint32_t code) const;
  Decision DecideLocked(::sim::PortOp op, std::int64_t now);
  bool RunLocked(::sim::PortOp op, const Decision& d, void* in, std::uint32_t inSize, void* out,
                 std::uint32_t outSize, std::uint32_t* returned);

  const bool nt_;
  ::sim::Clock& clock_;
  SimCdroms& cdroms_;
  std::vector<std::unique_ptr<::sim::IdeDevice>> devices_;
  ::sim::IdeDevice* slots_[::sim::kIdeSlots] = {};
  ::sim::IdeChannel channels_[::sim::kIdeChannels];
  ::sim::PciSpace pci_;

  mutable std::mutex mutex_;
  ::sim::IdeDevice* current_ = nullptr;  // the device of the last SelectDevice
  std::vector<ArmedFault> faults_;
  std::int64_t notDoneUntil_ = -1;
  std::map<std::uint32_t, std::uint32_t> counts_;  // code -> calls
};

}  // namespace sim::os
