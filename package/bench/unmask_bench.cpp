// Unmasking a 1 MiB image, as the flash worker does before each write.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "package/package.h"

namespace {

// Times UnmaskImage on one 1 MiB buffer; the fixed generator seed gives every run the same image
// and mask table.
void BM_UnmaskImage1MiB(benchmark::State& state) {
  std::mt19937 generator(7);
  std::vector<std::uint8_t> image(1048576);
  for (auto& b : image) b = static_cast<std::uint8_t>(generator());
  std::array<std::uint8_t, 1024> table{};
  for (auto& b : table) b = static_cast<std::uint8_t>(generator());
  for (auto _ : state) {
    // The buffer isn't refilled: the XOR undoes itself, so a second pass restores the bytes at
    // equal cost.
    UnmaskImage(image.data(), static_cast<std::int32_t>(image.size()), table.data(), 277);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UnmaskImage1MiB);

}  // namespace
