// ProcessCommand("TRACK") on a fake host with many tracks: time per listing
// and reply text per second. The reply must grow in linear time.
#include <benchmark/benchmark.h>

#include "plugin/commands.h"
#include "plugin/main.h"
#include "tests/fakehost.h"

namespace {

void typical_track(FakeTrack &t, int i) {
  t.name = "Guitar overdub " + std::to_string(i);
  t.flags = i & 0x3f;
  t.volume = 0.5 + i * 0.001;
  t.pan = -0.3;
  t.peak = -2000 - i;
  t.peak_h = -1500 - i;
}

// Names too long for the line's bound of 256, shortened to fit.
void long_name_track(FakeTrack &t, int) {
  t.name = std::string(300, 'n');
}

// Times the listing of state.range(0) tracks, each set up by make_track.
void time_listing(benchmark::State &state, void (*make_track)(FakeTrack &, int)) {
  const int tracks = (int)state.range(0);
  FakeHost host(tracks);
  host.recording = false;
  for (int i = 1; i <= tracks; i++)
    make_track(host.tracks[(size_t)i], i);
  if (WendalPluginEntry(host.module, &host.info) != 1) {
    state.SkipWithError("load failed");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    ZUB_String reply;
    ProcessCommand(&reply, "TRACK", 5);
    bytes += (size_t)reply.GetLength();
    benchmark::DoNotOptimize(reply.Get());
  }
  state.SetBytesProcessed((int64_t)bytes);
  state.counters["reply_bytes"] = (double)bytes / (double)state.iterations();
  WendalPluginEntry(host.module, nullptr);
}

} // namespace

static void BM_TrackListing(benchmark::State &state) {
  time_listing(state, typical_track);
}
BENCHMARK(BM_TrackListing)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMicrosecond);

static void BM_TrackListingLongNames(benchmark::State &state) {
  time_listing(state, long_name_track);
}
BENCHMARK(BM_TrackListingLongNames)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
