// The main of the benchmarks written with Google Benchmark. Called once, from
// main, before any thread starts.
#ifndef TRELVAN_BENCH_BENCHMARK_MAIN_H_
#define TRELVAN_BENCH_BENCHMARK_MAIN_H_

#include <benchmark/benchmark.h>

#include "platform/thread.h"

namespace bench_main {

// Runs the registered benchmarks as BENCHMARK_MAIN does, with the process's
// allocator set as the program sets it. Returns main's exit code.
inline int RunBenchmarks(int argc, char** argv) {
  platform::PrepareAllocatorForThreads();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_main

#endif  // TRELVAN_BENCH_BENCHMARK_MAIN_H_
