// The file system, DOS devices, service manager and CD-ROM devices of the simulated machine.
#include <algorithm>
#include <cstring>

#include "data/driver_images.h"
#include "sim/os/port_io.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

// Holds in memory the parts of a Windows machine that a program meets through system calls: files
// and links, DOS device names, services and CD-ROM devices. Names are keyed in lower case, so
// lookups ignore case, while the original spelling of files and services is kept for reporting.
// The classes meet in StartService, which reads the service's binary from the file store and
// checks that it is a whole driver image, so the file has to be written first. Files, services and
// CD-ROMs each have their own mutex; helpers ending in Locked expect the caller to hold it.
constexpr int kMaxLinkHops = 16;

// Follows the Windows convention: success returns the length without the terminator, while a
// buffer that is too small stays untouched and the size needed, terminator included, is returned.
// A text of 10 characters returns 10 with length 11, but 11 with length 10. Callers tell the cases
// apart by comparing the result with their length.
std::uint32_t CopyText(const std::string& text, char* buffer, std::uint32_t length) {
  if (buffer == nullptr || length < text.size() + 1)
    return static_cast<std::uint32_t>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<std::uint32_t>(text.size());
}

// The false converts to 0 in callers that return a count, an int or a handle, so one helper serves
// them too.
bool Refuse(std::uint32_t error) {
  SetLastError(error);
  return false;
}

// Constructing a std::string from a null pointer is undefined, so null is looked up as an empty
// name.
std::string Text(const char* text) {
  return text != nullptr ? text : "";
}

