// The port-I/O engine's driver control: deployment, service, opening, the control wrappers,
// the probe of the IDE channels and the CD-ROM devices.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "data/driver_images.h"
#include "data/mtk_tables.h"
#include "flash/mtk_driver.h"
#include "platform/machine.h"

namespace mtk = platform::mtk;

namespace {

// The setup library's entry points, looked up once per load and held for the process.
struct SetupEntries {
  platform::SetupDiGetClassDevsFn getClassDevs = nullptr;
  platform::SetupDiEnumDeviceInfoFn enumDeviceInfo = nullptr;
  platform::SetupDiGetDeviceInstallParamsFn getInstallParams = nullptr;
  platform::SetupDiSetClassInstallParamsFn setClassInstallParams = nullptr;
  platform::SetupDiCallClassInstallerFn callClassInstaller = nullptr;
  // A table with even one entry missing counts as unusable. FindCdromDevices and ChangeCdromState
  // test this before they call through any of the pointers, so a null entry is never called.
  bool Complete() const {
    return getClassDevs != nullptr && enumDeviceInfo != nullptr && getInstallParams != nullptr &&
           setClassInstallParams != nullptr && callClassInstaller != nullptr;
  }
};
// One table serves the whole process, not one per MtkDriver. LoadSetupLibrary fills it and the
// destructor empties it again once the library is freed.
SetupEntries gSetup;

// FindCdromDevices passes an interface class GUID, which is why the device-interface flag has to
// be among these. The values are 0x02 + 0x08 + 0x10 = 0x1A.
constexpr std::uint32_t kCdromFlags =
    platform::kDigcfPresent | platform::kDigcfProfile | platform::kDigcfDeviceInterface;
static_assert(kCdromFlags == 0x1A);

// Strips spaces only, at both ends; tabs stay. For "  ab " first is 2 and last is 3, so two
// characters are kept. A text of nothing but spaces gives "".
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Clears a file's read-only attribute and deletes it, when it exists.
void RemoveFile(const std::string& path) {
  platform::Files& files = platform::Current().files();
  if (!files.FileExists(path.c_str())) return;
  // Windows refuses to delete a read-only file, so the attribute has to go first.
  files.SetFileAttributes(path.c_str(), platform::kFileAttributeNormal);
  files.DeleteFile(path.c_str());
}

}  // namespace

// osInfo is declared before isNT in the class and is therefore already constructed when IsNT() is
// asked. Swapping the two declarations would break this.
MtkDriver::MtkDriver() : isNT(osInfo.IsNT() ? 1 : 0) {}

MtkDriver::~MtkDriver() {
  platform::Machine& machine = platform::Current();
  // The driver and the port devices are closed first, so that the deployed file can go.
  for (platform::Handle* handle : {&driver, &scsiPort0, &scsiPort1}) {
    if (*handle != platform::kInvalidHandle) machine.devices().CloseHandle(*handle);
    *handle = platform::kInvalidHandle;
  }
  const std::string deployed = DeployedPath();
  if (!deployed.empty()) RemoveFile(deployed);
  // The table is emptied together with the library, since its pointers lead into the unloaded
  // module. Afterwards Complete() is false and the CD-ROM methods refuse to run.
  if (setupLibrary != platform::kNullHandle) {
    machine.modules().FreeLibrary(setupLibrary);
    setupLibrary = platform::kNullHandle;
    gSetup = SetupEntries{};
  }
}

// ---- Deployment and opening ----

