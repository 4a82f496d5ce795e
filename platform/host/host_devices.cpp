// Device files: "\\.\D:" and up are the optical drives' /dev/srN; the control codes of a drive
// are the pass-through (one SG_IO), its SCSI address and its storage descriptor. "\\.\MtkSys"
// is the port-I/O driver, whose codes its session answers.
#include <fcntl.h>
#include <scsi/scsi.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/errors.h"
#include "platform/host/host_services.h"
#include "platform/host/optical_drives.h"
#include "platform/host/sg_io.h"
#include "platform/mtk.h"
#include "platform/scsi.h"

namespace platform::host {
namespace {

// Bus types of the storage descriptor.
constexpr std::uint32_t kBusTypeScsi = 1;
constexpr std::uint32_t kBusTypeAtapi = 2;
constexpr std::uint32_t kBusTypeUsb = 7;

// The drive letter of "\\.\X:", or 0 when the path is not of that form.
char DriveLetterOf(const char* path) {
  if (std::strncmp(path, "\\\\.\\", 4) != 0) return 0;
  const char* rest = path + 4;
  if (!std::isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' || rest[2] != '\0') {
    return 0;
  }
  // Letters are compared in upper case, so "\\.\d:" and "\\.\D:" open the same drive.
  return static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
}

}  // namespace

// What a handle stands for: either a drive, with fd and drive filled in, or a driver session, with
// driver set and fd left at -1. It is held by shared_ptr, so the destructor closes fd only when
// the table and every call still using the device have let go.
struct HostDevices::OpenDevice {
  int fd = -1;
  OpticalDrive drive;
  std::shared_ptr<MtkSession> driver;  // the port-I/O driver's session instead of a drive
  ~OpenDevice() {
    if (fd >= 0) ::close(fd);
  }
};

HostDevices::HostDevices(const HostOptions& options, MtkHostDriver* driver)
    : options_(options), driver_(driver) {}

HostDevices::~HostDevices() = default;

Handle HostDevices::CreateFile(const char* path, std::uint32_t access, std::uint32_t, std::uint32_t,
                               std::uint32_t) {
  if (path == nullptr) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  // The driver's name is matched without regard to case and before the drive letters. With no
  // driver given, the name falls through to the drive search, has no letter form and ends as file
  // not found.
  if (driver_ != nullptr && ::strcasecmp(path, mtk::kNtDeviceName) == 0) {
    std::shared_ptr<MtkSession> session = driver_->Open();
    // The last error is not set here, so it stays as Open left it.
    if (session == nullptr) return kInvalidHandle;
    auto device = std::make_shared<OpenDevice>();
    device->driver = std::move(session);
    std::lock_guard<std::mutex> lock(mutex_);
    Handle handle = next_++;
    open_[handle] = std::move(device);
    SetLastError(kErrorSuccess);
    return handle;
  }
  // Otherwise only optical drives are device files here: DOS devices and the 9x family's
  // driver do not exist on Linux, and C: is no device the program sends commands to.
  char letter = DriveLetterOf(path);
  // The drives are listed anew for each open, so the letter is matched against the current state
  // of the system and not a stored list.
  std::vector<OpticalDrive> drives = ListOpticalDrives(options_.sysRoot);
  auto found = std::find_if(drives.begin(), drives.end(),
                            [letter](const OpticalDrive& d) { return d.letter == letter; });
  // Letter 0 means the path was not of the "\\.\X:" form. It is tested as well as the search
  // result, and found may be dereferenced only below this check.
  if (letter == 0 || found == drives.end()) {
    Fail(kErrorFileNotFound);
    return kInvalidHandle;
  }
  // Maps the access bits to open flags: read and write give O_RDWR, write alone O_WRONLY, and
  // anything else, including no access bits at all, O_RDONLY.
  int mode =
      (access & kGenericWrite) != 0 ? ((access & kGenericRead) != 0 ? O_RDWR : O_WRONLY) : O_RDONLY;
  std::string node = options_.devRoot + "/" + found->name;
  // O_NONBLOCK lets an optical drive be opened with no disc in it, which commands to an empty
  // drive need. O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(node.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    FailWithErrno(errno);
    return kInvalidHandle;
  }
  auto device = std::make_shared<OpenDevice>();
  device->fd = fd;
  device->drive = *found;
  // The table is locked only for the insertion, so a slow open of one drive does not hold up calls
  // on other handles.
  std::lock_guard<std::mutex> lock(mutex_);
  Handle handle = next_++;
  open_[handle] = std::move(device);
  SetLastError(kErrorSuccess);
  return handle;
}

