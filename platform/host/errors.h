// The error codes of the Linux stand-in: how a failed system call reads to the program.
#pragma once

#include <cstdint>

namespace platform::host {

// The program's error code for an errno value (EACCES and EPERM read as access denied,
// ENOENT and ENXIO as file not found, ...); kErrorGenFailure for values without a closer one.
std::uint32_t ErrorFromErrno(int error);

// Sets the calling thread's last error from `error` and returns false, for one-line failures.
bool FailWithErrno(int error);
bool Fail(std::uint32_t code);

}  // namespace platform::host
