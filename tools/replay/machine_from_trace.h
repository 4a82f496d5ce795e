// A run of a command trace as a machine file (docs/machine-format.md): the operating-system
// facts and drive letters the run found, and per optical drive its address and descriptor
// answers and its commands as recorded answers, on a sped-up clock.
#pragma once

#include <string>
#include <vector>

#include "tools/replay/trace_reader.h"

namespace replay {

struct MachineOptions {
  // Machine seconds per real second. The program's own work passes machine time too, at this
  // speed; 100 keeps it small beside the waits it measures, so the replay takes their path.
  double speed = 100;
  std::string name;  // the machine's name; empty: "replayed command trace"
};

struct MachineResult {
  std::string json;                // the machine file
  std::vector<std::string> notes;  // what support should know about the replay
};

// The machine file of `run`. False with `error` when the run cannot be replayed.
bool MachineFromRun(const TraceRun& run, const MachineOptions& options, MachineResult* result,
                    std::string* error);

}  // namespace replay
