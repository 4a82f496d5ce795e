// Drive access costs on the simulated machine with instant drives: one command's round trip
// through the executor on each transport, and discovering sixteen drives.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "drive/atapi_device.h"
#include "drive/tests/drive_double.h"
#include "sim/os/sim_machine.h"

namespace {

using sim::os::ScopedSimMachine;
using sim::os::SimMachine;

std::unique_ptr<ScopedSimMachine> InstantMachine(bool nt, int drives) {
  std::string list;
  for (int i = 0; i < drives; ++i) {
    if (i != 0) list += ",";
    list += std::string(R"({"letter": ")") + static_cast<char>('D' + i) +
            R"(", "address": {"hostAdapter": )" + std::to_string(i / 8) + R"(, "target": )" +
            std::to_string(i % 8) +
            R"(}, "flashId": "BF D6 00 01", "disc": {"present": true}, )"
            R"("powerOnUnitAttention": false})";
  }
  const std::string json = std::string(R"({"os": {"family": ")") + (nt ? "NT" : "9x") +
                           R"("}, "aspi": {"present": )" + (nt ? "false" : "true") +
                           R"(}, "drives": [)" + list + "]}";
  std::string error;
  auto machine = SimMachine::FromJson(json, &error);
  if (machine == nullptr) return nullptr;
  return std::make_unique<ScopedSimMachine>(std::move(machine));
}

// TEST UNIT READY to the first drive, once per iteration, on the installed machine.
void TestUnitReadyRoundTrips(benchmark::State& state) {
  AtapiDevice device;
  if (!device.SelectDrive(0)) {
    state.SkipWithError("select");
    return;
  }
  for (auto _ : state) {
    if (!device.TestUnitReady()) {
      state.SkipWithError("command failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecuteCommand(benchmark::State& state) {
  const bool nt = state.range(0) == 0;
  state.SetLabel(nt ? "pass-through" : "ASPI");
  auto machine = InstantMachine(nt, 1);
  if (machine == nullptr) {
    state.SkipWithError("machine");
    return;
  }
  TestUnitReadyRoundTrips(state);
}
BENCHMARK(BM_ExecuteCommand)->Arg(0)->Arg(1)->UseRealTime();

// The executor's own share of an ASPI round trip: a manager that completes each request within
// the call, so no thread hand-over is measured.
void BM_ExecuteCommandAspiInCall(benchmark::State& state) {
  drivetest::Rig rig(false, 1.0);
  rig.AddDrive('E', 1, 0, 0);
  TestUnitReadyRoundTrips(state);
}
BENCHMARK(BM_ExecuteCommandAspiInCall)->UseRealTime();

void BM_DiscoverDrives(benchmark::State& state) {
  const bool nt = state.range(0) == 0;
  state.SetLabel(nt ? "pass-through, 16 drives" : "ASPI, 16 drives");
  auto machine = InstantMachine(nt, 16);
  if (machine == nullptr) {
    state.SkipWithError("machine");
    return;
  }
  for (auto _ : state) {
    AtapiDevice device;
    if (device.DriveCount() != 16) {
      state.SkipWithError("not all drives found");
      break;
    }
  }
}
BENCHMARK(BM_DiscoverDrives)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