// The device setup class of CD-ROM drives, as the enumeration reports each device's class.
constexpr Guid kGuidDevclassCdrom = {
    0x4D36E965, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Comparing bytes works because a GUID has no padding: 4 + 2 + 2 + 8 = 16 bytes.
bool SameGuid(const Guid& a, const Guid& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// ---- Files ----

SimFiles::SimFiles(const ::sim::MachineConfig& config)
    : nt_(config.os.family == ::sim::OsFamily::kNt),
      failing_(config.failingFileCalls.begin(), config.failingFileCalls.end()) {
  // Paths that differ only in case share one key, so the later of them replaces the earlier.
  for (const auto& [path, file] : config.files)
    files_[Lower(path)] = {path, file.content, file.linkTo,
                           file.readOnly ? kFileAttributeReadOnly : 0};
}

// The name must match the literal in each method exactly. FileExists and GetFileAttributes do not
// ask, so they cannot be made to fail this way.
bool SimFiles::Failing(const char* call) const {
  return failing_.count(call) != 0;
}

std::string SimFiles::SystemDirectory() const {
  return nt_ ? "C:\\WINDOWS\\system32" : "C:\\WINDOWS\\SYSTEM";
}

// The length comes before the buffer here, as in Windows; the two calls below take them the other
// way round.
std::uint32_t SimFiles::GetTempPath(std::uint32_t length, char* buffer) {
  if (Failing("GetTempPath")) return Refuse(kErrorPathNotFound);
  return CopyText(kTempDirectory, buffer, length);
}

std::uint32_t SimFiles::GetWindowsDirectory(char* buffer, std::uint32_t length) {
  if (Failing("GetWindowsDirectory")) return Refuse(kErrorPathNotFound);
  return CopyText(kWindowsDirectory, buffer, length);
}

std::uint32_t SimFiles::GetSystemDirectory(char* buffer, std::uint32_t length) {
  if (Failing("GetSystemDirectory")) return Refuse(kErrorPathNotFound);
  return CopyText(SystemDirectory(), buffer, length);
}

// Follows links and returns the key of the final target, which need not exist: a write through a
// dangling link can then create it. spelling receives the stored path, or for a missing target the
// path as last written. The result is empty only when the chain is too long.
std::optional<std::string> SimFiles::ResolveLocked(const std::string& path,
                                                   std::string* spelling) const {
  std::string current = path;
  // The limit ends cycles such as a link to b and b back to a. A chain of 15 links still resolves,
  // because the sixteenth lookup finds the file; 16 links fail.
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    auto it = files_.find(Lower(current));
    if (it == files_.end() || it->second.linkTo.empty()) {
      if (spelling != nullptr) *spelling = it == files_.end() ? current : it->second.path;
      return Lower(current);
    }
    current = it->second.linkTo;
  }
  SetLastError(kErrorCantResolveFilename);
  return std::nullopt;
}

// Writes to the target of a link and leaves the link entry as it is.
bool SimFiles::WriteLocked(const std::string& path, std::string content) {
  std::string spelling;
  const std::optional<std::string> key = ResolveLocked(path, &spelling);
  if (!key) return false;
  auto it = files_.find(*key);
  // This is the attribute of the target; one set on the link itself does not block the write.
  if (it != files_.end() && (it->second.attributes & kFileAttributeReadOnly) != 0)
    return Refuse(kErrorAccessDenied);
  // The whole entry is replaced, with its attributes cleared. Using spelling keeps the existing
  // name when the caller's path differs in case.
  files_[*key] = {spelling, std::move(content), "", 0};
  return true;
}

bool SimFiles::WriteFile(const char* path, const void* data, std::uint32_t size) {
  if (Failing("WriteFile")) return Refuse(kErrorAccessDenied);
  // Null data is accepted only with size 0, which makes an empty file.
  if (path == nullptr || (data == nullptr && size > 0)) return Refuse(kErrorInvalidParameter);
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(path, std::string(static_cast<const char*>(data), size));
}

// Unlike WriteFile, this does not resolve the path, so even a dangling link counts as existing and
// the data cannot land on its target. Check and insert share one lock, so of two callers racing
// for a name just one succeeds.
bool SimFiles::WriteNewFile(const char* path, const void* data, std::uint32_t size) {
  if (Failing("WriteNewFile")) return Refuse(kErrorAccessDenied);
  if (path == nullptr || (data == nullptr && size > 0)) return Refuse(kErrorInvalidParameter);
  std::lock_guard<std::mutex> lock(mutex_);
  if (files_.count(Lower(path)) != 0) return Refuse(kErrorFileExists);  // links included
  files_[Lower(path)] = {path, std::string(static_cast<const char*>(data), size), "", 0};
  return true;
}

bool SimFiles::CopyFile(const char* from, const char* to, bool failIfExists) {
  if (Failing("CopyFile")) return Refuse(kErrorAccessDenied);
  if (from == nullptr || to == nullptr) return Refuse(kErrorInvalidParameter);
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<std::string> source = ResolveLocked(from, nullptr);
  if (!source) return false;
  auto it = files_.find(*source);
  if (it == files_.end()) return Refuse(kErrorFileNotFound);
  // Looks at the destination name itself, so a link there blocks the copy even if its target is
  // missing. Without failIfExists, WriteLocked follows that link.
  if (failIfExists && files_.count(Lower(to)) != 0) return Refuse(kErrorFileExists);
  // The content is passed by value, so copying a file onto itself works: the string is duplicated
  // before the entry is replaced.
  return WriteLocked(to, it->second.content);
}

// A link is not followed, so a dangling one still exists. No last error is set.
bool SimFiles::FileExists(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.count(Lower(Text(path))) != 0;
}

std::uint32_t SimFiles::GetFileAttributes(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(Lower(Text(path)));
  if (it == files_.end()) {
    SetLastError(kErrorFileNotFound);
    return kInvalidFileAttributes;
  }
  std::uint32_t attributes = it->second.attributes;
  // The result describes the link itself and not its target.
  if (!it->second.linkTo.empty()) attributes |= kFileAttributeReparsePoint;
  // On Windows the normal attribute is valid only alone, so it stands in for an empty set of bits
  // and is not combined with others.
  return attributes == 0 ? kFileAttributeNormal : attributes;
}

bool SimFiles::SetFileAttributes(const char* path, std::uint32_t attributes) {
  if (Failing("SetFileAttributes")) return Refuse(kErrorAccessDenied);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(Lower(Text(path)));
  if (it == files_.end()) return Refuse(kErrorFileNotFound);
  // Normal is stored as 0 so that GetFileAttributes can add the reparse bit without mixing the
  // two.
  it->second.attributes = attributes == kFileAttributeNormal ? 0 : attributes;
  return true;
}

bool SimFiles::DeleteFile(const char* path) {
  if (Failing("DeleteFile")) return Refuse(kErrorAccessDenied);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(Lower(Text(path)));
  if (it == files_.end()) return Refuse(kErrorFileNotFound);
  // A read-only file has to be changed through SetFileAttributes first. Deleting a link tests and
  // removes the link alone.
  if ((it->second.attributes & kFileAttributeReadOnly) != 0) return Refuse(kErrorAccessDenied);
  files_.erase(it);
  return true;
}

// Follows links, unlike Entry. On failure content is untouched, and a last error is set for a
// chain that is too long but not for a missing file, so callers set their own.
bool SimFiles::Read(const std::string& path, std::string* content) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<std::string> key = ResolveLocked(path, nullptr);
  if (!key) return false;
  auto it = files_.find(*key);
  if (it == files_.end()) return false;
  *content = it->second.content;
  return true;
}

