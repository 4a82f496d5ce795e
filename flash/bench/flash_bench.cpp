// Whole flashes on an instant simulated drive whose machine clock runs a million times faster
// than real time, so the figures are the cost of the procedures and the command path.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "drive/atapi_device.h"
#include "sim/drive.h"
#include "sim/os/sim_machine.h"

namespace {

constexpr double kMachineSpeed = 1e6;

std::vector<std::uint8_t> BenchImage(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  std::uint32_t x = 12345;
  for (auto& b : image) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return image;
}

// Runs `flash` once per iteration; reports commands per second and the images committed.
template <class Flash>
void RunFlash(benchmark::State& state, std::size_t imageSize, Flash flash) {
  sim::MachineConfig config;
  sim::DriveConfig drive;
  drive.letter = 'E';
  drive.flashId = std::array<std::uint8_t, 4>{0xDA, 0xB5, 0x00, 0x01};
  config.drives.push_back(drive);
  sim::os::ScopedSimMachine machine(std::make_unique<sim::os::SimMachine>(std::move(config)));
  machine->SetSpeed(kMachineSpeed);
  auto device = std::make_unique<AtapiDevice>();
  if (!device->SelectDrive(0)) {
    state.SkipWithError("no simulated drive");
    return;
  }
  sim::Drive* simDrive = machine->DriveByLetter('E');
  const auto image = BenchImage(imageSize);
  device->ClearUnitAttention();
  simDrive->ClearCommands();  // only the flashes count

  double commands = 0;
  for (auto _ : state) {
    if (!flash(*device, image)) {
      state.SkipWithError("flash failed");
      break;
    }
    state.PauseTiming();
    for (const auto& [opcode, count] : simDrive->CommandCounts()) commands += count;
    // The commit leaves a unit attention, which the update run clears before the next flash.
    device->ClearUnitAttention();
    simDrive->ClearCommands();
    state.ResumeTiming();
  }
  // Commands per second of CPU time, and commands in one flash.
  state.counters["commands"] = benchmark::Counter(commands, benchmark::Counter::kIsRate);
  state.counters["per_flash"] = benchmark::Counter(commands, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(imageSize));
  if (simDrive->CommittedFirmware() != image) state.SkipWithError("wrong firmware committed");
  device.reset();
}

void BM_FlashByWriteBuffer1MiB(benchmark::State& state) {
  RunFlash(state, 1048576, [](AtapiDevice& device, const std::vector<std::uint8_t>& image) {
    return device.FlashByWriteBuffer(image.data(), static_cast<std::int32_t>(image.size()), true);
  });
}
BENCHMARK(BM_FlashByWriteBuffer1MiB)->Unit(benchmark::kMillisecond);

void BM_FlashByVendorWrite128KiB(benchmark::State& state) {
  RunFlash(state, 131072, [](AtapiDevice& device, const std::vector<std::uint8_t>& image) {
    return device.FlashByVendorWrite(image.data(), static_cast<std::int32_t>(image.size()));
  });
}
BENCHMARK(BM_FlashByVendorWrite128KiB)->Unit(benchmark::kMillisecond);

}  // namespace