// Returns a shared copy, not a reference into the table: a device found here stays open for the
// caller even if another thread closes the handle meanwhile.
std::shared_ptr<HostDevices::OpenDevice> HostDevices::Find(Handle device) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(device);
  return it == open_.end() ? nullptr : it->second;
}

bool HostDevices::DeviceIoControl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize,
                                  void* out, std::uint32_t outSize, std::uint32_t* returned) {
  std::shared_ptr<OpenDevice> device = Find(handle);
  if (device == nullptr) return Fail(kErrorInvalidHandle);
  // Cleared before any branch, so a request that fails early reports 0 bytes.
  if (returned != nullptr) *returned = 0;
  // A driver session has no descriptor, so its codes must be sent off before the switch, whose
  // cases all work on a drive.
  if (device->driver != nullptr) {
    return device->driver->Control(code, in, inSize, out, outSize, returned);
  }
  switch (code) {
    case kIoctlScsiPassThroughDirect: {
      // PassThrough hands back an error code instead of setting it; here it becomes the last
      // error, success included, and the return value.
      std::uint32_t error = PassThrough(device->fd, in, inSize, out, outSize, returned);
      SetLastError(error);
      return error == kErrorSuccess;
    }
    case kIoctlScsiGetAddress:
      return GetAddress(*device, out, outSize, returned);
    case kIoctlStorageQueryProperty:
      return QueryProperty(*device, in, inSize, out, outSize, returned);
    default:
      return Fail(kErrorInvalidFunction);
  }
}

bool HostDevices::GetAddress(const OpenDevice& device, void* out, std::uint32_t outSize,
                             std::uint32_t* returned) {
  if (out == nullptr || outSize < sizeof(ScsiAddress)) return Fail(kErrorInsufficientBuffer);
  ScsiAddress address{};
  address.Length = sizeof(ScsiAddress);
  // The address found when the drives were listed is preferred; the ioctl below is asked only when
  // there was none.
  if (device.drive.addressKnown) {
    address.PortNumber = static_cast<std::uint8_t>(device.drive.port);
    address.PathId = static_cast<std::uint8_t>(device.drive.channel);
    address.TargetId = static_cast<std::uint8_t>(device.drive.target);
    address.Lun = static_cast<std::uint8_t>(device.drive.lun);
  } else {
    // The kernel's own answer: target, LUN, channel and host in one word.
    int idlun[2] = {0, 0};
    if (::ioctl(device.fd, SCSI_IOCTL_GET_IDLUN, idlun) != 0) return FailWithErrno(errno);
    // One byte per field, lowest first: a word of 0x02010003 gives target 3, LUN 0 and channel 1.
    // The top byte, the host, is not used, as the port number comes from the drive list in both
    // branches.
    address.TargetId = static_cast<std::uint8_t>(idlun[0] & 0xFF);
    address.Lun = static_cast<std::uint8_t>((idlun[0] >> 8) & 0xFF);
    address.PathId = static_cast<std::uint8_t>((idlun[0] >> 16) & 0xFF);
    address.PortNumber = static_cast<std::uint8_t>(device.drive.port);
  }
  // The answer is built in a local and copied at the end, so the caller's buffer needs no
  // alignment and stays untouched on failure.
  std::memcpy(out, &address, sizeof(address));
  if (returned != nullptr) *returned = sizeof(address);
  SetLastError(kErrorSuccess);
  return true;
}

