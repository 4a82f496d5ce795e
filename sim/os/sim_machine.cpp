// The simulated machine's services.
#include "sim/os/sim_machine.h"

#include "sim/os/services.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "data/driver_images.h"
#include "platform/mtk.h"
#include "platform/scsi.h"
#include "platform/setupapi.h"
#include "platform/types.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

// Compares contents, not pointers: each std::string in the list is tested against the characters
// at `name`. Case counts, so an entry listed in another spelling does not match.
bool Contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The machine whose system libraries were loaded last: the entry points of "WNASPI32" and
// "advapi32.dll" are plain functions and reach their machine through it.
std::atomic<SimMachine::Services*> gLibraryMachine{nullptr};

}  // namespace

// ---- Devices ----

Handle SimDevices::Add(const OpenDevice& device) {
  // The handle is taken from the counter and entered in the table under one lock, so two threads
  // opening devices at once cannot get the same number. The counter only moves up here, so a
  // closed handle is not given to a later device.
  std::lock_guard<std::mutex> lock(mutex_);
  const Handle handle = next_++;
  open_[handle] = device;
  return handle;
}

// Decides whether opening the port driver's device name succeeds. The 9x family needs the driver
// file in the system directory; the NT family needs the service to be running, and then its binary
// is the file examined.
bool SimDevices::PortDriverOpens() {
  const bool nt = machine_.config.os.family == ::sim::OsFamily::kNt;
  // SystemDirectory() gives the directory as it is, so a machine file that makes the
  // GetSystemDirectory query fail does not also hide the driver here.
  std::string path = machine_.files.SystemDirectory() + "\\MTKVXD.VXD";
  if (nt) {
    const std::optional<std::string> binary =
        machine_.serviceManager.RunningBinary(mtk::kServiceName);
    // Without a running service there is no device, even if the driver file is in place;
    // CreateFile then reports file not found.
    if (!binary) return false;
    path = *binary;
  }
  // The image is read again at each open, so deleting or overwriting the file affects the next
  // open but not handles already given out.
  std::string image;
  return machine_.files.Read(path, &image) &&
         data::IsWholeDriverImage(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(image.data()),
                                           image.size()),
             nt ? data::DriverFamily::kNt : data::DriverFamily::k9x);
}

// Tries the name as a drive letter, then as the port driver or a DOS device. Sharing mode,
// creation mode and flags are ignored. Every failure sets the last error and returns
// kInvalidHandle, not kNullHandle.
Handle SimDevices::CreateFile(const char* path, std::uint32_t access, std::uint32_t, std::uint32_t,
                              std::uint32_t) {
  const std::string text = path != nullptr ? path : "";
  const auto& config = machine_.config;
  const bool nt = config.os.family == ::sim::OsFamily::kNt;
  const bool write = (access & kGenericWrite) != 0;
  // "\\.\X:" names an optical drive of this machine.
  if (text.size() == 6 && text.compare(0, 4, "\\\\.\\") == 0 && text[5] == ':') {
    // In "\\.\e:" the four characters of the prefix come first, so index 4 is the letter and index
    // 5 the colon. The letter is raised to 'E' before it is compared with the configured ones.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[4])));
    for (std::size_t i = 0; i < config.drives.size(); ++i) {
      if (config.drives[i].letter != letter) continue;
      // Leaves the loop rather than returning, so the name still goes through the driver-name test
      // below and normally ends as file not found.
      if (!nt) break;  // no drive device files on 9x
      // The rights test comes before the configured open error: a write open without administrator
      // rights reports access denied whatever openError holds. A read-only open passes this test.
      if (write && !config.os.administrator) {
        SetLastError(kErrorAccessDenied);
        return kInvalidHandle;
      }
      if (config.drives[i].openError != 0) {
        SetLastError(config.drives[i].openError);
        return kInvalidHandle;
      }
      // The write flag is kept with the handle because PassThrough refuses commands on a handle
      // opened without it. The drive and configuration pointers are borrowed from the machine,
      // which has to outlive the handle.
      return Add({OpenDevice::Kind::kDrive, machine_.drives[i].get(), &config.drives[i], write});
    }
  }
  const std::string lower = Lower(text);
  const bool driverName = lower == Lower(nt ? mtk::kNtDeviceName : mtk::kVxdDeviceName);
  // The DOS device table holds bare names, so the prefix is cut off first: "\\.\Scsi1:" is looked
  // up as "scsi1:". The 9x family never takes this path.
  const bool scsiPort = nt && lower.compare(0, 4, "\\\\.\\") == 0 &&
                        machine_.dosDevices.Exists(lower.substr(4)) && lower.size() > 4;
  if (driverName || scsiPort) {
    if (nt && write && !config.os.administrator) {
      SetLastError(kErrorAccessDenied);
      return kInvalidHandle;
    }
    // Both port kinds store null drive and configuration pointers; DeviceIoControl must therefore
    // settle them before it touches either pointer.
    if (scsiPort) return Add({OpenDevice::Kind::kScsiPort, nullptr, nullptr, write});
    if (PortDriverOpens()) return Add({OpenDevice::Kind::kPortDriver, nullptr, nullptr, write});
  }
  SetLastError(kErrorFileNotFound);
  return kInvalidHandle;
}

