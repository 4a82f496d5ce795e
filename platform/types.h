// Basic types and values shared by every operating-system service interface.
#pragma once

#include <cstdint>

namespace platform {

// An opaque handle to an open device, event, module, token, key or service.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;  // what a failed open returns
inline constexpr Handle kNullHandle = 0;      // "none" for modules, keys and services

// Error codes that the program reads back with LastError(). The values are the ones the
// program tests (5 is access denied); every implementation reports through these.
enum ErrorCode : std::uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorNotReady = 21,
  kErrorCrc = 23,
  kErrorWriteFault = 29,
  kErrorReadFault = 30,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBusy = 170,
  kErrorSemTimeout = 121,
  kErrorInsufficientBuffer = 122,
  kErrorProcNotFound = 127,
  kErrorModNotFound = 126,
  kErrorAlreadyExists = 183,
  kErrorIoDevice = 1117,
  kErrorNoMediaInDrive = 1112,
  kErrorServiceExists = 1073,
  kErrorNotAllAssigned = 1300,
  kErrorPrivilegeNotHeld = 1314,
};

// The calling thread's last error, as set by the failing call of any service.
std::uint32_t LastError();
void SetLastError(std::uint32_t code);

}  // namespace platform
