// Reading a large manifest into its records: loose files and pack entries
// by the hundred thousand. The per-entry time for 1000 and 100000 entries
// should match (fitted complexity O(N)).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/benchmark_main.h"
#include "engine/patch_list.h"
#include "foundation/xml_document.h"

namespace {

// Builds manifest text in memory, half loose files and half entries of a single pack, and times
// how long PatchList takes to read it at growing sizes. The text is generated and parsed once per
// run, before the timed loop, so only the reading of the parsed document is measured.
std::string Manifest(int entries) {
  std::string text = "<OstrelMFT><manifest><files>";
  char line[200];
  for (int i = 0; i < entries / 2; ++i) {
    // The product wraps modulo 2^32, and as the multiplier is odd, each file gets a different
    // "rh".
    std::snprintf(line, sizeof(line),
                  "<f n=\"data\\file%06d.bin\" ul=\"%x\" ct=\"0\" t=\"5f000000\" rh=\"%08x\">"
                  "<sig id=\"2\" v=\"AQIDBAUG\"/></f>",
                  i, i * 7 + 1, i * 2654435761u);
    text += line;
  }
  text += "</files><packs><p rpath=\"packs\" name=\"data.yav\"><files>";
  // Halving drops the odd one, but the sizes used are even: 1000 gives 500 files and 500 entries.
  for (int i = 0; i < entries / 2; ++i) {
    std::snprintf(line, sizeof(line),
                  "<f ph=\"%x\" sh=\"%x\" ul=\"%x\" cl=\"%x\" ct=\"1\" ml=\"40\" mc=\"%x\" t=\"1\" "
                  "rh=\"%x\"/>",
                  i, i * 3, i + 10, i + 5, i * 11, i * 13);
    text += line;
  }
  text += "</files></p></packs></manifest></OstrelMFT>";
  return text;
}

void BM_ReadManifest(benchmark::State& state) {
  const std::string text = Manifest(static_cast<int>(state.range(0)));
  XmlDocument doc(text.c_str());
  if (!doc.IsOpen() || !doc.ToPath("manifest")) {
    state.SkipWithError("manifest did not parse");
    return;
  }
  for (auto _ : state) {
    // A fresh list per pass keeps records from piling up; its destruction is timed too.
    PatchClient::PatchList list;
    if (!list.ReadXml(&doc)) state.SkipWithError("manifest did not read");
    benchmark::DoNotOptimize(list.files.size() + list.packs[0].entries.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
// Runs 1000, 10000 and 100000 entries.
BENCHMARK(BM_ReadManifest)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) { return bench_main::RunBenchmarks(argc, argv); }