// Erasing under the lock makes closing a one-time act: a second close of the same handle finds
// nothing and fails with an invalid handle error.
bool SimDevices::CloseHandle(Handle device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_.erase(device) == 1) return true;
  SetLastError(kErrorInvalidHandle);
  return false;
}

bool SimDevices::DeviceIoControl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize, std::uint32_t* returned) {
  // The entry is copied out and the lock dropped before any work is done, because a command may
  // sleep on the machine clock for seconds. Holding the lock would block opens, closes and
  // requests on other handles for that time.
  OpenDevice device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    device = it->second;
  }
  // Cleared before dispatch, so the failure paths below leave a count of 0 and not the caller's
  // old value.
  if (returned != nullptr) *returned = 0;

  // The two port kinds have to return here, since the code further down dereferences the drive and
  // configuration pointers that are null for them.
  if (device.kind == OpenDevice::Kind::kPortDriver)
    return machine_.portDriver->Control(code, in, inSize, out, outSize, returned);
  if (device.kind == OpenDevice::Kind::kScsiPort) {
    SetLastError(kErrorInvalidFunction);  // held open only
    return false;
  }

  if (code == kIoctlScsiPassThroughDirect)
    return PassThrough(device, in, inSize, out, outSize, returned);

  if (code == kIoctlScsiGetAddress) {
    if (out == nullptr || outSize < sizeof(ScsiAddress)) {
      SetLastError(kErrorInsufficientBuffer);
      return false;
    }
    // There are three outcomes: a refusal fails the call, an answer fills in the configured
    // address, and anything else succeeds with a structure of zeros. A caller can tell the last
    // two apart by Length, which is 0 when no address was given.
    const ::sim::AddressQuery query = device.drive->CurrentAddressQuery();
    if (query == ::sim::AddressQuery::kRefused) {
      SetLastError(kErrorInvalidFunction);
      return false;
    }
    ScsiAddress address{};
    if (query == ::sim::AddressQuery::kAnswered) {
      address.Length = sizeof(ScsiAddress);
      address.PortNumber = static_cast<std::uint8_t>(device.config->address.hostAdapter);
      address.PathId = static_cast<std::uint8_t>(device.config->address.pathId);
      address.TargetId = static_cast<std::uint8_t>(device.config->address.target);
      address.Lun = static_cast<std::uint8_t>(device.config->address.lun);
    }
    std::memcpy(out, &address, sizeof address);
    if (returned != nullptr) *returned = sizeof address;
    return true;
  }

  if (code == kIoctlStorageQueryProperty) {
    std::uint32_t query[2] = {0, 0};  // property id, query type; read before `out` is written
    if (in == nullptr || inSize < sizeof query) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    std::memcpy(query, in, sizeof query);
    // Only property 0 with query type 0, the device descriptor by standard query, is served. Other
    // pairs fail as an invalid function, whereas a query block that is too short is an invalid
    // parameter.
    if (query[0] != 0 || query[1] != 0) {
      SetLastError(kErrorInvalidFunction);
      return false;
    }
    // Eight bytes are enough for the leading Version and Size fields, so a caller may ask with a
    // small buffer first. Longer buffers get as much of the descriptor as fits.
    if (out == nullptr || outSize < 8) {
      SetLastError(kErrorInsufficientBuffer);
      return false;
    }
    if (device.config->storageDescriptor) {  // as the traced drive answered
      const std::vector<std::uint8_t>& bytes = *device.config->storageDescriptor;
      // The recorded bytes are cut to the caller's buffer: with 36 bytes recorded, a buffer of 24
      // gets 24 and a buffer of 64 gets 36. The call succeeds in both cases, and `returned` tells
      // how many were copied.
      const std::uint32_t n = std::min<std::uint32_t>(outSize, bytes.size());
      std::memcpy(out, bytes.data(), n);
      if (returned != nullptr) *returned = n;
      return true;
    }
    // The descriptor with its identity strings after the fixed part; only the fixed part is
    // ever asked for.
    StorageDeviceDescriptor descriptor{};
    descriptor.Version = sizeof descriptor;
    // Size describes the whole answer, strings included, and so exceeds what is copied. The
    // strings take the place of the last 4 bytes of the structure: vendor 8, product 16 and
    // revision 4 characters, each with a closing zero, 31 bytes in total.
    descriptor.Size = sizeof descriptor - 4 + 8 + 1 + 16 + 1 + 4 + 1;
    descriptor.DeviceType = 0x05;
    descriptor.RemovableMedia = 1;
    // The offsets must agree with the sum in Size: the product starts 8 + 1 = 9 bytes after the
    // vendor, and the revision 16 + 1 = 17 bytes after the product. A serial number offset of 0
    // means there is none.
    descriptor.VendorIdOffset = sizeof descriptor - 4;
    descriptor.ProductIdOffset = descriptor.VendorIdOffset + 9;
    descriptor.ProductRevisionOffset = descriptor.ProductIdOffset + 17;
    descriptor.SerialNumberOffset = 0;
    descriptor.BusType = device.config->busType;
    const std::uint32_t n = std::min<std::uint32_t>(outSize, sizeof descriptor);
    std::memcpy(out, &descriptor, n);
    if (returned != nullptr) *returned = n;
    return true;
  }

  SetLastError(kErrorInvalidFunction);
  return false;
}