std::string MtkDriver::DeployedPath() {
  // Besides returning the path, this leaves the system directory in pathBuffer and the full path
  // in driverPath. With "C:\WINDOWS\system32" on the NT family the result is
  // "C:\WINDOWS\system32\DRIVERS\MTK.SYS".
  platform::Files& files = platform::Current().files();
  const std::uint32_t length = files.GetSystemDirectory(pathBuffer, sizeof pathBuffer);
  // GetSystemDirectory returns 0 on failure and the size it would need when the buffer is too
  // small, so a length of 260 or more means that the buffer holds no usable path.
  if (length == 0 || length >= sizeof pathBuffer) return "";
  const std::string path =
      std::string(pathBuffer) + (isNT != 0 ? "\\DRIVERS\\MTK.SYS" : "\\MTKVXD.VXD");
  // A path that does not fit is never cut short into another file's name.
  if (path.size() >= sizeof driverPath) return "";
  // The extra byte is the terminator. The check above lets through at most 259 characters, which
  // with the terminator fill driverPath exactly.
  std::memcpy(driverPath, path.c_str(), path.size() + 1);
  return path;
}

bool MtkDriver::WriteTemporaryCopy(const std::uint8_t* image, std::uint32_t size) {
  // The temporary directory may be shared with other users: the copy is created anew, never
  // through whatever (a link, say) is found at its name. A leftover of an earlier run is
  // removed first; deleting a link removes the link, not what it points to.
  platform::Files& files = platform::Current().files();
  if (files.WriteNewFile(tempDriverFile.c_str(), image, size)) return true;
  // Only a name that is already taken is worth a second try; any other error, such as a missing
  // directory, would just repeat. The error is read before any other file call can replace it.
  if (platform::LastError() != platform::kErrorFileExists) return false;
  files.SetFileAttributes(tempDriverFile.c_str(), platform::kFileAttributeNormal);
  files.DeleteFile(tempDriverFile.c_str());
  // The second try also insists on a new file. If something appears at the name again after the
  // delete, the call fails and does not write into it.
  return files.WriteNewFile(tempDriverFile.c_str(), image, size);
}

void MtkDriver::DeployDriverFile() {
  platform::Files& files = platform::Current().files();
  char buffer[261] = {};
  std::uint32_t length = files.GetTempPath(260, buffer);
  // A length of 0 is a failure and one above 260 means the text did not fit. The Windows directory
  // is tried next, under the same test, and the root of C: is the last resort.
  if (length == 0 || length > 260) {
    length = files.GetWindowsDirectory(buffer, 260);
    if (length == 0 || length > 260) std::snprintf(buffer, sizeof buffer, "C:\\");
  }
  tempDirectory = Trim(buffer);

  const data::DriverFamily family = isNT != 0 ? data::DriverFamily::kNt : data::DriverFamily::k9x;
  const std::span<const std::uint8_t> image = data::DriverImage(family);
  tempDriverFile = tempDirectory + (isNT != 0 ? mtk::kNtDriverFile : mtk::kVxdDriverFile);
  WriteTemporaryCopy(image.data(), static_cast<std::uint32_t>(image.size()));

  const std::string deployed = DeployedPath();
  if (deployed.empty()) return;  // no system directory: nothing is copied
  // A read-only leftover would make CopyFile fail even though the last argument, false, allows
  // overwriting. RemoveFile clears that attribute and takes the old file away.
  RemoveFile(deployed);
  files.CopyFile(tempDriverFile.c_str(), deployed.c_str(), false);
}

void MtkDriver::InstallDriver() {
  // The file has to be in place before OpenDriver, which on the NT family registers and starts the
  // service. When the driver never opens, the probe is skipped, because no wrapper could send
  // anything.
  DeployDriverFile();
  if (!OpenDriver()) return;
  DetectDrives();
}

