// Drive discovery: the two scans, the ordering of the table, identification and selection.
#include <cstring>
#include <new>

#include "drive/atapi_device.h"
#include "platform/machine.h"

namespace {

// "\\.\E:" from the first two characters of a root string.
void DevicePath(const char* root, char (&path)[7]) {
  // Copies the four prefix characters without their terminator; two characters from the root and a
  // final NUL fill the seven bytes exactly. A root of "E:\" gives "\\.\E:", with the trailing
  // backslash left behind, because with it the name would mean the root directory and not the
  // device.
  std::memcpy(path, "\\\\.\\", 4);
  path[4] = root[0];
  // An empty root stops here, so its second character, which lies past the terminator, is not
  // read.
  path[5] = root[0] != '\0' ? root[1] : '\0';
  path[6] = '\0';
}

// Asks for read and write access because the pass-through control code needs both. The caller owns
// the handle and must test it against kInvalidHandle before use.
platform::Handle OpenDrive(const char* root) {
  char path[7];
  DevicePath(root, path);
  return platform::Current().devices().CreateFile(
      path, platform::kGenericRead | platform::kGenericWrite,
      platform::kFileShareRead | platform::kFileShareWrite, platform::kOpenExisting, 0);
}

// Ordering key of an entry: adapter, path id, target, LUN.
int AddressKey(const DriveRecord& entry) {
  // The fields stay apart only while path id, target and LUN are each below 16. Adapter 1, path 0,
  // target 2, LUN 3 gives 4096 + 0 + 32 + 3 = 4131.
  return entry.hostAdapter * 4096 + entry.pathId * 256 + entry.target * 16 + entry.lun;
}

// SortDrives carries over only keys below this limit. Adapter 16 already gives 65536, so such an
// entry does not reach the sorted table.
constexpr int kKeyLimit = 65535;

}  // namespace

// Rebuilds the whole table, so pointers obtained from Drive() refer to new contents afterwards.
// Sorting comes before identification because the index given to SelectDrive must be the final
// one. No drive is left selected at the end.
void AtapiDevice::DiscoverDrives() {
  std::memset(drives, 0, sizeof drives);
  driveCount = 0;
  if (useAspi) {
    ScanAspiDrives();
  } else {
    ScanPassThroughDrives();
  }
  // Must happen before the identification loop: SelectDrive sets useAspi back from this flag, so
  // an unmarked ASPI entry would be opened through the pass-through path.
  for (DriveRecord& entry : drives) {
    if (entry.present != 0) entry.viaAspi = useAspi ? 1 : 0;
  }
  SortDrives();

  // SortDrives has packed the entries to the front, so the first absent one ends the list.
  for (std::int16_t j = 0; j < kMaxDrives && drives[j].present != 0; ++j) {
    if (SelectDrive(j)) {
      ClearUnitAttention();
      // Stops at the first answer. After ten failures the drive stays in the table as present,
      // with its identity fields still zero.
      for (int attempt = 0; attempt < 10; ++attempt) {
        if (Identify()) {
          CopyIdentityToEntry(drives[j]);
          break;
        }
      }
      // The id is taken from the shared reply buffer, so it has to be copied before the next
      // command overwrites it.
      if (ReadFlashId()) std::memcpy(drives[j].flashId, inBuffer, sizeof drives[j].flashId);
    }
    CloseDrive();
  }
}

