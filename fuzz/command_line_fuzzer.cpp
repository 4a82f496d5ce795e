// The wizard's command line after the restart: the fuzzer's bytes are a program path, a drive
// index and a version. The run-once entry written for them must split back, by the rules the
// next start uses, into exactly the verification run's arguments, and the arguments must read
// back as the same index and version. The bytes are also split as an arbitrary command line
// and each piece read as a drive index.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/frmMainCV.h"
#include "tools/runonce/command_line.h"

namespace {

bool IsDecimal(const std::string& text, std::int32_t value) {
  // A parsed index is the text's number: an optional sign, then digits with the same value.
  std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
  while (i + 1 < text.size() && text[i] == '0') ++i;
  return text.substr(i) == std::to_string(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Any line splits without reading out of bounds; each piece reads as an index or as -1.
  for (const std::string& arg : runonce::SplitCommandLine(bytes)) {
    const std::int32_t index = ParseDriveIndex(arg);
    if (index < -1) __builtin_trap();
    if (index >= 0 && !IsDecimal(arg, index)) __builtin_trap();
  }

  // Program NUL index (4 bytes) version.
  const std::size_t nul = bytes.find('\0');
  if (nul == std::string::npos || size < nul + 5) return 0;
  const std::string program = bytes.substr(0, nul);
  std::int32_t index;
  std::memcpy(&index, data + nul + 1, sizeof index);
  const std::string version = bytes.substr(nul + 5);
  // What a start can hand over: no NUL, and a program name that is not empty and holds no
  // blank at either end (the name runs to the first blank outside quotes).
  if (program.empty() || program.find('\0') != std::string::npos ||
      version.find('\0') != std::string::npos)
    return 0;
  if (program.front() == ' ' || program.front() == '\t') return 0;
  const std::string command = RunOnceCommand(program, index, version);
  if (command.empty()) {
    if (program.find('"') == std::string::npos) __builtin_trap();  // refused without a reason
    return 0;
  }
  const std::vector<std::string> args = runonce::SplitCommandLine(command);
  if (args.size() != 4 || args[0] != program || args[1] != "/CVCHECK" || args[3] != version)
    __builtin_trap();
  if (ParseDriveIndex(args[2]) != (index < 0 ? -1 : index)) __builtin_trap();
  return 0;
}