void MtkDriver::OpenScsiPorts() {
  platform::Machine& machine = platform::Current();
  // Maps the DOS names scsi0: to scsi5: to their device targets. The handle is filed by the last
  // character of the target, not by the digit in the name: if "scsi2:" leads to a target ending in
  // "1", it is opened as scsiPort1.
  for (int digit = 0; digit <= 5; ++digit) {
    const std::string name = "scsi" + std::to_string(digit) + ":";
    char target[512] = {};
    const std::uint32_t written =
        machine.dosDevices().QueryDosDevice(name.c_str(), target, sizeof target);
    if (written == 0) continue;
    // QueryDosDevice can return several null-terminated strings in a row. Measuring up to the
    // first terminator picks the first one, which is the current mapping.
    const std::size_t length = strnlen(target, sizeof target);
    if (length == 0) continue;
    const char last = target[length - 1];
    if (last != '0' && last != '1') continue;
    const std::string path = std::string("\\\\.\\") + name;
    const platform::Handle handle = machine.devices().CreateFile(
        path.c_str(), platform::kGenericRead | platform::kGenericWrite,
        platform::kFileShareRead | platform::kFileShareWrite, platform::kOpenExisting, 0);
    platform::Handle& slot = last == '0' ? scsiPort0 : scsiPort1;
    // A later match replaces an earlier one; the earlier handle is closed, not lost.
    if (slot != platform::kInvalidHandle) machine.devices().CloseHandle(slot);
    // A failed open stores the invalid handle here, which the destructor and the check above both
    // skip. OpenDriver calls this method on each NT attempt, so replacing handles is a normal
    // case.
    slot = handle;
  }
}

bool MtkDriver::LoadSetupLibrary() {
  platform::Modules& modules = platform::Current().modules();
  // The library handle is kept between calls, so the repeated attempts of OpenDriver load it only
  // once.
  if (setupLibrary == platform::kNullHandle) setupLibrary = modules.LoadLibrary("setupapi.dll");
  if (setupLibrary == platform::kNullHandle) return false;
  SetupEntries entries;
  entries.getClassDevs = reinterpret_cast<platform::SetupDiGetClassDevsFn>(
      modules.GetProcAddress(setupLibrary, "SetupDiGetClassDevsA"));
  // This entry and SetupDiCallClassInstaller take no text and have no A or W variants; the other
  // three names need the A suffix.
  entries.enumDeviceInfo = reinterpret_cast<platform::SetupDiEnumDeviceInfoFn>(
      modules.GetProcAddress(setupLibrary, "SetupDiEnumDeviceInfo"));
  entries.getInstallParams = reinterpret_cast<platform::SetupDiGetDeviceInstallParamsFn>(
      modules.GetProcAddress(setupLibrary, "SetupDiGetDeviceInstallParamsA"));
  entries.setClassInstallParams = reinterpret_cast<platform::SetupDiSetClassInstallParamsFn>(
      modules.GetProcAddress(setupLibrary, "SetupDiSetClassInstallParamsA"));
  entries.callClassInstaller = reinterpret_cast<platform::SetupDiCallClassInstallerFn>(
      modules.GetProcAddress(setupLibrary, "SetupDiCallClassInstaller"));
  // The table is stored even when an entry is missing. Callers are held back by Complete(), which
  // is also the result here.
  gSetup = entries;
  return entries.Complete();
}

bool MtkDriver::OpenDriver() {
  platform::Machine& machine = platform::Current();
  bool setupComplete = true;
  // All five attempts failing costs four pauses, 4000 ms, on top of the calls themselves. On the
  // NT family an attempt needs both the driver and the setup library; on 9x setupComplete is never
  // touched and the open alone decides.
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (isNT != 0) {
      CreateDriverService();
      StartDriverService();
      OpenScsiPorts();
      driver = machine.devices().CreateFile(mtk::kNtDeviceName,
                                            platform::kGenericRead | platform::kGenericWrite, 0,
                                            platform::kCreateNew, platform::kFileAttributeNormal);
      // Taken at once, because the library calls in LoadSetupLibrary can overwrite the thread's
      // last error.
      const std::uint32_t openError = platform::LastError();
      if (!LoadSetupLibrary()) setupComplete = false;
      if (driver == platform::kInvalidHandle || !setupComplete) {
        // The failed open takes precedence as the reported cause. The library's error is used only
        // when the driver itself did open.
        lastError = driver == platform::kInvalidHandle ? openError : platform::LastError();
      }
    } else {
      driver = machine.devices().CreateFile(mtk::kVxdDeviceName, 0, 0, 0, 0);
      if (driver == platform::kInvalidHandle) lastError = platform::LastError();
    }
    if (driver != platform::kInvalidHandle && setupComplete) return true;
    // A driver opened without a complete setup library is closed again, so that a failed
    // attempt holds nothing and every wrapper then refuses to send.
    if (driver != platform::kInvalidHandle) machine.devices().CloseHandle(driver);
    driver = platform::kInvalidHandle;
    // There is no pause after the last attempt, since nothing follows it.
    if (attempt < kOpenAttempts) machine.clock().Sleep(kOpenPauseMs);
  }
  return false;
}

