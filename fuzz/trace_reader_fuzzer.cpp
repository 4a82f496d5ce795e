// Command traces: the fuzzer's bytes as a trace a user sent. Every run the reader takes becomes a
// machine file, which must read back as the simulated machine reads it; the machine is then
// built and serves a drive discovery and identification from its recorded answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "drive/atapi_device.h"
#include "sim/machine_config.h"
#include "sim/os/sim_machine.h"
#include "tools/replay/machine_from_trace.h"
#include "tools/replay/trace_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  replay::Trace trace;
  std::string error;
  if (!replay::ReadTrace(text, &trace, &error)) return 0;
  for (std::size_t i = 1; i <= trace.runs.size(); ++i) {
    const replay::TraceRun* run = nullptr;
    if (!replay::ChooseRun(trace, i, &run, &error)) continue;
    replay::CommandList(*run);
    replay::MachineResult machine;
    if (!replay::MachineFromRun(*run, {}, &machine, &error)) continue;
    sim::MachineConfig config;
    if (!sim::ParseMachine(machine.json, &config, &error)) std::abort();  // the tool's own output
    auto simulated = std::make_unique<sim::os::SimMachine>(std::move(config));
    simulated->SetSpeed(1e6);
    simulated->machineClock().SetInstantSleeps(true);
    sim::os::ScopedSimMachine installed(std::move(simulated));
    {
      AtapiDevice device;
      for (std::int16_t d = 0; d < device.DriveCount(); ++d) {
        if (device.SelectDrive(d)) device.TestUnitReady();
      }
    }
    installed->ReplayReportText();
  }
  return 0;
}
