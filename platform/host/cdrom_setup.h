// The CD-ROM device class of the built-in device setup library ("setupapi.dll") on Linux: the
// class's devices are the optical SCSI devices the kernel lists in sysfs. None of them is the
// drive the port-I/O path flashes (that one sits on a channel the kernel does not drive), so a
// stop or a start leaves each as it is.
#pragma once

#include <string>

#include "platform/setupapi.h"

namespace platform::host {

// Error codes of the setup library.
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;

// Where the class finds its devices (the machine's sysfs); set when the library is loaded.
void SetCdromSysRoot(const std::string& sysRoot);

// The entry points, with the setup library's contracts:
// A set of the class's devices for the CD-ROM interface class; any other class has none.
Handle CdromGetClassDevs(const Guid* classGuid, const char* enumerator, Handle parent,
                         std::uint32_t flags);
// Device `index` of a set (0 on the end: kErrorNoMoreItems); `data->cbSize` must be its size.
int CdromEnumDeviceInfo(Handle set, std::uint32_t index, SpDevinfoData* data);
// The install parameters: no device ever asks for a restart here.
int CdromGetDeviceInstallParams(Handle set, SpDevinfoData* data, SpDevinstallParams* params);
// The property change (start or stop) that the next class-installer call carries out.
int CdromSetClassInstallParams(Handle set, SpDevinfoData* data, SpClassInstallHeader* params,
                               std::uint32_t size);
// Carries out the property change: the device's state is read and left as found, for a stop
// and a start alike; a device whose kernel name moved to another address is gone (error 2).
int CdromCallClassInstaller(std::uint32_t installFunction, Handle set, SpDevinfoData* data);

}  // namespace platform::host