void MtkDriver::CreateDriverService() {
  platform::Machine& machine = platform::Current();
  platform::ServiceManager& services = machine.services();
  // Shared by the first try and the one after a stale service is removed, so both register the
  // same settings. Demand start means that the service runs only when asked, which
  // StartDriverService does.
  auto create = [&](platform::Handle manager) {
    return services.CreateService(manager, mtk::kServiceName, mtk::kServiceDisplayName,
                                  platform::kServiceAllAccess, platform::kServiceFileSystemDriver,
                                  platform::kServiceDemandStart, platform::kServiceErrorIgnore,
                                  mtk::kServiceBinaryPath);
  };
  platform::Handle manager =
      services.OpenSCManager(nullptr, nullptr, platform::kScManagerAllAccess);
  if (manager == platform::kNullHandle) return;
  // Creation fails when the name is already registered. The code does not look at the reason: any
  // failure leads to the attempt to open and replace an existing service.
  platform::Handle service = create(manager);
  if (service != platform::kNullHandle) {
    services.CloseServiceHandle(service);
    services.CloseServiceHandle(manager);
    return;
  }
  // A service left by an earlier run is stopped, deleted and created anew.
  service = services.OpenService(manager, mtk::kServiceName, platform::kServiceAllAccess);
  if (service != platform::kNullHandle) {
    machine.console().Write("Unstalling.\n");
    // The order matters. DeleteService only marks the entry; Windows removes it once the service
    // has stopped and the open handles to it are closed. Creating the same name before that would
    // fail, hence the closes before the new CreateService.
    services.ControlService(service, platform::kServiceControlStop);
    services.DeleteService(service);
    services.CloseServiceHandle(service);
    services.CloseServiceHandle(manager);
    manager = services.OpenSCManager(nullptr, nullptr, platform::kScManagerAllAccess);
    if (manager == platform::kNullHandle) return;
    service = create(manager);
    if (service != platform::kNullHandle) {
      machine.console().Write("Service installed.\n");
      services.CloseServiceHandle(service);
    } else {
      machine.console().Write("CreateService failed.\n");
    }
  }
  // Closes whichever manager handle is current, the first one when no old service could be opened
  // or the second one after a replacement.
  services.CloseServiceHandle(manager);
}

void MtkDriver::StartDriverService() {
  platform::ServiceManager& services = platform::Current().services();
  const platform::Handle manager =
      services.OpenSCManager(nullptr, nullptr, platform::kScManagerAllAccess);
  if (manager == platform::kNullHandle) return;
  const platform::Handle service =
      services.OpenService(manager, mtk::kServiceName, platform::kServiceAllAccess);
  if (service != platform::kNullHandle) {
    // Starting a service that is already running merely fails, which does no harm here. Whether
    // the driver is up shows when OpenDriver opens its device.
    services.StartService(service);
    services.CloseServiceHandle(service);
  }
  services.CloseServiceHandle(manager);
}

// ---- Probing ----