std::vector<FileEntry> SimFiles::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FileEntry> out;
  for (const auto& [key, entry] : files_) out.push_back(entry);
  return out;
}

// The name is not resolved: for a link this returns the link's entry, with linkTo filled.
std::optional<FileEntry> SimFiles::Entry(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(Lower(path));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// ---- DOS devices ----

SimDosDevices::SimDosDevices(const ::sim::MachineConfig& config) {
  for (const auto& [name, target] : config.dosDevices) targets_[Lower(name)] = target;
}

std::uint32_t SimDosDevices::QueryDosDevice(const char* name, char* buffer, std::uint32_t length) {
  if (name == nullptr || buffer == nullptr) return Refuse(kErrorInvalidParameter);
  auto it = targets_.find(Lower(name));
  if (it == targets_.end()) return Refuse(kErrorFileNotFound);
  // One target, then the empty string that ends the list.
  const std::string& target = it->second;
  // The two terminators count both in the space needed and in the result: a target of 23
  // characters needs 25 and returns 25.
  if (length < target.size() + 2) return Refuse(kErrorInsufficientBuffer);
  std::memcpy(buffer, target.data(), target.size());
  buffer[target.size()] = '\0';
  buffer[target.size() + 1] = '\0';
  return static_cast<std::uint32_t>(target.size() + 2);
}

// ---- Service manager ----

SimServiceManager::SimServiceManager(const ::sim::MachineConfig& config, SimFiles& files)
    : nt_(config.os.family == ::sim::OsFamily::kNt),
      administrator_(config.os.administrator),
      files_(files) {
  // The final false is the delete mark; configured services start with no open handles counted by
  // this code.
  for (const ::sim::ServiceConfig& s : config.services)
    services_[Lower(s.name)].state = {s.name, s.displayName, s.binaryPath, s.running, false};
}

// Turns a stored binary path into a full path for the file store. Both
// "\SystemRoot\system32\x.sys" and the relative "system32\x.sys" land under the Windows directory,
// while "C:\x.sys" is returned unchanged.
std::string SimServiceManager::FilePath(const std::string& binaryPath) const {
  const std::string windows = SimFiles::kWindowsDirectory;
  const std::string lower = Lower(binaryPath);
  for (const char* prefix : {"\\systemroot\\", "%systemroot%\\"}) {
    const std::string p = prefix;
    // The prefix is matched on the lower-case copy but cut from the original, so the rest keeps
    // its spelling. Both strings have the same length.
    if (lower.compare(0, p.size(), p) == 0) return windows + "\\" + binaryPath.substr(p.size());
  }
  if (binaryPath.size() >= 2 && binaryPath[1] == ':') return binaryPath;
  return windows + "\\" + binaryPath;
}

// Reads the last error, so a failing branch must set it first and nothing may change it in
// between. Start, stop and delete calls with a bad service handle return before this and are not
// logged, whereas create and open calls with a bad manager handle are.
void SimServiceManager::Record(const char* call, const std::string& name, bool ok) {
  log_.push_back({call, name, ok, ok ? 0 : LastError()});
}

SimServiceManager::Service* SimServiceManager::FindLocked(Handle service) {
  auto it = serviceHandles_.find(service);
  if (it == serviceHandles_.end()) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  // at() relies on a service staying in the map while a handle refers to it, which
  // ForgetIfGoneLocked ensures. The pointer is for use under the lock.
  return &services_.at(it->second);
}

// A service disappears when it is marked, stopped and without handles. Stopping needs an open
// handle, so the check on closing that handle is enough to catch a service stopped late.
void SimServiceManager::ForgetIfGoneLocked(const std::string& key) {
  auto it = services_.find(key);
  if (it != services_.end() && it->second.state.markedForDelete && it->second.handles == 0 &&
      !it->second.state.running)
    services_.erase(it);
}

Handle SimServiceManager::OpenSCManager(const char*, const char*, std::uint32_t) {
  // The other service calls need a handle from here or from a manager opened here, so this test
  // shuts off the whole service manager outside the NT family.
  if (!nt_) return Refuse(kErrorCallNotImplemented);
  if (!administrator_) return Refuse(kErrorAccessDenied);
  std::lock_guard<std::mutex> lock(mutex_);
  // Manager and service handles are drawn from one counter, so no value belongs to both and
  // CloseServiceHandle can tell them apart by lookup.
  const Handle handle = next_++;
  managers_.insert(handle);
  return handle;
}

Handle SimServiceManager::CreateService(Handle manager, const char* name, const char* displayName,
                                        std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                        const char* binaryPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string text = Text(name);
  Handle handle = kNullHandle;
  auto it = services_.find(Lower(text));
  // The first failing check decides the error: manager handle, then arguments, then name. There is
  // a single exit, so success and failure are both logged.
  if (managers_.count(manager) == 0) {
    SetLastError(kErrorInvalidHandle);
  } else if (text.empty() || binaryPath == nullptr) {
    SetLastError(kErrorInvalidParameter);
  } else if (it != services_.end()) {
    // A deleted service keeps its name taken until its last handle is closed, and the error tells
    // the two cases apart.
    SetLastError(it->second.state.markedForDelete ? kErrorServiceMarkedForDelete
                                                  : kErrorServiceExists);
  } else {
    Service& s = services_[Lower(text)];
    // The binary path is stored without looking for the file; StartService does that. The new
    // service is stopped and counts the returned handle as its first.
    s.state = {text, displayName != nullptr ? displayName : text, binaryPath, false, false};
    s.handles = 1;
    handle = next_++;
    serviceHandles_[handle] = Lower(text);
  }
  Record("CreateService", text, handle != kNullHandle);
  return handle;
}

Handle SimServiceManager::OpenService(Handle manager, const char* name, std::uint32_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string text = Text(name);
  Handle handle = kNullHandle;
  auto it = services_.find(Lower(text));
  if (managers_.count(manager) == 0) {
    SetLastError(kErrorInvalidHandle);
  } else if (it == services_.end()) {
    SetLastError(kErrorServiceDoesNotExist);
  } else {
    // A service marked for delete can still be opened, which allows it to be stopped and then
    // removed by the close.
    ++it->second.handles;
    handle = next_++;
    serviceHandles_[handle] = it->first;
  }
  Record("OpenService", text, handle != kNullHandle);
  return handle;
}

bool SimServiceManager::StartService(Handle service) {
  std::lock_guard<std::mutex> lock(mutex_);
  Service* s = FindLocked(service);
  if (s == nullptr) return false;
  std::string image;
  bool ok = false;
  if (s->state.markedForDelete) {
    SetLastError(kErrorServiceMarkedForDelete);
  } else if (s->state.running) {
    SetLastError(kErrorServiceAlreadyRunning);
  } else if (!files_.Read(FilePath(s->state.binaryPath), &image)) {
    // Replaces whatever Read left, including the error for a link chain that is too long.
    SetLastError(kErrorFileNotFound);
  } else if (!data::IsWholeDriverImage(
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(image.data()),
                                               image.size()),
                 data::DriverFamily::kNt)) {
    SetLastError(kErrorBadExeFormat);
  } else {
    // Reached only after the image passed the NT driver check, so a truncated file leaves the
    // service stopped.
    s->state.running = true;
    ok = true;
  }
  Record("StartService", s->state.name, ok);
  return ok;
}