// Checks the request block, lets the drive execute the command, then spends the command's time on
// the machine clock before answering. A command that ends in CHECK CONDITION still returns true;
// the caller must read ScsiStatus and the sense data.
bool SimDevices::PassThrough(const OpenDevice& device, void* in, std::uint32_t inSize, void* out,
                             std::uint32_t outSize, std::uint32_t* returned) {
  ScsiPassThroughDirect request;
  if (in == nullptr || out == nullptr || inSize < sizeof request || outSize < sizeof request) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // Works on a private copy, so `in` and `out` may be the same buffer: the block is written back
  // only once everything needed from it has been read.
  std::memcpy(&request, in, sizeof request);
  // Length may be this build's structure size or 44, so a caller that fills in 44 is accepted even
  // where the structure is larger.
  const bool lengthOk = request.Length == sizeof request || request.Length == 44;
  // The sense area must start after the request block and end inside the output buffer, or writing
  // it would damage the block or run past the buffer. The sum is made in 64 bits: offset
  // 0xFFFFFFF0 plus 32 would wrap to 16 in 32 bits and pass. A sense length of 0 skips the check
  // because nothing is written then.
  const bool senseOk =
      request.SenseInfoLength == 0 ||
      (request.SenseInfoOffset >= sizeof request &&
       static_cast<std::uint64_t>(request.SenseInfoOffset) + request.SenseInfoLength <= outSize);
  if (!lengthOk || request.CdbLength == 0 || request.CdbLength > 16 || request.DataIn > 2 ||
      !senseOk || (request.DataTransferLength > 0 && request.DataBuffer == nullptr)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // Comes after the parameter checks, so a malformed request on a read-only handle reports an
  // invalid parameter and not access denied.
  if (!device.write) {
    SetLastError(kErrorAccessDenied);
    return false;
  }

  // The check above limits DataIn to 0, 1 or 2, so the cast receives no larger value.
  const auto direction = static_cast<::sim::Direction>(request.DataIn);
  ::sim::Reply reply = device.drive->Execute(request.Cdb, request.CdbLength, direction,
                                             static_cast<std::uint8_t*>(request.DataBuffer),
                                             request.DataTransferLength, request.TimeOutValue);
  ::sim::Clock& clock = machine_.clock.clock;
  // TimeOutValue is in seconds and is widened before multiplying, since even 5 seconds,
  // 5,000,000,000 ns, do not fit in 32 bits. A reply that takes exactly the limit still counts as
  // in time.
  const std::int64_t limit = static_cast<std::int64_t>(request.TimeOutValue) * 1'000'000'000LL;
  if (reply.outcome == ::sim::Outcome::kNoAnswer || reply.durationNanos > limit) {
    clock.Sleep(limit);  // the port driver gives up after the request's time-out
    SetLastError(kErrorSemTimeout);
    return false;
  }
  clock.Sleep(reply.durationNanos);
  // Tested after the sleep, so a transport error also costs its time. The drive's own error code
  // goes to the caller, with kErrorIoDevice standing in when it is 0.
  if (reply.outcome == ::sim::Outcome::kTransportError) {
    SetLastError(reply.error != 0 ? reply.error : kErrorIoDevice);
    return false;
  }

  auto* block = static_cast<std::uint8_t*>(out);
  // The caller learns from this field how much data really moved, which may be less than it asked
  // for. The data itself was exchanged through DataBuffer during Execute.
  request.DataTransferLength = reply.transferred;
  if (reply.outcome == ::sim::Outcome::kCheckCondition) {
    request.ScsiStatus = 0x02;
    // Fixed-format sense data: byte 7 counts the bytes that follow it, 10, which gives 8 + 10 = 18
    // in total. Key 5 with code 0x24 and qualifier 0 gives 0x70 in byte 0, 5 in byte 2, 0x24 in
    // byte 12 and 0 in byte 13.
    std::uint8_t sense[18] = {};
    sense[0] = 0x70;
    sense[2] = reply.sense.key;
    sense[7] = 10;
    sense[12] = reply.sense.asc;
    sense[13] = reply.sense.ascq;
    // Copies no more than the caller left room for, and SenseInfoLength then reports what was
    // written: room for 32 becomes 18, room for 14 stays 14, and 0 means no sense is delivered.
    const std::size_t n = std::min<std::size_t>(request.SenseInfoLength, sizeof sense);
    std::memcpy(block + request.SenseInfoOffset, sense, n);
    request.SenseInfoLength = static_cast<std::uint8_t>(n);
  } else {
    request.ScsiStatus = 0;
    request.SenseInfoLength = 0;
  }
  // The sense bytes are already in place and lie beyond this block, so writing it last does not
  // overwrite them.
  std::memcpy(block, &request, sizeof request);
  if (returned != nullptr) *returned = outSize;
  return true;
}

// ---- Modules ----

namespace {

// ASPI returns the status in the second byte and the adapter count in the lowest, so the status is
// shifted by 8 and the count stays 0. The value is widened first to make the result a full 32-bit
// word.
std::uint32_t AspiSupportInfoEntry() {
  SimMachine::Services* machine = gLibraryMachine.load();
  if (machine == nullptr || machine->aspi == nullptr) return std::uint32_t{kSsNoAspi} << 8;
  return machine->aspi->SupportInfo();
}

// Here the status is the plain return value, without the shift used for the support information. A
// null request block gets the same answer as a missing manager and never reaches it.
std::uint32_t AspiSendCommandEntry(void* srb) {
  SimMachine::Services* machine = gLibraryMachine.load();
  if (machine == nullptr || machine->aspi == nullptr || srb == nullptr) return kSsNoAspi;
  return machine->aspi->SendCommand(srb);
}

// The program sees this only as an opaque pointer. The three security entry points share the
// layout, so a SID given to CheckTokenMembership or FreeSid must come from
// AllocateAndInitializeSid.
struct Sid {
  SidIdentifierAuthority authority;
  std::uint8_t count;
  std::uint32_t sub[8];
};

int AllocateAndInitializeSidEntry(const SidIdentifierAuthority* authority, std::uint8_t count,
                                  std::uint32_t s0, std::uint32_t s1, std::uint32_t s2,
                                  std::uint32_t s3, std::uint32_t s4, std::uint32_t s5,
                                  std::uint32_t s6, std::uint32_t s7, void** sid) {
  // The upper bound matches the eight slots of `sub`. `count` says how many are meaningful; the
  // values after that are stored but belong to no comparison.
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  *sid = new Sid{*authority, count, {s0, s1, s2, s3, s4, s5, s6, s7}};
  return 1;
}

// The token handle is ignored: the answer is always about the simulated user. The return value
// says whether the check could be made, and the membership itself goes to `isMember`.
int CheckTokenMembershipEntry(Handle, void* sid, int* isMember) {
  SimMachine::Services* machine = gLibraryMachine.load();
  if (sid == nullptr || isMember == nullptr || machine == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const auto* s = static_cast<const Sid*>(sid);
  static const std::uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  // Only the built-in Administrators group, S-1-5-32-544, is recognised. A SID for another group
  // is no error: the call succeeds and reports no membership.
  const bool administrators = std::memcmp(s->authority.Value, kNtAuthority, 6) == 0 &&
                              s->count == 2 && s->sub[0] == kSecurityBuiltinDomainRid &&
                              s->sub[1] == kDomainAliasRidAdmins;
  *isMember = administrators && machine->config.os.administrator ? 1 : 0;
  return 1;
}

void* FreeSidEntry(void* sid) {
  // Releases what AllocateAndInitializeSidEntry allocated with new. Null is harmless to delete,
  // and the null result is how FreeSid reports success.
  delete static_cast<Sid*>(sid);
  return nullptr;
}

// The device setup library's entry points.
SimCdroms* SetupMachine() {
  // Sets the last error itself, so the five entry points below only have to turn a null result
  // into their own failure value.
  SimMachine::Services* machine = gLibraryMachine.load();
  if (machine == nullptr) SetLastError(kErrorInvalidHandle);
  return machine != nullptr ? &machine->cdroms : nullptr;
}

Handle GetClassDevsEntry(const Guid* classGuid, const char*, Handle, std::uint32_t flags) {
  SimCdroms* cdroms = SetupMachine();
  // The failure value is kInvalidHandle here, while the other setup entry points return 0, because
  // this one returns a handle and they return a truth value.
  return cdroms != nullptr ? cdroms->GetClassDevs(classGuid, flags) : kInvalidHandle;
}

int EnumDeviceInfoEntry(Handle set, std::uint32_t index, SpDevinfoData* data) {
  SimCdroms* cdroms = SetupMachine();
  return cdroms != nullptr ? cdroms->EnumDeviceInfo(set, index, data) : 0;
}

int GetDeviceInstallParamsEntry(Handle set, SpDevinfoData* data, SpDevinstallParams* params) {
  SimCdroms* cdroms = SetupMachine();
  return cdroms != nullptr ? cdroms->GetDeviceInstallParams(set, data, params) : 0;
}

int SetClassInstallParamsEntry(Handle set, SpDevinfoData* data, SpClassInstallHeader* params,
                               std::uint32_t size) {
  SimCdroms* cdroms = SetupMachine();
  return cdroms != nullptr ? cdroms->SetClassInstallParams(set, data, params, size) : 0;
}

int CallClassInstallerEntry(std::uint32_t installFunction, Handle set, SpDevinfoData* data) {
  SimCdroms* cdroms = SetupMachine();
  return cdroms != nullptr ? cdroms->CallClassInstaller(installFunction, set, data) : 0;
}

// The library a name refers to: "WNASPI32", "wnaspi32.dll" -> "wnaspi32".
std::string LibraryOf(const char* name) {
  std::string lower = Lower(name != nullptr ? name : "");
  // Names are compared from the end and must be longer than the suffix, so ".dll" alone stays as
  // it is. A directory in front is kept, which means a full path matches none of the known
  // libraries.
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0)
    lower.resize(lower.size() - 4);
  return lower;
}

}  // namespace

// Only three libraries can be present, and two of them depend on the machine file. Each successful
// call gives a new handle, even for a library already loaded, and each handle is freed on its own.
Handle SimModules::LoadLibrary(const char* name) {
  const std::string library = LibraryOf(name);
  const bool present = library == "advapi32" ||
                       (library == "wnaspi32" && machine_.config.aspi.present) ||
                       (library == "setupapi" && machine_.config.setupApi.present);
  if (!present) {
    SetLastError(kErrorModNotFound);
    return kNullHandle;
  }
  // Must happen before the caller can fetch and call an entry point. With two machines in a
  // process, the entry points serve whichever loaded a library last, including pointers fetched
  // earlier through the other one.
  gLibraryMachine.store(&machine_);
  std::lock_guard<std::mutex> lock(mutex_);
  Handle handle = next_++;
  loaded_[handle] = library;
  return handle;
}

// Entry names must match exactly, case included. A name in the machine file's missing list is
// treated like an unknown one: null with kErrorProcNotFound, which lets a library load while
// lacking a function.
void* SimModules::GetProcAddress(Handle module, const char* name) {
  std::string library;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = loaded_.find(module);
    if (it == loaded_.end()) {
      SetLastError(kErrorInvalidHandle);
      return nullptr;
    }
    library = it->second;
  }
  const std::string entry = name != nullptr ? name : "";
  void* address = nullptr;
  if (library == "wnaspi32") {
    if (!Contains(machine_.config.aspi.missing, entry.c_str())) {
      if (entry == "GetASPI32SupportInfo") address = reinterpret_cast<void*>(&AspiSupportInfoEntry);
      if (entry == "SendASPI32Command") address = reinterpret_cast<void*>(&AspiSendCommandEntry);
    }
  } else if (library == "setupapi") {
    // The table can be static although machines differ, because the functions find their machine
    // at call time through gLibraryMachine.
    static const std::pair<const char*, void*> kEntries[] = {
        {"SetupDiGetClassDevsA", reinterpret_cast<void*>(&GetClassDevsEntry)},
        {"SetupDiEnumDeviceInfo", reinterpret_cast<void*>(&EnumDeviceInfoEntry)},
        {"SetupDiGetDeviceInstallParamsA", reinterpret_cast<void*>(&GetDeviceInstallParamsEntry)},
        {"SetupDiSetClassInstallParamsA", reinterpret_cast<void*>(&SetClassInstallParamsEntry)},
        {"SetupDiCallClassInstaller", reinterpret_cast<void*>(&CallClassInstallerEntry)},
    };
    if (!Contains(machine_.config.setupApi.missing, entry.c_str()))
      for (const auto& [known, function] : kEntries)
        if (entry == known) address = function;
  } else if (!Contains(machine_.config.os.missingEntryPoints, entry.c_str())) {
    // LoadLibrary admits only three names, so a library that is neither of the two above is
    // advapi32.
    if (entry == "AllocateAndInitializeSid")
      address = reinterpret_cast<void*>(&AllocateAndInitializeSidEntry);
    if (entry == "CheckTokenMembership")
      address = reinterpret_cast<void*>(&CheckTokenMembershipEntry);
    if (entry == "FreeSid") address = reinterpret_cast<void*>(&FreeSidEntry);
  }
  if (address == nullptr) SetLastError(kErrorProcNotFound);
  return address;
}

