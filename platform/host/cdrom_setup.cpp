// The setup library's CD-ROM class over sysfs.
#include "platform/host/cdrom_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/host/errors.h"
#include "platform/host/optical_drives.h"
#include "platform/trace.h"

namespace platform::host {
namespace {

// The CD-ROM device setup class that every device of the set belongs to.
constexpr Guid kCdromClass = {
    0x4D36E965, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

struct Device {
  OpticalDrive drive;
  std::uint32_t pendingChange = 0;  // DICS_START or DICS_STOP, set by the install parameters
};

struct Set {
  std::string sysRoot;
  std::vector<Device> devices;
};

struct Library {
  std::mutex mutex;
  std::string sysRoot = "/sys";
  std::map<Handle, Set> sets;
  Handle next = 0x5E00;
};

Library& Lib() {
  static Library library;
  return library;
}

// Sets are never destroyed by the program (the library's destroy call is not among the entry
// points it uses): the oldest beyond this many go.
constexpr std::size_t kKeptSets = 16;

bool SameGuid(const Guid& a, const Guid& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string Describe(const OpticalDrive& d) {
  return d.name + " scsi=" + std::to_string(d.host) + ":" + std::to_string(d.channel) + ":" +
         std::to_string(d.target) + ":" + std::to_string(d.lun);
}

// The device of `data` in `set`, with the library locked; null with the last error set.
Device* Find(Library& lib, Handle set, const SpDevinfoData* data, std::string* sysRoot) {
  auto it = lib.sets.find(set);
  if (it == lib.sets.end()) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  if (data == nullptr || data->cbSize != sizeof(SpDevinfoData)) {
    Fail(kErrorInvalidUserBuffer);
    return nullptr;
  }
  const std::uint32_t index = data->DevInst - 1;
  if (data->DevInst == 0 || index >= it->second.devices.size()) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  *sysRoot = it->second.sysRoot;
  return &it->second.devices[index];
}

// The device's state attribute, when the kernel name still belongs to the same SCSI address.
std::string StateFile(const std::string& sysRoot, const OpticalDrive& drive) {
  for (const OpticalDrive& now : ListOpticalDrives(sysRoot)) {
    if (now.name == drive.name && now.host == drive.host && now.channel == drive.channel &&
        now.target == drive.target && now.lun == drive.lun) {
      return sysRoot + "/class/block/" + drive.name + "/device/state";
    }
  }
  return "";
}

}  // namespace

void SetCdromSysRoot(const std::string& sysRoot) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  lib.sysRoot = sysRoot;
}

Handle CdromGetClassDevs(const Guid* classGuid, const char*, Handle, std::uint32_t flags) {
  Library& lib = Lib();
  std::string sysRoot;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    sysRoot = lib.sysRoot;
  }
  Set set;
  set.sysRoot = sysRoot;
  if (classGuid != nullptr && SameGuid(*classGuid, kGuidDevinterfaceCdrom) &&
      (flags & kDigcfDeviceInterface) != 0) {
    for (const OpticalDrive& drive : ListOpticalDrives(sysRoot)) {
      if (drive.addressKnown) set.devices.push_back(Device{drive, 0});
    }
  }
  std::string listed;
  for (const Device& device : set.devices)
    listed += (listed.empty() ? "" : ", ") + Describe(device.drive);
  AddTraceNote(std::to_string(set.devices.size()) + " optical devices" +
               (listed.empty() ? "" : ": " + listed));
  std::lock_guard<std::mutex> lock(lib.mutex);
  while (lib.sets.size() >= kKeptSets) lib.sets.erase(lib.sets.begin());
  const Handle handle = lib.next++;
  lib.sets[handle] = std::move(set);
  SetLastError(kErrorSuccess);
  return handle;
}

int CdromEnumDeviceInfo(Handle set, std::uint32_t index, SpDevinfoData* data) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  auto it = lib.sets.find(set);
  if (it == lib.sets.end()) return Fail(kErrorInvalidHandle);
  if (data == nullptr || data->cbSize != sizeof(SpDevinfoData)) {
    return Fail(kErrorInvalidUserBuffer);
  }
  if (index >= it->second.devices.size()) return Fail(kErrorNoMoreItems);
  data->ClassGuid = kCdromClass;
  data->DevInst = index + 1;
  data->Reserved = index;
  AddTraceNote(Describe(it->second.devices[index].drive));
  SetLastError(kErrorSuccess);
  return 1;
}

int CdromGetDeviceInstallParams(Handle set, SpDevinfoData* data, SpDevinstallParams* params) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  std::string sysRoot;
  if (Find(lib, set, data, &sysRoot) == nullptr) return 0;
  if (params == nullptr || params->cbSize != sizeof(SpDevinstallParams)) {
    return Fail(kErrorInvalidUserBuffer);
  }
  *params = SpDevinstallParams{};
  params->cbSize = sizeof(SpDevinstallParams);
  SetLastError(kErrorSuccess);
  return 1;
}

int CdromSetClassInstallParams(Handle set, SpDevinfoData* data, SpClassInstallHeader* params,
                               std::uint32_t size) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  std::string sysRoot;
  Device* device = Find(lib, set, data, &sysRoot);
  if (device == nullptr) return 0;
  if (params == nullptr) {
    device->pendingChange = 0;
    SetLastError(kErrorSuccess);
    return 1;
  }
  if (params->cbSize != sizeof(SpClassInstallHeader)) return Fail(kErrorInvalidUserBuffer);
  if (params->InstallFunction != kDifPropertyChange || size != sizeof(SpPropChangeParams)) {
    return Fail(kErrorInvalidParameter);
  }
  SpPropChangeParams change;
  std::memcpy(&change, params, sizeof change);
  if (change.StateChange != kDicsStart && change.StateChange != kDicsStop) {
    return Fail(kErrorNotSupported);  // enabling and disabling are not offered here
  }
  if (change.Scope != kDicsFlagGlobal && change.Scope != kDicsFlagConfigSpecific) {
    return Fail(kErrorInvalidParameter);
  }
  device->pendingChange = change.StateChange;
  SetLastError(kErrorSuccess);
  return 1;
}

int CdromCallClassInstaller(std::uint32_t installFunction, Handle set, SpDevinfoData* data) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  std::string sysRoot;
  Device* device = Find(lib, set, data, &sysRoot);
  if (device == nullptr) return 0;
  if (installFunction != kDifPropertyChange || device->pendingChange == 0) {
    return Fail(kErrorInvalidParameter);
  }
  const std::string name = Describe(device->drive);
  const std::string file = StateFile(sysRoot, device->drive);
  if (file.empty()) {
    AddTraceNote(name + " is gone");
    return Fail(kErrorFileNotFound);
  }
  std::string state;
  if (!ReadAttribute(file, &state)) return FailWithErrno(errno);
  // The drive the port-I/O path flashes sits on a channel no kernel driver holds, so the
  // kernel cannot see it: every device of this set is another drive, which neither a stop nor
  // a start changes (an off line one stays so).
  AddTraceNote(name + " state " + state +
               " left as found: " + (device->pendingChange == kDicsStop ? "stop" : "start") +
               " of the kernel's drive, not the one on the port path");
  SetLastError(kErrorSuccess);
  return 1;
}

}  // namespace platform::host
