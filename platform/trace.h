// The command trace for support: a machine that passes everything to another one and appends
// one line per device control and per ASPI request (command, direction, length, outcome,
// status, sense key/ASC/ASCQ, elapsed machine time) to a file.
#pragma once

#include <memory>
#include <string>

#include "platform/machine.h"

namespace platform {

// A machine that traces `inner` (which must outlive it) into the file at `path`, appending.
// Null when the file cannot be opened. The ASPI manager's SendASPI32Command is traced when it is
// looked up through the returned machine; one traced ASPI manager per process at a time.
std::unique_ptr<Machine> WrapWithTrace(Machine* inner, const char* path);

// WrapWithTrace with the file named by ZEPHYR_TRACE; null when it is unset or empty, or when
// the file cannot be opened (a note goes to standard error).
std::unique_ptr<Machine> WrapWithTraceFromEnvironment(Machine* inner);

// Notes a machine adds to the trace line of the call it is carrying out on the calling thread:
// why a call was refused, what the hardware answered. They cost nothing while no trace is
// written, and a note made outside a traced call is dropped.
void AddTraceNote(const std::string& note);

}  // namespace platform