bool SimModules::FreeLibrary(Handle module) {
  // Drops the handle only. gLibraryMachine stays set, so entry points already fetched keep working
  // until the machine is destroyed.
  std::lock_guard<std::mutex> lock(mutex_);
  if (loaded_.erase(module) == 1) return true;
  SetLastError(kErrorInvalidHandle);
  return false;
}

// ---- Security ----

bool SimSecurity::GetVersionEx(OsVersionInfo* info) {
  // The caller must fill in the size field before the call; a smaller value is refused before
  // anything is written.
  if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OsVersionInfo)) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  const bool nt = machine_.config.os.family == ::sim::OsFamily::kNt;
  // NT answers as version 5.1 build 2600 (Windows XP) and 9x as 4.10 build 2222 with "A" in the
  // service pack text (Windows 98 Second Edition).
  info->dwMajorVersion = nt ? 5 : 4;
  info->dwMinorVersion = nt ? 1 : 10;
  info->dwBuildNumber = nt ? 2600 : 2222;
  info->dwPlatformId = nt ? kVerPlatformWin32Nt : kVerPlatformWin32Windows;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (!nt) info->szCSDVersion[0] = 'A';
  return true;
}

bool SimSecurity::AdjustTokenPrivileges(Handle, bool disableAll, TokenPrivileges* newState,
                                        std::uint32_t, TokenPrivileges*, std::uint32_t*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Disabling everything takes precedence over newState, which may then be null.
  if (disableAll) {
    shutdownEnabled_ = false;
    SetLastError(kErrorSuccess);
    return true;
  }
  if (newState == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  bool allAssigned = true;
  for (std::uint32_t i = 0; i < newState->PrivilegeCount && i < 1; ++i) {
    const LuidAndAttributes& p = newState->Privileges[i];
    // 19 is the number of the shutdown privilege, the only one this machine tracks. A request for
    // another changes nothing and is reported as not assigned.
    if (p.luid.LowPart != 19 || p.luid.HighPart != 0) {
      allAssigned = false;
      continue;
    }
    // Giving the privilege up works whether or not the user holds it; enabling it needs the
    // machine file to grant it.
    if ((p.Attributes & kSePrivilegeEnabled) == 0) {
      shutdownEnabled_ = false;
    } else if (machine_.config.os.shutdownPrivilege) {
      shutdownEnabled_ = true;
    } else {
      allAssigned = false;
    }
  }
  // As on Windows, the call returns true even when a privilege was not assigned. The caller has to
  // read the last error, which is why success must set it explicitly.
  SetLastError(allAssigned ? kErrorSuccess : kErrorNotAllAssigned);
  return true;
}

bool SimSecurity::ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool nt = machine_.config.os.family == ::sim::OsFamily::kNt;
  const bool accepted = !nt || shutdownEnabled_;
  // Refused requests are recorded too, with their verdict, so RestartRequests shows attempts as
  // well as successes. Nothing restarts here. On NT the privilege must have been enabled through
  // AdjustTokenPrivileges first; 9x needs none.
  requests_.push_back({flags, reason, accepted});
  if (!accepted) SetLastError(kErrorPrivilegeNotHeld);
  return accepted;
}