// The first call asks only for the size, the second fills the list. Roots "C:\" and "D:\" take
// four bytes each plus a closing NUL: size is 9, written is 8, and the walk visits offsets 0 and
// 4.
void AtapiDevice::ScanPassThroughDrives() {
  platform::LogicalDrives& logical = platform::Current().logicalDrives();
  const std::uint32_t size = logical.GetLogicalDriveStrings(0, nullptr);
  if (size == 0) return;
  char* list = new (std::nothrow) char[size]();
  if (list == nullptr) return;
  const std::uint32_t written = logical.GetLogicalDriveStrings(size, list);
  // Only what was written is a list; a list that grew in between reads as empty.
  const std::uint32_t end = written < size ? written : 0;

  int i = 0;
  std::int16_t substitute = 0;
  for (std::uint32_t at = 0; at < end && list[at] != '\0' && i < kMaxDrives;) {
    const char* root = list + at;
    // The length is bounded by what remains of the list, so a root without a terminator cannot
    // carry the walk past the end.
    const std::size_t rootLength = strnlen(root, end - at);
    at += static_cast<std::uint32_t>(rootLength) + 1;
    if (logical.GetDriveType(root) != platform::kDriveCdrom) continue;

    DriveRecord& entry = drives[i];
    std::memset(entry.root, 0, sizeof entry.root);
    // A root must be shorter than the field to be copied whole, which keeps a terminating zero; a
    // longer one is cut to its first three characters, such as "E:\".
    std::memcpy(entry.root, root, rootLength < sizeof entry.root ? rootLength : 3);
    entry.viaAspi = 0;
    std::int16_t port = 0, path = 0, targetId = 0, lunValue = 0;
    if (QueryScsiAddress(root, &port, &path, &targetId, &lunValue)) {
      entry.present = 1;
      // Both values at -1 are QueryScsiAddress's mark for a refused query, not an address.
      if (port == -1 && targetId == -1) {
        // The driver refused the address query: number the drive after the real adapters.
        entry.hostAdapter = static_cast<std::int16_t>(substitute + 2);
        entry.target = 0;
        entry.lun = 0;
        entry.pathId = 0;
        ++substitute;
      } else {
        entry.hostAdapter = port;
        entry.pathId = path;
        entry.target = targetId;
        entry.lun = lunValue;
      }
    }
    QueryStorageDescriptor(root, entry.storageDescriptor);
    ++i;  // a drive whose address is unknown leaves a hole, closed by SortDrives
  }
  delete[] list;
}

// Returns false, with the outputs untouched, if the drive cannot be opened or the reply is empty.
// A refused query still returns true, but sets only port and target, so the caller must initialise
// path id and LUN.
bool AtapiDevice::QueryScsiAddress(const char* root, std::int16_t* port, std::int16_t* pathIdOut,
                                   std::int16_t* targetOut, std::int16_t* lunOut) {
  platform::Devices& devices = platform::Current().devices();
  const platform::Handle handle = OpenDrive(root);
  if (handle == platform::kInvalidHandle) {
    lastError = platform::LastError();
    return false;
  }
  platform::ScsiAddress address{};
  std::uint32_t returned = 0;
  if (devices.DeviceIoControl(handle, platform::kIoctlScsiGetAddress, &address, sizeof address,
                              &address, sizeof address, &returned)) {
    devices.CloseHandle(handle);
    // The structure started zeroed, so a zero length means the call succeeded without filling it
    // in.
    if (address.Length == 0) return false;
    *port = address.PortNumber;
    *pathIdOut = address.PathId;
    *targetOut = address.TargetId;
    *lunOut = address.Lun;
    return true;
  }
  *port = -1;
  *targetOut = -1;
  devices.CloseHandle(handle);
  return true;
}

// The destination serves as both query and reply. It must hold a whole StorageDeviceDescriptor and
// be zeroed by the caller, as DiscoverDrives does for the table.
bool AtapiDevice::QueryStorageDescriptor(const char* root, std::uint8_t* destination) {
  platform::Devices& devices = platform::Current().devices();
  const platform::Handle handle = OpenDrive(root);
  if (handle == platform::kInvalidHandle) {
    lastError = platform::LastError();
    return false;
  }
  // The zeroed destination reads as a standard query for the device property.
  std::uint32_t returned = 0;
  const bool ok = devices.DeviceIoControl(handle, platform::kIoctlStorageQueryProperty, destination,
                                          sizeof(platform::StorageDeviceDescriptor), destination,
                                          sizeof(platform::StorageDeviceDescriptor), &returned);
  devices.CloseHandle(handle);
  return ok;
}

