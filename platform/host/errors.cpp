// errno to the program's error codes.
#include "platform/host/errors.h"

#include <cerrno>

#include "platform/types.h"

namespace platform::host {

// Translates Linux errno values into the program's own codes, many to one, and stores them as the
// last error. Both Fail helpers end in SetLastError and return false, so a caller can report a
// failure and leave in one statement.
std::uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kErrorPathNotFound;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBUSY:
      return kErrorBusy;
    case EEXIST:
      return kErrorFileExists;
    case EINVAL:
    case EFAULT:
      return kErrorInvalidParameter;
    case ENOTTY:
      // ENOTTY is what ioctl gives for a request the device does not know.
      return kErrorInvalidFunction;
    case ENOSYS:
    case EOPNOTSUPP:
      return kErrorNotSupported;
    case ENOMEDIUM:
      return kErrorNoMediaInDrive;
    case ETIMEDOUT:
      return kErrorSemTimeout;
    case EIO:
      return kErrorIoDevice;
    default:
      return kErrorGenFailure;
  }
}

// Takes the errno value as an argument, so a caller can save it before cleanup calls overwrite
// errno.
bool FailWithErrno(int error) {
  SetLastError(ErrorFromErrno(error));
  return false;
}

bool Fail(std::uint32_t code) {
  SetLastError(code);
  return false;
}

}  // namespace platform::host