// ---- The machine ----

SimMachine::SimMachine(::sim::MachineConfig config)
    : services_(std::make_unique<Services>(std::move(config))) {
  // A replay's machine time passes only while the program waits, so that the program's own
  // work, however slow the computer, never uses up a bound the user's run kept within.
  for (const auto& drive : services_->config.drives) {
    // The drives share one clock, so a single replayed drive switches the whole machine to this
    // mode.
    if (drive.replayed) {
      services_->clock.clock.SetStillWhileWorking(true);
      break;
    }
  }
}

SimMachine::~SimMachine() {
  Services* self = services_.get();
  // Clears the pointer only if it still names this machine; another machine that loaded a library
  // later keeps its entry. A failed exchange overwrites `self`, so a local copy is passed. Without
  // this, entry points still held by the program would reach destroyed services.
  gLibraryMachine.compare_exchange_strong(self, nullptr);
}

std::unique_ptr<SimMachine> SimMachine::FromJson(const std::string& json, std::string* error) {
  ::sim::MachineConfig config;
  // A null result means the description was rejected, with the reason left to the parser through
  // `error`.
  if (!::sim::ParseMachine(json, &config, error)) return nullptr;
  return std::make_unique<SimMachine>(std::move(config));
}

std::unique_ptr<SimMachine> SimMachine::FromFile(const std::string& path, std::string* error) {
  ::sim::MachineConfig config;
  if (!::sim::LoadMachineFile(path, &config, error)) return nullptr;
  return std::make_unique<SimMachine>(std::move(config));
}

