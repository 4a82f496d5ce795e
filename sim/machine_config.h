// The description of one simulated machine, as a machine file (JSON) gives it: operating-system
// facts, the ASPI manager, logical drives, optical drives, registry and files, and the hardware
// and services of the port-I/O path (IDE places, PCI configuration space, the driver's faults,
// the driver service, DOS devices, the device setup library). The format is documented with
// examples in docs/machine-format.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/drive.h"
#include "sim/ide_channel.h"
#include "sim/pci_space.h"

namespace sim {

enum class OsFamily : std::uint8_t { kNt, k9x };

struct OsConfig {
  OsFamily family = OsFamily::kNt;
  bool administrator = true;
  bool shutdownPrivilege = true;
  bool performanceCounter = true;
  std::uint32_t ansiCodePage = 1252;
  std::int64_t epoch = -1;  // calendar seconds at machine start; < 0: the real time
  std::vector<std::string> missingEntryPoints;  // entry points of the system libraries
};

struct AspiConfig {
  bool present = false;
  std::vector<std::string> missing;  // "GetASPI32SupportInfo", "SendASPI32Command"
  std::uint8_t supportStatus = 0x01;
  int hostAdapters = -1;  // < 0: one more than the highest adapter of a drive (at least 1)
};

struct LogicalDriveConfig {
  char letter = 'C';
  std::uint32_t type = 3;  // the drive type values of GetDriveType (3 fixed, 2 removable ...)
};

// The operations of the port-I/O driver, one per control code (each family has its own codes).
enum class PortOp : std::uint8_t {
  kReadPort,
  kWritePort,
  kReadPciConfig,
  kWritePciConfig,
  kStopCdrom,
  kRestartCdrom,
  kSelectDevice,
  kReadChipByte,
  kProgramPageWrite,
  kReadChipId,
  kEraseChip,
  kResetDevice,
  kStartFlashAccess,
  kGetDmaMode,
  kSetDmaMode,
  kProgramByteProgram,
  kIdentifyStatus,
  kReadChipBlock,
};
inline constexpr int kPortOpCount = 18;
// "SelectDevice", "ReadChipByte", ...: the operation names of the machine file.
const char* PortOpName(PortOp op);
std::optional<PortOp> PortOpByName(const std::string& name);

enum class PortFaultKind : std::uint8_t {
  kFail,     // the call answers with its success byte 0 (codes without one fail as kError)
  kError,    // DeviceIoControl fails with error 31
  kNotDone,  // IdentifyStatus answers "not done"; with `seconds`, every call for that long
  kFlip,     // ReadChipByte/ReadChipBlock: byte `byteOffset` of what was read XORed with `xorMask`
  kDelay,    // the call takes `seconds` longer
};

// A fault of the port-I/O driver, hit by the `nth` call (1-based) of `op` and the `count` - 1
// calls after it (`count` 0: every call from the nth on), counted from the start.
struct PortFault {
  PortFaultKind kind = PortFaultKind::kFail;
  PortOp op = PortOp::kSelectDevice;
  std::uint32_t nth = 1;
  std::uint32_t count = 1;
  double seconds = -1;
  std::uint32_t byteOffset = 0;
  std::uint8_t xorMask = 0xFF;
};

// A service registered before the program starts (the driver service of an earlier run).
struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string binaryPath;
  bool running = false;
};

struct CdromDeviceConfig {
  std::string name;
  bool needReboot = false;  // a state change sets the need-reboot flag in its install params
};

struct SetupApiConfig {
  bool present = true;
  std::vector<std::string> missing;  // entry points GetProcAddress does not find
  // The CD-ROM device interface set; unset: one device per optical drive.
  std::optional<std::vector<CdromDeviceConfig>> cdromDevices;
};

// A file at start: its content, or a link to another path (followed when written or copied).
struct FileConfig {
  std::string content;
  std::string linkTo;
  bool readOnly = false;
};

struct MachineConfig {
  std::string name;
  double speed = 1.0;
  OsConfig os;
  AspiConfig aspi;
  std::vector<LogicalDriveConfig> logicalDrives;  // drives that are not optical
  std::vector<DriveConfig> drives;                // optical drives
  // "HKLM\\path" or "HKCU\\path" -> value name -> string value
  std::map<std::string, std::map<std::string, std::string>> registry;
  std::map<std::string, FileConfig> files;  // path -> file
  // File calls that fail: "GetTempPath", "GetWindowsDirectory", "GetSystemDirectory",
  // "WriteFile", "WriteNewFile", "CopyFile", "DeleteFile", "SetFileAttributes".
  std::vector<std::string> failingFileCalls;

  // The port-I/O path.
  std::vector<IdeDeviceConfig> ideDevices;  // drives at IDE places
  PciConfig pci;
  std::vector<PortFault> portFaults;
  std::vector<ServiceConfig> services;
  std::map<std::string, std::string> dosDevices;  // "scsi0:" -> target path
  SetupApiConfig setupApi;
  // The machine file's JSON text as it was read (empty for a description built in code); the
  // final state starts from it, so that the state can be read back as a machine file.
  std::string description;
};

// Reads a machine description; on failure returns false and names the offending key.
bool ParseMachine(const std::string& json, MachineConfig* machine, std::string* error);
bool LoadMachineFile(const std::string& path, MachineConfig* machine, std::string* error);

// The built-in demo machine's description.
const std::string& DemoMachineJson();

}  // namespace sim
