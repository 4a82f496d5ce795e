// The description of one simulated machine, as a machine file (JSON) gives it: operating-system
// facts, the ASPI manager, logical drives, optical drives, registry and files. The format is
// documented with examples in docs/machine-format.md.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/drive.h"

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

struct MachineConfig {
  std::string name;
  double speed = 1.0;
  OsConfig os;
  AspiConfig aspi;
  std::vector<LogicalDriveConfig> logicalDrives;  // drives that are not optical
  std::vector<DriveConfig> drives;                // optical drives
  // "HKLM\\path" or "HKCU\\path" -> value name -> string value
  std::map<std::string, std::map<std::string, std::string>> registry;
  std::map<std::string, std::string> files;  // path -> content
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
