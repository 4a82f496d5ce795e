// The command trace for support: a machine that passes everything to another one and appends
// one line per device control and per ASPI request (command, direction, length, outcome,
// status, sense key/ASC/ASCQ, elapsed machine time, the data the drive returned and the
// SHA-256 of the data sent to it) to a file, with the operating-system facts the program asked
// and the drive letters it found. Each run starts with a version line. The format is
// documented in docs/trace-format.md; zephyr-replay turns a trace into a machine file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/machine.h"

namespace platform {

// The version of the trace format this program writes, in the first line of every run:
// "0.000000s TRACE version=3 data-limit=512". Version 3 names the GUARD, KEEP-UP and REGISTRY
// lines that version 2 traces of later programs already held (docs/trace-format.md).
inline constexpr int kTraceVersion = 3;
// Data the drive returned is written out in full up to this many bytes; larger blocks, and
// every block sent to the drive, only by their SHA-256.
inline constexpr std::size_t kTraceDataLimit = 512;

// A machine that traces `inner` (which must outlive it) into the file at `path`, appending.
// Null when the file cannot be opened or may not be written (OpenTraceFile in
// platform/file_safety.h: no link, a plain file of the user's that no one else may write).
// The ASPI manager's SendASPI32Command is traced when it is looked up through the returned
// machine; one traced ASPI manager per process at a time.
std::unique_ptr<Machine> WrapWithTrace(Machine* inner, const char* path);

// WrapWithTrace with the file named by ZEPHYR_TRACE; null when it is unset or empty, or when
// the file cannot be opened or is refused (one line naming the path and the reason goes to
// standard error).
std::unique_ptr<Machine> WrapWithTraceFromEnvironment(Machine* inner);

// Notes a machine adds to the trace line of the call it is carrying out on the calling thread:
// why a call was refused, what the hardware answered. They cost nothing while no trace is
// written, and a note made outside a traced call is dropped.
void AddTraceNote(const std::string& note);

}  // namespace platform
