// Reading a command trace (ZEPHYR_TRACE, docs/trace-format.md) back: its runs, and in each run
// the operating-system facts, the drive letters and, per drive, the address and descriptor
// answers and every command with its answer. A trace comes from a user: every line is checked
// and a malformed one is refused with its line number; sizes are bounded; nothing in a trace is
// ever used as a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace replay {

// The trace versions this reader understands: 2 (the first with a version line and the drives'
// data) to 3 (the same lines, with GUARD, KEEP-UP and REGISTRY named by the format).
inline constexpr int kOldestReadableVersion = 2;
inline constexpr int kNewestReadableVersion = 3;
inline constexpr bool Readable(int version) {
  return version >= kOldestReadableVersion && version <= kNewestReadableVersion;
}
// Bounds on what a trace may hold.
inline constexpr std::size_t kMaxTraceBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxLineBytes = 16384;
inline constexpr std::size_t kMaxCommandsPerRun = 1000000;
inline constexpr std::size_t kMaxDrivesPerRun = 26;
inline constexpr std::size_t kMaxRuns = 10000;

enum class Direction { kIn, kOut, kNone };

enum class Answer {
  kGood,       // completed good
  kCheck,      // check condition with a sense
  kTransport,  // the call failed (pass-through) or the adapter reported an error (ASPI)
  kNone,       // never answered: timed out, or still pending when the program gave up
};

struct Command {
  std::size_t line = 0;  // in the trace file, from 1
  double at = 0;         // machine seconds since the trace was opened when it was sent
  std::vector<std::uint8_t> cdb;
  Direction direction = Direction::kNone;
  std::uint32_t length = 0;
  Answer answer = Answer::kGood;
  std::uint8_t senseKey = 0, asc = 0, ascq = 0;  // kCheck
  std::uint32_t error = 0;                       // kTransport on the pass-through: the error
  std::uint32_t transferred = 0;
  double seconds = 0;         // elapsed machine time
  double giveUpSeconds = -1;  // kNone on ASPI: the manager aborted it after this long
  std::string inSha256;       // of the data returned; empty when none
  std::optional<std::vector<std::uint8_t>> inData;  // the data returned, when small enough
  std::string outSha256;                            // of the data sent; empty when none
};

struct Drive {
  char letter = '\0';  // '\0': an ASPI drive the trace names by address only
  // The pass-through's queries, as the first of them was answered.
  bool addressQueried = false;
  bool addressRefused = false;
  std::vector<std::uint8_t> addressReply;
  std::optional<std::vector<std::uint8_t>> descriptor;
  bool opened = false;          // an open of the drive succeeded
  std::uint32_t openError = 0;  // the error of a failed open
  // The ASPI address, for a drive on the ASPI manager.
  bool aspi = false;
  int hostAdapter = -1, target = -1, lun = -1;
  std::vector<Command> commands;
};

struct LogicalDrive {
  char letter = '\0';
  std::optional<std::uint32_t> type;  // what GetDriveType answered
};

struct TraceRun {
  int version = 0;
  std::size_t firstLine = 0, lastLine = 0;
  std::size_t dataLimit = 0;
  // Operating-system facts, as the program asked them.
  std::optional<std::string> family;  // "NT", "9x"
  std::optional<bool> administrator;
  std::optional<std::uint32_t> codePage;
  std::optional<bool> shutdownPrivilege;
  // The power supply as the program read it (OS POWER-STATUS): the SYSTEM_POWER_STATUS values.
  std::optional<std::uint32_t> acLine, batteryFlag, batteryPercent;
  std::vector<LogicalDrive> logicalDrives;  // as listed, with their types
  // The ASPI manager.
  std::optional<std::uint32_t> aspiSupportInfo;
  std::optional<int> aspiAdapters;
  std::vector<Drive> drives;    // in the order the trace first names them
  std::size_t portIoLines = 0;  // lines of the port-I/O path (SERVICE, SETUPAPI, driver codes)
};

struct Trace {
  std::size_t unversionedLines = 0;  // lines before the first version line: an older trace
  std::vector<TraceRun> runs;
};

// Reads a whole trace. False with "line N: ..." in `error` for the first malformed line.
bool ReadTrace(std::string_view text, Trace* trace, std::string* error);

// The run a replay takes: number `run` (from 1), or the last one when `run` is 0. False with a
// message for support when there is none, or when it is of a version this reader does not read.
bool ChooseRun(const Trace& trace, std::size_t run, const TraceRun** chosen, std::string* error);

// One line per command, per drive: "D: cdb=12 00 ... dir=in length=96 -> good transferred=96
// in-sha256=...", without times; two runs that sent the same commands with the same answers
// give the same text.
std::string CommandList(const TraceRun& run);

// Where the replay of a run (`replayed`, the replay's own trace) first sent another command or
// got another answer than the user's run (`user`), drive by drive: "" when they agree, else
// the two trace lines. A poll repeated with the same answer (TEST UNIT READY, GET EVENT STATUS
// NOTIFICATION) counts once: how often a wait polls follows the machine's timing.
std::string FirstDifference(const TraceRun& user, const TraceRun& replayed);

std::string DirectionName(Direction direction);

}  // namespace replay