void MtkDriver::TakeIdentity(int slot) {
  // The reply has the layout of SCSI INQUIRY data: vendor at 8 (8 bytes), product at 16 (16
  // bytes), revision at 32 (4 bytes). The 24 bytes from 8 thus cover vendor and product together,
  // as in "VELMORA DVDRW ZQX-7410BX". The fields are padded, not terminated, so the texts get
  // their own terminators.
  const std::uint8_t* reply = identifyBlock.reply;
  drivePresent[slot] = 1;
  std::memcpy(identityText[slot], reply + 8, 24);
  identityText[slot][24] = '\0';
  std::memcpy(revisionText[slot], reply + 32, 4);
  revisionText[slot][4] = '\0';
  DriveRecord& item = items[slot];
  // Wipes everything held in the item, including marks that other code wrote into it, so a
  // refreshed drive has to be matched again. The item is overwritten in place, and pointers handed
  // out by DriveItem stay valid.
  item = DriveRecord{};
  std::memcpy(item.vendorProduct, reply + 8, 24);
  std::memcpy(item.vendor, reply + 8, 8);
  std::memcpy(item.product, reply + 16, 16);
  std::memcpy(item.revision, reply + 32, 4);
  // Two slots share a channel: slot 5 becomes adapter 2, target 1.
  item.hostAdapter = static_cast<std::int16_t>(slot / 2);
  item.target = static_cast<std::int16_t>(slot % 2);
  item.lun = 0;
  item.pathId = 0;
  item.present = 1;
}

bool MtkDriver::IdentifyDevice(std::uint32_t port, std::uint32_t select, std::uint32_t mode,
                               std::uint32_t partner) {
  // The result of the selection is not looked at; the done flag decides. With 101 calls and 100
  // pauses of 3 ms, a silent device costs about 300 ms.
  SelectDevice(port, select, mode, partner);
  for (int call = 1; call <= kIdentifyCalls; ++call) {
    IdentifyStatus();
    if (identifyBlock.done != 0) return true;
    if (call < kIdentifyCalls) platform::Current().clock().Sleep(kIdentifyPauseMs);
  }
  return false;
}

void MtkDriver::DetectDrives() {
  // Presence and texts start from nothing at each probe, but items is left alone. The item of a
  // slot that no longer answers keeps its last contents, so DriveCount, which reads drivePresent,
  // is the measure of the latest probe.
  std::memset(drivePresent, 0, sizeof drivePresent);
  std::memset(identityText, 0, sizeof identityText);
  std::memset(revisionText, 0, sizeof revisionText);
  for (int slot = 0; slot < kSlots; ++slot) {
    const data::PortEntry& entry = data::kPortTable[slot];
    // Both tests are needed: a device may finish identification and still be of another kind, such
    // as a hard disk. The partner argument is 0 here because presence is only being found out.
    if (IdentifyDevice(entry.basePort, entry.deviceSelect, 1, 0) &&
        identifyBlock.kind == mtk::kDeviceKindAtapi) {
      TakeIdentity(slot);
    }
  }
}

bool MtkDriver::SelectDrive(int index) {
  // Refused before any state changes, so a bad index leaves the current slot as it was. A valid
  // index becomes current even when the driver then reports failure.
  if (index < 0 || index >= kSlots) return false;
  currentIndex = index;
  portBase = data::kPortTable[index].basePort;
  deviceSelect = data::kPortTable[index].deviceSelect;
  // The other device on the same channel: 4 gives 5 and 5 gives 4. Its presence is passed to the
  // driver, so DetectDrives should have run before.
  const int other = index % 2 == 0 ? index + 1 : index - 1;
  return SelectDevice(portBase, deviceSelect, 1, drivePresent[other]);
}

void MtkDriver::RefreshCurrentDrive() {
  // Uses the port and device byte stored by SelectDrive; before any selection these are the
  // defaults 0x1F0 and 0xA0, with index 0.
  IdentifyDevice(portBase, deviceSelect, 1, 0);
  if (identifyBlock.kind == mtk::kDeviceKindAtapi) TakeIdentity(currentIndex);
}

int MtkDriver::DriveCount() const {
  return static_cast<int>(std::count(drivePresent, drivePresent + kSlots, 1));
}

