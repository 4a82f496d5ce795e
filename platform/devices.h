// Device files and their control codes: drives ("\\.\E:"), the port-I/O driver ("\\.\MtkSys",
// "\\.\mtkvxd.vxd") and DOS devices ("\\.\scsi0:").
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace platform {

// Access, sharing and disposition values of CreateFile.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 1;
inline constexpr std::uint32_t kFileShareWrite = 2;
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

class Devices {
 public:
  virtual ~Devices() = default;
  // Opens a device by its "\\.\" path; kInvalidHandle and LastError() on failure.
  virtual Handle CreateFile(const char* path, std::uint32_t access, std::uint32_t share,
                            std::uint32_t disposition, std::uint32_t flags) = 0;
  // Sends one control code synchronously; false and LastError() on failure.
  // `returned` (may be null) receives the number of output bytes written.
  virtual bool DeviceIoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize,
                               void* out, std::uint32_t outSize, std::uint32_t* returned) = 0;
  // Closes a handle returned by CreateFile.
  virtual bool CloseHandle(Handle device) = 0;
  // What the machine itself calls an open device, for the command trace ("sr1 scsi=17:0:0:0
  // port=2" on Linux); empty when it has nothing to add.
  virtual std::string Describe(Handle /*device*/) { return {}; }
};

}  // namespace platform
