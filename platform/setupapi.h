// Entry points and records of the device-setup library ("setupapi.dll"), looked up by name.
// Records that hold a pointer follow the host's pointer width; the other fields keep their
// places and sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace platform {

struct Guid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

// The optical-drive device interface class.
inline constexpr Guid kGuidDevinterfaceCdrom = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Flags of SetupDiGetClassDevs.
inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfProfile = 0x08;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;
// The class installer's property-change function and its state changes and scopes.
inline constexpr std::uint32_t kDifPropertyChange = 0x12;
inline constexpr std::uint32_t kDicsStart = 4;
inline constexpr std::uint32_t kDicsStop = 5;
inline constexpr std::uint32_t kDicsFlagGlobal = 1;
inline constexpr std::uint32_t kDicsFlagConfigSpecific = 2;
// Install-parameter flags telling that the computer must restart.
inline constexpr std::uint32_t kDiNeedRestart = 0x80;
inline constexpr std::uint32_t kDiNeedReboot = 0x100;

struct SpDevinfoData {
  std::uint32_t cbSize;
  Guid ClassGuid;
  std::uint32_t DevInst;
  std::uintptr_t Reserved;
};

struct SpClassInstallHeader {
  std::uint32_t cbSize;
  std::uint32_t InstallFunction;
};
static_assert(sizeof(SpClassInstallHeader) == 8);

struct SpPropChangeParams {
  SpClassInstallHeader ClassInstallHeader;
  std::uint32_t StateChange;
  std::uint32_t Scope;
  std::uint32_t HwProfile;
};
static_assert(sizeof(SpPropChangeParams) == 20);

struct SpDevinstallParams {
  std::uint32_t cbSize;
  std::uint32_t Flags;
  std::uint32_t FlagsEx;
  void* hwndParent;
  void* InstallMsgHandler;
  void* InstallMsgHandlerContext;
  void* FileQueue;
  std::uintptr_t ClassInstallReserved;
  std::uint32_t Reserved;
  char DriverPath[260];
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SpDevinfoData) == 28);
static_assert(sizeof(SpDevinstallParams) == 296);
#else
static_assert(sizeof(SpDevinfoData) == 32);
static_assert(sizeof(SpDevinstallParams) == 320);
#endif

// A device-information set; kInvalidHandle when none was made.
using SetupDiGetClassDevsFn = Handle (*)(const Guid* classGuid, const char* enumerator,
                                         Handle parentWindow, std::uint32_t flags);
using SetupDiEnumDeviceInfoFn = int (*)(Handle set, std::uint32_t index, SpDevinfoData* data);
using SetupDiGetDeviceInstallParamsFn = int (*)(Handle set, SpDevinfoData* data,
                                                SpDevinstallParams* params);
using SetupDiSetClassInstallParamsFn = int (*)(Handle set, SpDevinfoData* data,
                                               SpClassInstallHeader* params, std::uint32_t size);
using SetupDiCallClassInstallerFn = int (*)(std::uint32_t installFunction, Handle set,
                                            SpDevinfoData* data);

}  // namespace platform