bool HostDevices::QueryProperty(const OpenDevice& device, const void* in, std::uint32_t inSize,
                                void* out, std::uint32_t outSize, std::uint32_t* returned) {
  StoragePropertyQuery query{};
  // Only the fields before AdditionalParameters are required and copied, so a caller may pass just
  // that head.
  constexpr std::uint32_t kQueryHead = offsetof(StoragePropertyQuery, AdditionalParameters);
  if (in == nullptr || inSize < kQueryHead) return Fail(kErrorInvalidParameter);
  std::memcpy(&query, in, kQueryHead);
  // Only the standard query of the device property is answered.
  if (query.PropertyId != 0 || query.QueryType != 0) return Fail(kErrorNotSupported);
  // Eight bytes are the least accepted. A larger buffer that is still too small is not an error;
  // it gets as much of the answer as fits.
  if (out == nullptr || outSize < 8) return Fail(kErrorInsufficientBuffer);

  std::string base = options_.sysRoot + "/class/block/" + device.drive.name;
  std::string vendor, model, revision, removable;
  ReadAttribute(base + "/device/vendor", &vendor);
  ReadAttribute(base + "/device/model", &model);
  ReadAttribute(base + "/device/rev", &revision);
  ReadAttribute(base + "/removable", &removable);
  // The kernel's link is relative ("../../../1:0:0:0"); only the resolved path names the bus.
  char* resolved = ::realpath((base + "/device").c_str(), nullptr);
  std::string devicePath = resolved != nullptr ? resolved : "";
  std::free(resolved);

  // The descriptor, then its three texts, each NUL-terminated.
  StorageDeviceDescriptor descriptor{};
  std::string texts;
  // Returns where the text starts, counted from the start of the descriptor, and must be called in
  // the order the texts are to lie. With the vendor "ABCD" the model starts five bytes after it,
  // the NUL included.
  auto addText = [&](const std::string& text) {
    std::uint32_t offset = static_cast<std::uint32_t>(sizeof(descriptor) + texts.size());
    texts += text;
    texts += '\0';
    return offset;
  };
  descriptor.Version = sizeof(descriptor);
  descriptor.DeviceType = 5;
  descriptor.RemovableMedia = removable == "1" ? 1 : 0;
  descriptor.VendorIdOffset = addText(vendor);
  descriptor.ProductIdOffset = addText(model);
  descriptor.ProductRevisionOffset = addText(revision);
  descriptor.SerialNumberOffset = 0;
  // USB is tested before ATA, so a path holding both counts as USB. A path with neither, or one
  // that could not be resolved and is empty, reads as SCSI.
  descriptor.BusType = devicePath.find("/usb") != std::string::npos   ? kBusTypeUsb
                       : devicePath.find("/ata") != std::string::npos ? kBusTypeAtapi
                                                                      : kBusTypeScsi;
  // The full size, even when less is copied below: a caller with a short buffer can compare it
  // with the returned count and ask again with enough room.
  descriptor.Size = static_cast<std::uint32_t>(sizeof(descriptor) + texts.size());

  std::string whole(reinterpret_cast<const char*>(&descriptor), sizeof(descriptor));
  whole += texts;
  std::uint32_t written = std::min<std::uint32_t>(outSize, descriptor.Size);
  std::memcpy(out, whole.data(), written);
  if (returned != nullptr) *returned = written;
  SetLastError(kErrorSuccess);
  return true;
}

bool HostDevices::CloseHandle(Handle handle) {
  // Declared outside the locked block so that the device outlives the lock: if this was the last
  // reference, the descriptor is closed after mutex_ is released.
  std::shared_ptr<OpenDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return Fail(kErrorInvalidHandle);
    device = std::move(it->second);
    open_.erase(it);
  }
  return true;  // the descriptor closes with the last user
}

std::string HostDevices::Describe(Handle handle) {
  std::shared_ptr<OpenDevice> device = Find(handle);
  if (device != nullptr && device->driver != nullptr) return "MtkSys port-I/O driver";
  // An unknown handle, or a drive without a name, gives an empty text and leaves the last error
  // alone.
  if (device == nullptr || device->drive.name.empty()) return {};
  const OpticalDrive& d = device->drive;
  if (!d.addressKnown) return d.name + " scsi=unknown port=" + std::to_string(d.port);
  // Host, channel, target and LUN in that order, as in "sr0 scsi=1:0:0:0 port=1".
  return d.name + " scsi=" + std::to_string(d.host) + ":" + std::to_string(d.channel) + ":" +
         std::to_string(d.target) + ":" + std::to_string(d.lun) + " port=" + std::to_string(d.port);
}

// ---- Logical drives ----

std::uint32_t HostLogicalDrives::GetLogicalDriveStrings(std::uint32_t length, char* buffer) {
  // The explicit length 4 keeps the NUL that ends each entry; a plain literal would lose it. The
  // same holds for the 3 below.
  std::string list("C:\\", 4);
  for (const OpticalDrive& drive : ListOpticalDrives(sysRoot_)) {
    list += drive.letter;
    list += std::string(":\\", 3);
  }
  // One more NUL ends the whole list. With C: and one drive the entries take 8 bytes, so a buffer
  // under 9 gets the answer 9, while success returns 8, without the last NUL.
  if (buffer == nullptr || length < list.size() + 1) {
    return static_cast<std::uint32_t>(list.size() + 1);
  }
  std::memcpy(buffer, list.data(), list.size());
  buffer[list.size()] = '\0';
  return static_cast<std::uint32_t>(list.size());
}

std::uint32_t HostLogicalDrives::GetDriveType(const char* root) {
  // Accepts "D:" and "D:\" and nothing longer. Each character is read only after the one before it
  // proved not to be the end.
  if (root == nullptr || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':' ||
      (root[2] != '\0' && (root[2] != '\\' || root[3] != '\0'))) {
    return kDriveNoRootDir;
  }
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  if (letter == 'C') return kDriveFixed;
  for (const OpticalDrive& drive : ListOpticalDrives(sysRoot_)) {
    if (drive.letter == letter) return kDriveCdrom;
  }
  return kDriveNoRootDir;
}

}  // namespace platform::host
