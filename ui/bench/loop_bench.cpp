// The message loop: closures posted from a worker and run on the user-interface thread, and
// the loop's processor time while it waits.
#include <sys/resource.h>

#include <thread>

#include <benchmark/benchmark.h>

#include "ui/testing/text_session.h"
#include "ui/ui.h"

namespace {

// Closures posted by one worker thread, run in order on this (the user-interface) thread.
void BM_PostFromWorker(benchmark::State& state) {
  ui::testing::TextSession session("");
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int ran = 0;
    int last = -1;
    bool ordered = true;
    std::thread worker([&] {
      for (int i = 0; i < count; ++i) {
        ui::App().Post([&, i] {
          ordered = ordered && i == last + 1;
          last = i;
          ++ran;
        });
      }
    });
    while (ran < count) {
      ui::App().ProcessMessages();
      if (ran < count) ui::App().WaitMessage(1'000'000);
    }
    worker.join();
    if (!ordered) state.SkipWithError("posting order lost");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PostFromWorker)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The loop waiting 200 ms for a message that does not come; reports processor milliseconds
// used per second of waiting.
void BM_IdleLoopCpu(benchmark::State& state) {
  ui::testing::TextSession session("");
  double cpu = 0;
  for (auto _ : state) {
    const double before = CpuSeconds();
    ui::App().WaitMessage(200'000'000);
    cpu += CpuSeconds() - before;
  }
  state.counters["cpu_ms_per_idle_s"] =
      benchmark::Counter(cpu * 1000.0 / (0.2 * static_cast<double>(state.iterations())));
}
BENCHMARK(BM_IdleLoopCpu)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