void AtapiDevice::ScanAspiDrives() {
  if (aspiSendCommandEntry == nullptr) return;
  // This first inquiry, sent to adapter 0, is needed only for the number of adapters.
  platform::SrbHaInquiry inquiry{};
  inquiry.SRB_Cmd = platform::kScHaInquiry;
  inquiry.SRB_HaId = 0;
  aspiSendCommandEntry(&inquiry);
  if (inquiry.SRB_Status != platform::kSsComp) return;
  const int adapters = inquiry.HA_Count;

  int next = 0;
  for (int ha = 0; ha < adapters; ++ha) {
    platform::SrbHaInquiry adapter{};
    adapter.SRB_Cmd = platform::kScHaInquiry;
    adapter.SRB_HaId = static_cast<std::uint8_t>(ha);
    aspiSendCommandEntry(&adapter);
    // A failing adapter ends the scan; drives already found on earlier adapters are kept.
    if (adapter.SRB_Status != platform::kSsComp) return;
    for (int targetId = 0; targetId < 16; ++targetId) {
      for (int lunValue = 0; lunValue < 8; ++lunValue) {
        platform::SrbGetDevType device{};
        device.SRB_Cmd = platform::kScGetDevType;
        device.SRB_HaId = static_cast<std::uint8_t>(ha);
        device.SRB_Target = static_cast<std::uint8_t>(targetId);
        device.SRB_Lun = static_cast<std::uint8_t>(lunValue);
        aspiSendCommandEntry(&device);
        // Once the table is full the remaining addresses are still probed, but nothing more is
        // stored.
        if (device.SRB_Status != platform::kSsComp ||
            device.SRB_DeviceType != platform::kDtypeCdrom || next >= kMaxDrives) {
          continue;
        }
        DriveRecord& entry = drives[next++];
        entry.present = 1;
        entry.hostAdapter = static_cast<std::int16_t>(ha);
        entry.target = static_cast<std::int16_t>(targetId);
        entry.lun = static_cast<std::int16_t>(lunValue);
        // ASPI addresses have no path id; zero keeps the sort key to adapter, target and LUN.
        entry.pathId = 0;
      }
    }
  }
}

// Selection sort into a zeroed copy: each round takes the smallest key not yet taken. Absent
// entries are skipped, which closes holes and leaves the tail zeroed.
void AtapiDevice::SortDrives() {
  DriveRecord sorted[kMaxDrives] = {};
  bool taken[kMaxDrives] = {};
  int count = 0;
  for (int round = 0; round < kMaxDrives; ++round) {
    int best = -1;
    int bestKey = 0;
    for (int k = 0; k < kMaxDrives; ++k) {
      if (drives[k].present == 0 || taken[k]) continue;
      const int key = AddressKey(drives[k]);
      // Strictly smaller: among equal keys the earlier entry wins.
      if (key < kKeyLimit && (best < 0 || key < bestKey)) {
        best = k;
        bestKey = key;
      }
    }
    if (best < 0) break;
    sorted[count++] = drives[best];
    taken[best] = true;
  }
  std::memcpy(drives, sorted, sizeof drives);
  driveCount = static_cast<std::uint16_t>(count);
}

