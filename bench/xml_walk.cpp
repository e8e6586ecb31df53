// Walking the entries of a large manifest: the sibling walk must stay linear
// in the number of entries (constant time per step), so the per-entry time
// printed for 1000 and for 100000 entries should match, and the fitted
// complexity should be O(N).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/benchmark_main.h"
#include "foundation/xml_document.h"

namespace {

std::string Manifest(int entries) {
  std::string text = "<OstrelMFT><manifest><files>";
  char line[160];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(line, sizeof(line),
                  "<f n=\"data\\file%06d.bin\" ul=\"%x\" cl=\"%x\" t=\"5f000000\" rh=\"%08x\"/>", i,
                  i * 7 + 1, i * 5 + 1, i * 2654435761u);
    text += line;
    if (i % 100 == 50) text += "<F n=\"mixed case\" ul=\"1\"/><other/>";
  }
  text += "</files></manifest></OstrelMFT>";
  return text;
}

void BM_WalkEntries(benchmark::State& state) {
  const std::string text = Manifest(static_cast<int>(state.range(0)));
  XmlDocument doc(text.c_str());
  if (!doc.IsOpen()) {
    state.SkipWithError("manifest did not parse");
    return;
  }
  int64_t visited = 0;
  for (auto _ : state) {
    uint32_t sum = 0;
    doc.ToPath("manifest::files::f");
    do {
      uint32_t value = 0;
      doc.GetAttributeHex("ul", &value);
      sum += value;
      ++visited;
    } while (doc.ToNextSibling("f"));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(visited);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WalkEntries)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

void BM_ParseManifest(benchmark::State& state) {
  const std::string text = Manifest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XmlDocument doc(text.c_str());
    benchmark::DoNotOptimize(doc.IsOpen());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseManifest)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main::RunBenchmarks(argc, argv); }
