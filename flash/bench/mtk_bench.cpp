// The port-I/O flash sequence with a 1 MiB image against the simulated driver, on a machine
// clock a billion times faster than real time, so the figures are the cost of the engine and of
// the simulated driver's answers: time per flash, per control call, and the share spent inside
// the driver (measured around every control call, less the clock's own cost).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "flash/mtk_driver.h"
#include "sim/os/sim_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Forwards every service to the simulated machine and times the control calls.
class TimedMachine : public platform::ForwardingMachine, public platform::Devices {
 public:
  explicit TimedMachine(platform::Machine& inner) : ForwardingMachine(inner) {}
  std::int64_t insideNanos = 0;
  std::int64_t calls = 0;

  platform::Handle CreateFile(const char* path, std::uint32_t access, std::uint32_t share,
                              std::uint32_t disposition, std::uint32_t flags) override {
    return inner().devices().CreateFile(path, access, share, disposition, flags);
  }
  bool DeviceIoControl(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override {
    const auto start = Clock::now();
    const bool ok =
        inner().devices().DeviceIoControl(device, code, in, inSize, out, outSize, returned);
    insideNanos +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    ++calls;
    return ok;
  }
  bool CloseHandle(platform::Handle device) override {
    return inner().devices().CloseHandle(device);
  }

  platform::Devices& devices() override { return *this; }
};

// What two readings of the clock cost, to take out of the time inside the driver.
std::int64_t ClockPairNanos() {
  constexpr int kRounds = 100000;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(Clock::now());
  const auto total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return 2 * total / kRounds;
}

void BM_MtkRunFlash1MiB(benchmark::State& state) {
  const bool nt = state.range(0) != 0;
  const std::string json = std::string(R"({"speed": 1e9, "os": {"family": ")") +
                           (nt ? "NT" : "9x") + R"("}, "drives": [{"vendor": "VELMORA ", )" +
                           R"("product": "DVDRW ZQX-7410BX", "revision": "KM01", )" +
                           R"("ide": {"slot": 0, "chip": {"maker": "0xBF", "device": "0xD8"}}}]})";
  std::string error;
  auto sim = sim::os::SimMachine::FromJson(json, &error);
  if (sim == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  TimedMachine timed(*sim);
  platform::Machine* previous = platform::Install(&timed);
  std::vector<std::uint8_t> image(1048576);
  std::uint32_t x = 12345;
  for (auto& b : image) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  const std::int64_t clockPair = ClockPairNanos();
  {
    MtkDriver engine;
    engine.InstallDriver();
    engine.SelectDrive(0);
    std::int64_t total = 0, inside = 0, calls = 0;
    for (auto _ : state) {
      state.PauseTiming();
      MTKFLASH_PARAMETER parameter;
      parameter.image = image.data();
      parameter.imageSize = static_cast<std::int32_t>(image.size());
      parameter.write = 1;
      engine.SetParameter(parameter);
      timed.insideNanos = 0;
      timed.calls = 0;
      const auto start = Clock::now();
      state.ResumeTiming();
      engine.RunFlash();
      state.PauseTiming();
      total += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      inside += timed.insideNanos - timed.calls * clockPair;
      calls += timed.calls;
      if (engine.flashResult != 0) state.SkipWithError("the flash failed");
      state.ResumeTiming();
    }
    state.counters["calls_per_flash"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    state.counters["ns_per_call"] = calls > 0 ? static_cast<double>(total) / calls : 0;
    state.counters["share_outside_driver"] =
        total > 0 ? 1.0 - static_cast<double>(inside) / static_cast<double>(total) : 0;
  }
  platform::Install(previous);
}
BENCHMARK(BM_MtkRunFlash1MiB)->Arg(1)->Arg(0)->ArgName("nt")->Unit(benchmark::kMillisecond);

}  // namespace
