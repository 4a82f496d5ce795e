// The drive kept to a flash alone on Linux: a disc whose file system is mounted stops the run
// before the drive is touched (/proc/self/mountinfo, by the block device's major:minor); the
// block device is held open with O_EXCL for the flash, so nothing can mount or claim it
// meanwhile; and the kernel's media polling of it (/sys/block/srN/events_poll_msecs) is paused
// and put back. The old polling value is recorded under the state directory while the hold
// lasts, with a lock on the record, so that a start after a crash puts it back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drive_guard.h"

namespace platform::host {

// The mount points of file systems on the block device major:minor, in the order of
// `mountInfo` (the text of /proc/self/mountinfo), with the kernel's escapes (\040 ...) decoded.
// A bind of a directory of the disc counts: it is the disc's file system, mounted there.
std::vector<std::string> MountPointsOf(const std::string& mountInfo, unsigned major,
                                       unsigned minor);

class HostDriveGuard : public DriveGuard {
 public:
  // `stateDir` keeps the polling records ("media-polling/srN").
  HostDriveGuard(std::string sysRoot, std::string devRoot, std::string procRoot,
                 std::string stateDir);
  ~HostDriveGuard() override;
  HostDriveGuard(const HostDriveGuard&) = delete;
  HostDriveGuard& operator=(const HostDriveGuard&) = delete;

  bool MountedAt(const char* devicePath, std::string* mountPoint) override;
  // The record is locked first (another holder: error 32), then /dev/srN opened with O_EXCL
  // (EBUSY, mounted or claimed: error 32), then the polling set to 0. A polling attribute that
  // cannot be written leaves the polling on, with a trace note; the hold still stands.
  Handle Hold(const char* devicePath) override;
  // Writes the old polling value back and removes the record; when the value cannot be written
  // back the record stays for the next start, and the call fails.
  bool Release(Handle hold) override;
  // The flash-access codes of the Linux port-I/O driver always answer failure.
  bool PortFlashAvailable() override;

  // Puts back the polling of every record that no running program holds (its program ended
  // during a flash) and removes the record; a record of an earlier boot is only removed, since
  // the kernel started that boot with its own value. Returns the number of values put back.
  int RestoreAbandonedPolling();
  // The folder of the polling records.
  std::string RecordDir() const { return stateDir_ + "/media-polling"; }

 private:
  struct Held {
    int lockFd = -1;
    int exclusiveFd = -1;
    std::string name;       // "sr0"
    std::string attribute;  // the polling attribute, empty when not paused
    std::string oldValue;
  };
  std::string BootId() const;
  std::string DeviceNumber(const std::string& name) const;
  std::string PollingAttribute(const std::string& name) const;

  std::string sysRoot_;
  std::string devRoot_;
  std::string procRoot_;
  std::string stateDir_;
  std::mutex mutex_;
  std::map<Handle, Held> held_;
  Handle next_ = 0x700;
};

}  // namespace platform::host