// Makes an entry current by copying its address and identity into the object. On the pass-through
// path it also opens the device, and a failed open resets the address and index to -1.
bool AtapiDevice::SelectDrive(std::int16_t index) {
  if (!IsDrivePresent(index)) return false;
  if (deviceHandle != platform::kInvalidHandle) CloseDrive();

  const DriveRecord& entry = drives[index];
  useAspi = entry.viaAspi != 0;
  currentIndex = index;
  hostAdapter = entry.hostAdapter;
  target = entry.target;
  lun = entry.lun;
  pathId = entry.pathId;
  std::memcpy(vendor, entry.vendor, sizeof vendor);
  std::memcpy(product, entry.product, sizeof product);
  std::memcpy(revision, entry.revision, sizeof revision);
  std::memcpy(vendorSpecific, entry.vendorSpecific, sizeof vendorSpecific);

  platform::Handle handle = platform::kInvalidHandle;
  // ASPI reaches the drive by its address numbers alone, so the handle stays invalid there.
  if (!useAspi) {
    handle = OpenDrive(entry.root);
    if (handle == platform::kInvalidHandle) {
      lastError = platform::LastError();
      currentIndex = -1;
      hostAdapter = -1;
      target = -1;
      lun = -1;
      pathId = -1;
      deviceHandle = platform::kInvalidHandle;
      return false;
    }
  }
  SetAddress(handle, entry.hostAdapter, entry.pathId, entry.target, entry.lun);
  return true;
}

// The old identity is cleared first, so a failed inquiry leaves blanks and not the previous
// drive's strings.
bool AtapiDevice::Identify() {
  std::memset(revision, 0, sizeof revision);
  std::memset(vendor, 0, sizeof vendor);
  std::memset(product, 0, sizeof product);
  std::memset(vendorSpecific, 0, sizeof vendorSpecific);
  if (!Inquiry(0, 0, 0, 96, 0)) return false;
  std::memcpy(vendor, inBuffer + 8, 8);
  std::memcpy(product, inBuffer + 16, 16);
  std::memcpy(revision, inBuffer + 32, 4);
  std::memcpy(vendorSpecific, inBuffer + 36, 16);
  // Bytes 8 to 31 hold vendor and product. If all are zero the reply counts as a failure, even
  // with a revision present, and the caller may retry.
  for (int i = 8; i < 32; ++i) {
    if (inBuffer[i] != 0) return true;
  }
  return false;
}

void AtapiDevice::CopyIdentityToEntry(DriveRecord& entry) const {
  std::memset(entry.vendorProduct, 0, sizeof entry.vendorProduct);
  std::memset(entry.revision, 0, sizeof entry.revision);
  std::memset(entry.vendor, 0, sizeof entry.vendor);
  std::memset(entry.product, 0, sizeof entry.product);
  std::memset(entry.vendorSpecific, 0, sizeof entry.vendorSpecific);
  std::memcpy(entry.revision, revision, sizeof entry.revision);
  std::memcpy(entry.vendor, vendor, sizeof entry.vendor);
  std::memcpy(entry.product, product, sizeof entry.product);
  std::memcpy(entry.vendorSpecific, vendorSpecific, sizeof entry.vendorSpecific);
  // Joins the two fields at fixed positions: vendor in bytes 0 to 7, product in bytes 8 to 23,
  // without a separator.
  std::memcpy(entry.vendorProduct, vendor, 8);
  std::memcpy(entry.vendorProduct + 8, product, 16);
}

// Retries up to 1000 times without a pause. The table entry changes only after a successful
// inquiry.
bool AtapiDevice::RefreshIdentity() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (!Identify()) continue;
    // With no drive selected from the table, the identity is still refreshed in the object but no
    // entry is written.
    if (currentIndex >= 0 && currentIndex < kMaxDrives) {
      CopyIdentityToEntry(drives[currentIndex]);
    }
    return true;
  }
  return false;
}

// A negative index converts to a large unsigned value and gives null. The pointer refers into the
// object's own table, so the caller must not free it.
DriveRecord* AtapiDevice::Drive(unsigned index) {
  if (index >= driveCount || index >= static_cast<unsigned>(kMaxDrives)) return nullptr;
  return drives[index].present != 0 ? &drives[index] : nullptr;
}

bool AtapiDevice::IsDrivePresent(std::int16_t index) const {
  return index >= 0 && index < kMaxDrives && drives[index].present != 0;
}