bool SimServiceManager::ControlService(Handle service, std::uint32_t control) {
  std::lock_guard<std::mutex> lock(mutex_);
  Service* s = FindLocked(service);
  if (s == nullptr) return false;
  bool ok = false;
  if (control != kServiceControlStop) {
    SetLastError(kErrorInvalidParameter);
  } else if (!s->state.running) {
    SetLastError(kErrorServiceNotActive);
  } else {
    // A service marked for delete stays in the map here, because the caller's handle is still
    // open.
    s->state.running = false;
    ok = true;
  }
  Record("Stop", s->state.name, ok);
  return ok;
}

bool SimServiceManager::DeleteService(Handle service) {
  std::lock_guard<std::mutex> lock(mutex_);
  Service* s = FindLocked(service);
  if (s == nullptr) return false;
  const bool ok = !s->state.markedForDelete;
  if (ok) {
    // Marking is all that happens now. From here on starting is refused, and the entry goes when
    // the service is stopped and the last handle is closed.
    s->state.markedForDelete = true;
  } else {
    SetLastError(kErrorServiceMarkedForDelete);
  }
  Record("DeleteService", s->state.name, ok);
  return ok;
}

bool SimServiceManager::CloseServiceHandle(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closing a manager leaves the service handles opened through it valid.
  if (managers_.erase(handle) == 1) return true;
  auto it = serviceHandles_.find(handle);
  if (it == serviceHandles_.end()) return Refuse(kErrorInvalidHandle);
  // Copied because the erase on the next line destroys the string, and the key is needed twice
  // afterwards.
  const std::string key = it->second;
  serviceHandles_.erase(it);
  --services_.at(key).handles;
  ForgetIfGoneLocked(key);
  return true;
}