DriveRecord* MtkDriver::DriveItem(int index) {
  return index >= 0 && index < kSlots ? &items[index] : nullptr;
}

DriveRecord* MtkDriver::CurrentDriveItem() {
  return DriveItem(currentIndex);
}

DriveRecord* MtkDriver::PresentDriveItem(int n) {
  int counted = 0;
  for (DriveRecord& item : items) {
    if (item.present != 1) continue;
    // The count moves on after the comparison. With items present in slots 1 and 4, n = 0 gives
    // slot 1, n = 1 gives slot 4 and n = 2 gives null. A negative n matches nothing.
    if (counted++ == n) return &item;
  }
  return nullptr;
}

// ---- CD-ROM devices ----

bool MtkDriver::FindCdromDevices() {
  // Reset first, so that after a failed search no old entries are left for the stop and start to
  // work on.
  cdromCount = 0;
  if (!gSetup.Complete()) return false;
  deviceInfoSet = gSetup.getClassDevs(&platform::kGuidDevinterfaceCdrom, nullptr,
                                      platform::kNullHandle, kCdromFlags);
  if (deviceInfoSet == platform::kInvalidHandle) return false;
  for (int i = 0; i < kMaxCdromDevices; ++i) {
    cdromDevices[i] = platform::SpDevinfoData{};
    // The setup library checks this size and rejects the call when it is not set beforehand.
    cdromDevices[i].cbSize = sizeof(platform::SpDevinfoData);
    if (gSetup.enumDeviceInfo(deviceInfoSet, static_cast<std::uint32_t>(i), &cdromDevices[i]) ==
        0) {
      break;
    }
    // Raised only after a successful call, so the count covers filled entries alone. Finding no
    // device is still a success, with a count of 0.
    cdromCount = i + 1;
  }
  return true;
}

bool MtkDriver::ChangeCdromState(std::uint32_t stateChange) {
  if (!gSetup.Complete()) return false;
  bool ok = true;
  // Works through the list of the last FindCdromDevices, which must come first. A failure is noted
  // but does not end the loop, so the remaining devices are still stopped or, more importantly,
  // started again.
  for (int i = 0; i < cdromCount; ++i) {
    platform::SpPropChangeParams change{};
    change.ClassInstallHeader.cbSize = sizeof(platform::SpClassInstallHeader);
    change.ClassInstallHeader.InstallFunction = platform::kDifPropertyChange;
    change.StateChange = stateChange;
    change.Scope = platform::kDicsFlagConfigSpecific;
    change.HwProfile = 0;
    // This only attaches the request to the device; the class installer call below carries it out.
    // The two must stay in this order.
    if (gSetup.setClassInstallParams(deviceInfoSet, &cdromDevices[i], &change.ClassInstallHeader,
                                     sizeof change) == 0) {
      ok = false;
    }
    if (gSetup.callClassInstaller(platform::kDifPropertyChange, deviceInfoSet, &cdromDevices[i]) ==
        0) {
      ok = false;
    }
    // Read after the installer has run, because that is when the restart flag is set. The record
    // starts zeroed, so if the read fails the flag test sees no stray bits.
    platform::SpDevinstallParams params{};
    params.cbSize = sizeof params;
    if (gSetup.getInstallParams(deviceInfoSet, &cdromDevices[i], &params) == 0) ok = false;
    if ((params.Flags & platform::kDiNeedReboot) != 0) ok = false;
  }
  return ok;
}

bool MtkDriver::StopCdromDevices() {
  return ChangeCdromState(platform::kDicsStop);
}

bool MtkDriver::StartCdromDevices() {
  return ChangeCdromState(platform::kDicsStart);
}

// ---- Control wrappers ----