std::unique_ptr<SimMachine> SimMachine::Demo() {
  std::string error;
  auto machine = FromJson(::sim::DemoMachineJson(), &error);
  // Ending the process here means Demo never returns null, so callers need no error text for it.
  if (machine == nullptr) {  // the built-in description is checked by the tests
    std::fprintf(stderr, "zephyr: demo machine: %s\n", error.c_str());
    std::abort();
  }
  return machine;
}

Devices& SimMachine::devices() {
  // This and the following accessors return references into services_, valid only as long as the
  // SimMachine itself.
  return services_->devices;
}
LogicalDrives& SimMachine::logicalDrives() {
  return services_->logicalDrives;
}
Modules& SimMachine::modules() {
  return services_->modules;
}
platform::Clock& SimMachine::clock() {
  return services_->clock;
}
Security& SimMachine::security() {
  return services_->security;
}
Locale& SimMachine::locale() {
  return services_->locale;
}
Power& SimMachine::power() {
  return services_->power;
}
Registry& SimMachine::registry() {
  return services_->registry;
}
Files& SimMachine::files() {
  return services_->files;
}
DosDevices& SimMachine::dosDevices() {
  return services_->dosDevices;
}
ServiceManager& SimMachine::services() {
  return services_->serviceManager;
}
Random& SimMachine::random() {
  return services_->random;
}
Console& SimMachine::console() {
  return services_->console;
}