// Gives the full path from FilePath, so it can be looked up in the file store. A service marked
// for delete still counts while it runs.
std::optional<std::string> SimServiceManager::RunningBinary(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(Lower(name));
  if (it == services_.end() || !it->second.state.running) return std::nullopt;
  return FilePath(it->second.state.binaryPath);
}

// Returns copies, so the caller can keep them after the lock is released; services marked for
// delete are included.
std::vector<ServiceState> SimServiceManager::States() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ServiceState> out;
  for (const auto& [key, service] : services_) out.push_back(service.state);
  return out;
}

std::vector<ServiceEvent> SimServiceManager::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// ---- CD-ROM devices ----

SimCdroms::SimCdroms(const ::sim::MachineConfig& config) {
  // A configured list replaces the drives even when it is empty, which describes a machine that
  // reports no CD-ROM devices.
  if (config.setupApi.cdromDevices) {
    for (const ::sim::CdromDeviceConfig& d : *config.setupApi.cdromDevices) {
      devices_.push_back({d.name, false, false});
      // Both vectors are indexed by the same device number, so each push to one needs a push to
      // the other.
      needRebootOnChange_.push_back(d.needReboot);
    }
  } else {
    for (const ::sim::DriveConfig& d : config.drives) {
      std::string name = d.vendor + " " + d.product;
      // Removes trailing blanks: "ABC" and "CD-ROM  " give "ABC CD-ROM". If the name is all
      // blanks, npos + 1 wraps to 0 and the whole string is erased.
      name.erase(name.find_last_not_of(' ') + 1);
      devices_.push_back({name, false, false});
      needRebootOnChange_.push_back(false);
    }
  }
}

Handle SimCdroms::GetClassDevs(const Guid* classGuid, std::uint32_t flags) {
  if (classGuid == nullptr) {
    SetLastError(kErrorInvalidParameter);
    // This call reports failure with the invalid handle and not with 0, so Refuse cannot be used.
    return kInvalidHandle;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const bool cdroms =
      SameGuid(*classGuid, kGuidDevinterfaceCdrom) && (flags & kDigcfDeviceInterface) != 0;
  const Handle set = next_++;
  // Another class or a missing interface flag gives a valid but empty set, not an error. A set is
  // stored just as its number of devices, since DevInst selects them by position.
  sets_[set] = cdroms ? devices_.size() : 0;
  return set;
}

// Turns DevInst, which counts from 1, into an index: in a set of 3, values 1 to 3 give 0 to 2. A
// DevInst of 0 is refused, and an empty set refuses every value. The result -1 means the last
// error is already set.
int SimCdroms::DeviceLocked(Handle set, const SpDevinfoData* data) const {
  auto it = sets_.find(set);
  if (it == sets_.end()) {
    SetLastError(kErrorInvalidHandle);
    return -1;
  }
  if (data == nullptr || data->cbSize != sizeof(SpDevinfoData) || data->DevInst == 0 ||
      data->DevInst > it->second) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  return static_cast<int>(data->DevInst - 1);
}

int SimCdroms::EnumDeviceInfo(Handle set, std::uint32_t index, SpDevinfoData* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end()) return Refuse(kErrorInvalidHandle);
  if (data == nullptr || data->cbSize != sizeof(SpDevinfoData))
    return Refuse(kErrorInvalidUserBuffer);
  // Callers count index up from 0 and take this error as the normal end of the list.
  if (index >= it->second) return Refuse(kErrorNoMoreItems);
  data->ClassGuid = kGuidDevclassCdrom;
  data->DevInst = index + 1;
  data->Reserved = static_cast<std::uintptr_t>(set);
  return 1;
}

