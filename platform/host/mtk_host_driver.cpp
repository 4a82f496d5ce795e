// The port-I/O driver's start, stop and opening on Linux.
#include "platform/host/mtk_host_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "data/driver_images.h"
#include "platform/host/errors.h"
#include "platform/host/host_services.h"
#include "platform/trace.h"

namespace platform::host {
namespace {

// Reads a file of at most `limit` bytes; false (errno set) when it cannot be read or is larger.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::vector<std::uint8_t>* bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in the
  // directories before it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat info;
  // A directory, device or other special file is refused here. EACCES is set after the close,
  // because close may itself change errno.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return false;
  }
  bytes->clear();
  std::uint8_t buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    bytes->insert(bytes->end(), buffer, buffer + n);
    if (bytes->size() > limit) break;
  }
  // The read error is saved before the descriptor is closed and put back afterwards, so the caller
  // sees why the read failed.
  int error = n < 0 ? errno : 0;
  ::close(fd);
  errno = error;
  return error == 0;
}

}  // namespace

// ports_ is a reference, so a PortIo given in the options must outlive this object.
MtkHostDriver::MtkHostDriver(const HostOptions& options, std::string stateDir)
    : ports_(options.ports != nullptr ? *options.ports : SystemPorts()),
      sysRoot_(options.sysRoot),
      procRoot_(options.procRoot),
      stateDir_(std::move(stateDir)) {}

// Closing the descriptor also gives up the lock on the file. A session refers to this object and
// calls Closed from its own destructor, so sessions must be gone before the driver is destroyed.
MtkHostDriver::~MtkHostDriver() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Checks run in order: file, image, port rights. Each of these refusals is kept in startRefusal_,
// which Open reads later; a start while already running leaves it as it was.
bool MtkHostDriver::Start(const std::string& binaryPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return Fail(kErrorServiceAlreadyRunning);
  // The file the service names, as the system would load it: relative paths are under the
  // Windows directory.
  const bool programPath = binaryPath.size() >= 2 && binaryPath[1] == ':';
  // "C:\a.sys" has a colon at index 1 and is passed as it is, while "a.sys" becomes stateDir_ +
  // "/windows/a.sys". The temporary string lives until the call returns, so its c_str() stays
  // valid.
  const std::string native = HostFiles::NativePath(
      programPath ? binaryPath.c_str() : (stateDir_ + "/windows/" + binaryPath).c_str());
  std::vector<std::uint8_t> bytes;
  if (native.empty() || !ReadSmallFile(native, 1 << 20, &bytes)) {
    startRefusal_ = kErrorFileNotFound;
    AddTraceNote("driver file " + binaryPath + " missing");
    return Fail(kErrorFileNotFound);
  }
  if (!data::IsWholeDriverImage(bytes, data::DriverFamily::kNt)) {
    startRefusal_ = kErrorInvalidImageHash;
    AddTraceNote("driver file " + native + " is not the whole, unchanged driver image");
    return Fail(kErrorInvalidImageHash);
  }
  if (!MayUsePorts(ports_)) {
    // errno is copied first, since building the note may overwrite it.
    const int error = errno;
    startRefusal_ = kErrorAccessDenied;
    AddTraceNote(std::string("no right to the ports: ioperm: ") + std::strerror(error));
    return Fail(kErrorAccessDenied);
  }
  running_ = true;
  // Forgets an earlier refusal: after a refused start, a good start and a stop, Open reports the
  // file as not found, not access as denied.
  startRefusal_ = 0;
  AddTraceNote("driver started: " + native);
  SetLastError(kErrorSuccess);
  return true;
}

bool MtkHostDriver::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return Fail(kErrorServiceNotActive);
  // An open session blocks the stop, so a session can count on a running driver for its whole
  // life.
  if (open_) return Fail(kErrorServiceCannotAcceptControl);
  running_ = false;
  SetLastError(kErrorSuccess);
  return true;
}

bool MtkHostDriver::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::shared_ptr<MtkSession> MtkHostDriver::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      // No device without its driver; a start refused for the ports reads as access denied,
      // which the program reports as missing rights.
      const std::uint32_t error =
          startRefusal_ == kErrorAccessDenied ? kErrorAccessDenied : kErrorFileNotFound;
      AddTraceNote(error == kErrorAccessDenied ? "driver not running: its start was refused"
                                               : "driver not running");
      Fail(error);
      return nullptr;
    }
    if (open_) {
      AddTraceNote("already open in this process");
      Fail(kErrorSharingViolation);
      return nullptr;
    }
    // Opened without sharing: one process at a time drives the channels.
    const std::string lockPath = stateDir_ + "/MtkSys.lock";
    if (!MakeDirectories(stateDir_)) {
      FailWithErrno(errno);
      return nullptr;
    }
    // The file is created once and left in place. Its existence means nothing; only the lock held
    // on it does.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      FailWithErrno(errno);
      return nullptr;
    }
    // LOCK_NB fails at once instead of waiting. The kernel drops the lock when its holder exits,
    // so a crashed process leaves nothing to clean up.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        AddTraceNote("open in another process");
        Fail(kErrorSharingViolation);
      } else {
        FailWithErrno(error);
      }
      return nullptr;
    }
    lockFd_ = fd;
    open_ = true;
  }
  SetLastError(kErrorSuccess);
  return std::make_shared<MtkSession>(*this);
}

// Called by the session's destructor. Setting lockFd_ to -1 keeps the driver's destructor from
// closing the same number again.
void MtkHostDriver::Closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

}  // namespace platform::host
