// What keeps a drive to a flash alone, and whether a flash can succeed on this machine at all.
// A machine that neither mounts discs nor polls its drives (the simulated one) keeps the
// defaults of Machine::driveGuard(): nothing mounted, every hold granted.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

class DriveGuard {
 public:
  virtual ~DriveGuard() = default;
  // True with the mount point when a file system on the drive of `devicePath` ("\\.\D:") is
  // mounted; false when none is (or the drive is not one this machine knows).
  virtual bool MountedAt(const char* devicePath, std::string* mountPoint) = 0;
  // Holds the drive for a flash until Release: nothing else can claim it exclusively or mount
  // it, and the machine's own media polling of it is paused. kInvalidHandle on failure, with
  // LastError() kErrorSharingViolation when another program holds or uses the drive.
  virtual Handle Hold(const char* devicePath) = 0;
  // Ends a hold; the media polling is put back as it was.
  virtual bool Release(Handle hold) = 0;
  // False when the port-I/O driver of this machine cannot write a drive's flash, so that a
  // flash on that path could only fail after changing the controller and the drives.
  virtual bool PortFlashAvailable() = 0;
};

}  // namespace platform
