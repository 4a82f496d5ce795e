// Machine files: the fuzzer's bytes as a machine description. A description the reader takes
// is built into a simulated machine, which then serves a drive discovery and identification
// (on its own transport) and writes its final state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "drive/atapi_device.h"
#include "sim/os/sim_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::unique_ptr<sim::os::SimMachine> machine = sim::os::SimMachine::FromJson(json, &error);
  if (!machine) return 0;
  // Whatever speed the file names, waits of the drives must not slow the fuzzer down: sleeps
  // move machine time on at once, other waits run a million times faster than real time.
  machine->SetSpeed(1e6);
  machine->machineClock().SetInstantSleeps(true);
  sim::os::ScopedSimMachine installed(std::move(machine));
  {
    AtapiDevice device;
    for (std::int16_t i = 0; i < device.DriveCount(); ++i) {
      if (device.SelectDrive(i)) device.TestUnitReady();
    }
  }
  installed->StateJson();
  return 0;
}