bool MtkDriver::Control(std::uint32_t ntCode, std::uint32_t vxdCode, void* in, std::uint32_t inSize,
                        void* out, std::uint32_t outSize) {
  if (driver == platform::kInvalidHandle) return false;
  const std::uint32_t code = isNT != 0 ? ntCode : vxdCode;
  // Wrappers pass 0 for a family that lacks the function: ReadPort does so for 9x, StopCdrom for
  // NT.
  if (code == 0) return false;  // the family has no such code
  std::uint32_t returned = 0;
  return platform::Current().devices().DeviceIoControl(driver, code, in, inSize, out, outSize,
                                                       &returned);
}

bool MtkDriver::ControlWithStatus(std::uint32_t ntCode, std::uint32_t vxdCode, void* in,
                                  std::uint32_t inSize) {
  // Starts at zero, so a call that succeeds without filling the block counts as failure. True
  // therefore needs both a completed call and a nonzero first byte.
  std::uint8_t status[4] = {};
  return Control(ntCode, vxdCode, in, inSize, status, sizeof status) && status[0] != 0;
}

std::uint32_t MtkDriver::ReadPort(std::uint32_t port) {
  mtk::PortBlock block{port, 0, mtk::kPortWidthDword, 0};
  std::uint32_t value = 0;
  Control(mtk::kNtReadPort, 0, &block, sizeof block, &value, sizeof value);
  // A failed call gives 0, which a caller cannot tell from a register that really holds 0.
  return value;
}

bool MtkDriver::WritePort(std::uint32_t port, std::uint32_t value) {
  mtk::PortBlock block{port, value, mtk::kPortWidthDword, 0};
  std::uint32_t ignored = 0;
  return Control(mtk::kNtWritePort, 0, &block, sizeof block, &ignored, sizeof ignored);
}

std::uint32_t MtkDriver::ReadPciConfig(std::uint32_t address) {
  if (driver == platform::kInvalidHandle) return 0;
  if (isNT != 0) {
    // The address port selects the register that the data port then shows, so the write has to
    // come before the read.
    WritePort(mtk::kPciAddressPort, address);
    return ReadPort(mtk::kPciDataPort);
  }
  mtk::PciBlock block{address, 0};
  Control(0, mtk::kVxdReadPciConfig, &block, sizeof block, nullptr, 0);
  // No output buffer is passed on 9x: the value comes back in the input block. It was set to 0
  // above, which is also the result when the call fails.
  return block.value;
}

bool MtkDriver::WritePciConfig(std::uint32_t address, std::uint32_t value) {
  if (driver == platform::kInvalidHandle) return false;
  if (isNT != 0) {
    // If the address could not be written, the data write is skipped; it would otherwise land in
    // whichever register was selected before.
    return WritePort(mtk::kPciAddressPort, address) && WritePort(mtk::kPciDataPort, value);
  }
  mtk::PciBlock block{address, value};
  return Control(0, mtk::kVxdWritePciConfig, &block, sizeof block, nullptr, 0);
}

bool MtkDriver::StopCdrom() {
  // Exists on 9x only and returns false on the NT family, where StopCdromDevices and
  // StartCdromDevices do this work through the setup library.
  return Control(0, mtk::kVxdStopCdrom, nullptr, 0, nullptr, 0);
}

bool MtkDriver::RestartCdrom() {
  return Control(0, mtk::kVxdRestartCdrom, nullptr, 0, nullptr, 0);
}

bool MtkDriver::SelectDevice(std::uint32_t port, std::uint32_t select, std::uint32_t mode,
                             std::uint32_t partner) {
  mtk::SelectBlock block{port, select, mode, partner};
  return ControlWithStatus(mtk::kNtSelectDevice, mtk::kVxdSelectDevice, &block, sizeof block);
}

bool MtkDriver::IdentifyStatus() {
  // The same block goes in and comes back updated, and IdentifyDevice and TakeIdentity read it
  // afterwards. True means only that the call went through; completion is shown by the done field.
  return Control(mtk::kNtIdentifyStatus, mtk::kVxdIdentifyStatus, &identifyBlock,
                 sizeof identifyBlock, &identifyBlock, sizeof identifyBlock);
}

