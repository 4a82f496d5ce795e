// Entry of build/zephyr-bench: every folder links its benchmarks into this one executable.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