const ::sim::MachineConfig& SimMachine::config() const {
  return services_->config;
}

std::size_t SimMachine::DriveCount() const {
  return services_->drives.size();
}

::sim::Drive* SimMachine::DriveAt(std::size_t index) {
  // An index past the end gives null, so a caller can walk the drives without asking for the
  // count.
  return index < services_->drives.size() ? services_->drives[index].get() : nullptr;
}

::sim::Drive* SimMachine::DriveByLetter(char letter) {
  // Raised to upper case as in CreateFile, so 'e' and 'E' find the same drive.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (auto& drive : services_->drives)
    if (drive->config().letter == letter) return drive.get();
  return nullptr;
}

::sim::Drive* SimMachine::DriveByAddress(int hostAdapter, int target, int lun) {
  for (auto& drive : services_->drives) {
    if (drive->config().letter == '\0') continue;  // only at an IDE place: not on a SCSI bus
    // The path id is left out of the comparison; adapter, target and logical unit alone select the
    // drive, and the first match wins.
    const ::sim::Address& a = drive->config().address;
    if (a.hostAdapter == hostAdapter && a.target == target && a.lun == lun) return drive.get();
  }
  return nullptr;
}

::sim::Clock& SimMachine::machineClock() {
  return services_->clock.clock;
}

