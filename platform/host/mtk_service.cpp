// The service manager on Linux: service records in the state directory, and the start and stop
// of the port-I/O driver.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/host/errors.h"
#include "platform/host/host_services.h"
#include "platform/trace.h"

namespace platform::host {
namespace {

// Service names become file names: letters, digits and underscores only, as driver services
// are named.
bool ValidName(const char* name) {
  // Refusing '/' and '.' keeps the record path inside the services directory. The cast is needed
  // because isalnum is undefined for negative char values.
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  }
  // A name of 64 characters passes, one of 65 does not.
  return std::char_traits<char>::length(name) <= 64;
}

// One line per value: no line breaks or other control characters inside.
bool ValidText(const char* text) {
  // Null is refused, but empty text passes. A line break in the display name could otherwise add
  // its own "binary=" line, which RecordedBinary would find before the real one.
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20) return false;
  }
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The binary path recorded for a service; empty when it has no readable record.
std::string RecordedBinary(const std::string& file) {
  // If the file cannot be opened, the first getline fails and the result is empty.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests only the start of the line. "binary=" is 7 characters, so
    // "binary=a.sys" gives "a.sys". The first such line wins.
    if (line.rfind("binary=", 0) == 0) return line.substr(7);
  }
  return "";
}

}  // namespace

// The driver is not owned and may be null; StartService and ControlService then refuse.
HostServiceManager::HostServiceManager(std::string stateDir, MtkHostDriver* driver)
    : stateDir_(std::move(stateDir)), driver_(driver) {}

// "mtk" and "Mtk" both lead to services/MTK. The name must have passed ValidName, since it is put
// into the path unchecked.
std::string HostServiceManager::RecordFile(const std::string& name) const {
  // Names match without regard to case, as the system's service names do.
  return stateDir_ + "/services/" + Upper(name);
}

Handle HostServiceManager::OpenSCManager(const char* machine, const char*, std::uint32_t) {
  if (machine != nullptr && machine[0] != '\0') {
    Fail(kErrorAccessDenied);  // only this computer's manager
    return kNullHandle;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Manager and service handles come from the same counter and share one map; the manager flag
  // tells them apart.
  const Handle handle = next_++;
  handles_[handle] = OpenHandle{true, ""};
  SetLastError(kErrorSuccess);
  return handle;
}

// Copies the name out under the lock, so the caller can go on without it even if another thread
// closes the handle meanwhile. Manager handles are refused.
bool HostServiceManager::FindService(Handle service, std::string* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(service);
  if (it == handles_.end() || it->second.manager) return Fail(kErrorInvalidHandle);
  *name = it->second.name;
  return true;
}

Handle HostServiceManager::CreateService(Handle manager, const char* name, const char* displayName,
                                         std::uint32_t, std::uint32_t type, std::uint32_t start,
                                         std::uint32_t errorControl, const char* binaryPath) {
  {
    // The lock covers only the handle check and is released before the file work; it is taken
    // again to add the new handle.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(manager);
    if (it == handles_.end() || !it->second.manager) {
      Fail(kErrorInvalidHandle);
      return kNullHandle;
    }
  }
  if (!ValidName(name)) {
    Fail(kErrorInvalidName);
    return kNullHandle;
  }
  if (!ValidText(displayName) || !ValidText(binaryPath)) {
    Fail(kErrorInvalidParameter);
    return kNullHandle;
  }
  const std::string file = RecordFile(name);
  struct stat info;
  // lstat does not follow links, so even a dangling link under this name counts as an existing
  // service.
  if (::lstat(file.c_str(), &info) == 0) {
    Fail(kErrorServiceExists);
    return kNullHandle;
  }
  if (!MakeDirectories(stateDir_ + "/services")) {
    FailWithErrno(errno);
    return kNullHandle;
  }
  std::ostringstream record;
  record << "name=" << name << "\ndisplay=" << displayName << "\ntype=" << type
         << "\nstart=" << start << "\nerror=" << errorControl << "\nbinary=" << binaryPath << "\n";
  const std::string text = record.str();
  HostFiles files(stateDir_);
  if (!files.WriteNewFile(file.c_str(), text.data(), static_cast<std::uint32_t>(text.size()))) {
    // Another process may create the record after the lstat above. That late collision gets the
    // same error as the early one; other write errors stay as they were set.
    if (LastError() == kErrorFileExists) SetLastError(kErrorServiceExists);
    return kNullHandle;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const Handle handle = next_++;
  handles_[handle] = OpenHandle{false, name};
  SetLastError(kErrorSuccess);
  return handle;
}

Handle HostServiceManager::OpenService(Handle manager, const char* name, std::uint32_t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(manager);
    if (it == handles_.end() || !it->second.manager) {
      Fail(kErrorInvalidHandle);
      return kNullHandle;
    }
  }
  if (!ValidName(name)) {
    Fail(kErrorInvalidName);
    return kNullHandle;
  }
  struct stat info;
  // Only the presence of a regular file is checked. A record without a usable binary path is
  // noticed in StartService.
  if (::lstat(RecordFile(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    Fail(kErrorServiceDoesNotExist);
    return kNullHandle;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const Handle handle = next_++;
  handles_[handle] = OpenHandle{false, name};
  SetLastError(kErrorSuccess);
  return handle;
}

bool HostServiceManager::StartService(Handle service) {
  std::string name;
  if (!FindService(service, &name)) return false;
  // The record is read again at each start, so a service deleted after its handle was opened fails
  // here.
  const std::string binary = RecordedBinary(RecordFile(name));
  if (binary.empty()) {
    AddTraceNote("service " + name + " has no record");
    return Fail(kErrorServiceDoesNotExist);
  }
  // Other services can be created, opened and deleted, but only MTK, in any case, has something to
  // start.
  if (driver_ == nullptr || Upper(name) != "MTK") {
    AddTraceNote("service " + name + " is no driver of this machine");
    return Fail(kErrorNotSupported);
  }
  return driver_->Start(binary);
}

bool HostServiceManager::ControlService(Handle service, std::uint32_t control) {
  std::string name;
  if (!FindService(service, &name)) return false;
  if (control != kServiceControlStop) return Fail(kErrorInvalidParameter);
  // No other service can be started here, so a stop request for one finds it not active.
  if (driver_ == nullptr || Upper(name) != "MTK") return Fail(kErrorServiceNotActive);
  return driver_->Stop();
}

// Removes the record at once. A running driver keeps running, and open handles stay in the map
// until they are closed.
bool HostServiceManager::DeleteService(Handle service) {
  std::string name;
  if (!FindService(service, &name)) return false;
  if (::unlink(RecordFile(name).c_str()) != 0) {
    return errno == ENOENT ? Fail(kErrorServiceDoesNotExist) : FailWithErrno(errno);
  }
  SetLastError(kErrorSuccess);
  return true;
}

bool HostServiceManager::CloseServiceHandle(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes both kinds of handle. Closing the same handle twice fails the second time, and closing a
  // service handle does not stop the driver.
  if (handles_.erase(handle) == 0) return Fail(kErrorInvalidHandle);
  SetLastError(kErrorSuccess);
  return true;
}

}  // namespace platform::host