int SimCdroms::GetDeviceInstallParams(Handle set, SpDevinfoData* data, SpDevinstallParams* params) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int device = DeviceLocked(set, data);
  if (device < 0) return 0;
  if (params == nullptr || params->cbSize != sizeof(SpDevinstallParams))
    return Refuse(kErrorInvalidUserBuffer);
  // Saved because the memset clears cbSize along with the other fields.
  const std::uint32_t size = params->cbSize;
  std::memset(static_cast<void*>(params), 0, sizeof *params);
  params->cbSize = size;
  // CallClassInstaller may set this flag, so it is meant to be read after a change has been made.
  params->Flags = devices_[device].needReboot ? kDiNeedReboot : 0;
  return 1;
}

int SimCdroms::SetClassInstallParams(Handle set, SpDevinfoData* data, SpClassInstallHeader* params,
                                     std::uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int device = DeviceLocked(set, data);
  if (device < 0) return 0;
  if (params == nullptr) {
    // Null parameters withdraw a pending change; withdrawing when there is none also succeeds.
    params_.erase({set, device});
    return 1;
  }
  // params points to just a header, so these checks, size above all, must pass before memcpy reads
  // the larger SpPropChangeParams from it.
  if (params->cbSize != sizeof(SpClassInstallHeader) ||
      params->InstallFunction != kDifPropertyChange || size != sizeof(SpPropChangeParams))
    return Refuse(kErrorInvalidParameter);
  SpPropChangeParams change;
  std::memcpy(&change, params, sizeof change);
  // Nothing happens to the device until CallClassInstaller. The key includes the set, so a change
  // prepared through one set is not visible through another.
  params_[{set, device}] = change;
  return 1;
}

int SimCdroms::CallClassInstaller(std::uint32_t installFunction, Handle set, SpDevinfoData* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int device = DeviceLocked(set, data);
  if (device < 0) return 0;
  // The parameters stay stored after use, so calling again repeats the change.
  auto it = params_.find({set, device});
  if (installFunction != kDifPropertyChange || it == params_.end())
    return Refuse(kErrorInvalidParameter);
  const SpPropChangeParams& p = it->second;
  // Starts as failed and is logged either way. Calls refused above, for a bad set, device or
  // missing parameters, leave no entry.
  CdromChange change{device, p.StateChange, p.Scope, false};
  const bool stopStart = p.StateChange == kDicsStop || p.StateChange == kDicsStart;
  if (!stopStart) {
    SetLastError(kErrorInvalidParameter);
  } else if (p.Scope != kDicsFlagConfigSpecific) {
    SetLastError(kErrorInvalidFlags);  // a device is stopped and started in a hardware profile
  } else {
    devices_[device].stopped = p.StateChange == kDicsStop;
    // Applies to stopping and starting alike, and a later change does not clear it.
    if (needRebootOnChange_[device]) devices_[device].needReboot = true;
    change.ok = true;
  }
  changes_.push_back(change);
  return change.ok ? 1 : 0;
}

// The route taken by the port driver, which needs no device set or stored parameters. The single
// log entry has device -1 for all of them, and the needReboot flags are left alone.
void SimCdroms::ChangeAll(bool stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (CdromDevice& d : devices_) d.stopped = stop;
  changes_.push_back({-1, stop ? kDicsStop : kDicsStart, 0, true});
}

std::vector<CdromDevice> SimCdroms::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

// A copy in the order the changes were made, with refused stop and start attempts marked as not
// ok.
std::vector<CdromChange> SimCdroms::Changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

}  // namespace sim::os