void SimMachine::SetSpeed(double speed) {
  services_->clock.clock.SetSpeed(speed);
}

::sim::AspiManager* SimMachine::aspiManager() {
  // The manager stays owned by the machine. The result is null when the machine has none, the case
  // in which the ASPI entry points answer kSsNoAspi.
  return services_->aspi.get();
}

std::vector<RestartRequest> SimMachine::RestartRequests() const {
  return services_->security.Requests();
}

std::map<std::string, std::map<std::string, std::string>> SimMachine::RegistryContents() const {
  return services_->registry.Contents();
}

std::string SimMachine::ConsoleOutput() const {
  return services_->console.Written();
}

std::size_t SimMachine::OpenDeviceHandles() const {
  return services_->devices.Open();
}

::sim::IdeDevice* SimMachine::IdeDeviceAt(int slot) {
  return services_->portDriver->DeviceAt(slot);
}

::sim::PciSpace& SimMachine::pciSpace() {
  return services_->portDriver->pci();
}

std::vector<CdromDevice> SimMachine::CdromDevices() const {
  return services_->cdroms.Devices();
}

std::vector<CdromChange> SimMachine::CdromChanges() const {
  return services_->cdroms.Changes();
}

std::vector<ServiceState> SimMachine::ServiceStates() const {
  return services_->serviceManager.States();
}

std::vector<ServiceEvent> SimMachine::ServiceLog() const {
  return services_->serviceManager.Log();
}

std::vector<FileEntry> SimMachine::FileEntries() const {
  return services_->files.Entries();
}

std::optional<FileEntry> SimMachine::FileAt(const std::string& path) const {
  return services_->files.Entry(path);
}

std::map<std::string, std::uint32_t> SimMachine::DriverCallCounts() const {
  return services_->portDriver->CallCounts();
}

void SimMachine::InjectPortFault(const ::sim::PortFault& fault) {
  services_->portDriver->InjectFault(fault);
}

// Install returns the machine that was current before, which is kept for the destructor. machine_
// has to be initialised before previous_, because the installed pointer is taken from it.
ScopedSimMachine::ScopedSimMachine(std::unique_ptr<SimMachine> machine)
    : machine_(std::move(machine)), previous_(Install(machine_.get())) {}

ScopedSimMachine::~ScopedSimMachine() {
  // The destructor body runs before the members are destroyed, so the previous machine is back in
  // place before this one goes. Nested scopes must end in reverse order, or a machine already
  // destroyed would be installed again.
  Install(previous_);
}

}  // namespace sim::os