bool MtkDriver::StartFlashAccess() {
  return ControlWithStatus(mtk::kNtStartFlashAccess, mtk::kVxdStartFlashAccess, nullptr, 0);
}

bool MtkDriver::ReadChipId(std::uint32_t mode, std::uint8_t* maker, std::uint8_t* device) {
  mtk::ChipIdBlock block{0, 0, mode, 0};
  if (!Control(mtk::kNtReadChipId, mtk::kVxdReadChipId, &block, sizeof block, &block,
               sizeof block)) {
    return false;
  }
  // Only the low byte of the status counts. On either failure the outputs are left untouched, so
  // callers must check the result before using them.
  if ((block.status & 0xFF) == 0) return false;
  *maker = static_cast<std::uint8_t>(block.maker & 0xFF);
  *device = static_cast<std::uint8_t>(block.device & 0xFF);
  return true;
}

bool MtkDriver::EraseChip() {
  return ControlWithStatus(mtk::kNtEraseChip, mtk::kVxdEraseChip, nullptr, 0);
}

bool MtkDriver::ProgramPage(std::uint8_t type, std::uint32_t address, const std::uint8_t* page) {
  mtk::PageBlock block{};
  block.address = address;
  // Copies a full page, so `page` must have 128 readable bytes even at the end of an image.
  std::memcpy(block.data, page, mtk::kPageSize);
  // Any type other than page-write takes the byte-program code below.
  if (type == data::kChipPageWrite) {
    return ControlWithStatus(mtk::kNtProgramPageWrite, mtk::kVxdProgramPageWrite, &block,
                             sizeof block);
  }
  return ControlWithStatus(mtk::kNtProgramByteProgram, mtk::kVxdProgramByteProgram, &block,
                           sizeof block);
}

bool MtkDriver::ReadChipByte(std::uint32_t address, std::uint8_t* value) {
  mtk::ChipByteBlock block{address, 0, 1, 0};
  if (!Control(mtk::kNtReadChipByte, mtk::kVxdReadChipByte, &block, sizeof block, &block,
               sizeof block)) {
    return false;
  }
  if ((block.status & 0xFF) == 0) return false;
  *value = static_cast<std::uint8_t>(block.value & 0xFF);
  return true;
}

bool MtkDriver::ReadChipBlock(std::uint32_t address) {
  mtk::ChipBlockRequest block{};
  block.address = address;
  // The chip data arrives through this pointer, while the control call's own output is just the
  // status. Each call overwrites blockBuffer, so its contents must be used before the next read.
  block.buffer = blockBuffer;
  return ControlWithStatus(mtk::kNtReadChipBlock, mtk::kVxdReadChipBlock, &block, sizeof block);
}

bool MtkDriver::ResetDevice() {
  return ControlWithStatus(mtk::kNtResetDevice, mtk::kVxdResetDevice, nullptr, 0);
}

bool MtkDriver::GetDMAMode(std::uint8_t* data) {
  mtk::DmaBlock block{};
  if (!Control(mtk::kNtGetDmaMode, mtk::kVxdGetDmaMode, &block, sizeof block, &block,
               sizeof block)) {
    return false;
  }
  if (block.status == 0) return false;
  // Reached only when the driver reports success; otherwise the caller's 512 bytes stay as they
  // were.
  std::memcpy(data, block.data, sizeof block.data);
  return true;
}

bool MtkDriver::SetDMAMode(std::uint8_t transferMode) {
  mtk::DmaBlock block{};
  // The first byte names the operation and the second its argument; the rest of the block stays
  // zero. The mode byte is passed on unchanged, so the caller must supply it already encoded.
  block.data[0] = mtk::kSetTransferMode;
  block.data[1] = transferMode;
  return ControlWithStatus(mtk::kNtSetDmaMode, mtk::kVxdSetDmaMode, &block, sizeof block);
}
