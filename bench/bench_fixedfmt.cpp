// The listing's numbers: our fixed-notation formatter against snprintf "%f",
// on volumes, pans and play positions as a listing meets them.
#include "support/fixedfmt.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>

#include <vector>

namespace {

std::vector<double> listing_values() {
  std::vector<double> v;
  for (int i = 0; i < 64; i++) {
    v.push_back(pow(10.0, (i % 24 - 18) / 20.0)); // volume, -18..+5 dB
    v.push_back((i % 21 - 10) / 10.0);            // pan
    v.push_back(i * 3.7315);                      // play position in seconds
  }
  return v;
}

void BM_FormatFixed(benchmark::State &state) {
  const std::vector<double> values = listing_values();
  char out[ZUB_FIXED_MAX];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZUB_FormatFixed(out, values[i]));
    benchmark::ClobberMemory();
    i = (i + 1) % values.size();
  }
}

void BM_SnprintfF(benchmark::State &state) {
  const std::vector<double> values = listing_values();
  char out[400];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(out, sizeof(out), "%f", values[i]));
    benchmark::ClobberMemory();
    i = (i + 1) % values.size();
  }
}

} // namespace

BENCHMARK(BM_FormatFixed);
BENCHMARK(BM_SnprintfF);

BENCHMARK_MAIN();
