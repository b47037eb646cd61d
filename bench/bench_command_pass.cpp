// The server pass that runs one command request, with the plug-in's real
// service on the stand-in host's functions and a session of 512 tracks: the
// pass that the host's UI thread spends on it. Each request fills the
// 8192-byte receive ring with listing commands; the worst is a flood of
// TRACK, whose reply stops at its bound. Time per iteration is the sum of the
// passes until the reply's header has left (nearly always one pass); the
// counter max_pass_ms is the longest single pass seen.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/hostile_requests.h"
#include "host/hostfuncs.h"
#include "host/session.h"
#include "host/timers.h"
#include "mirko/winapi.h"
#include "plugin/main.h"
#include "plugin/service.h"
#include "tests/loopback_client.h"

namespace {

template <typename T> void lend(T &slot, const char *name) {
  void *p = whost::win_api_lookup(name);
  memcpy(&slot, &p, sizeof slot);
}

// The plug-in loaded on the stand-in host, its server on a free port.
struct Rig {
  whost::Session session{512, whost::monotonic_now()};
  whost::TimerQueue timers;
  whost::HostContext ctx;
  char ini[64] = "/tmp/bench_command_pass.XXXXXX";
  int port = 0;
  bool loaded = false;

  bool start() {
    ignore_sigpipe();
    int fd = mkstemp(ini);
    if (fd < 0) return false;
    port = free_port();
    std::string text = "[wendal_www]\nport=" + std::to_string(port) + "\n";
    bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    if (!written || !port) return false;
    ctx.session = &session;
    ctx.timers = &timers;
    ctx.ini_path = ini;
    whost::set_host_context(&ctx);
    lend(lstrcpyn, "lstrcpyn");
    lend(GetPrivateProfileString, "GetPrivateProfileString");
    lend(GetPrivateProfileInt, "GetPrivateProfileInt");
    lend(GetModuleFileName, "GetModuleFileName");
    lend(SetTimer, "SetTimer");
    lend(KillTimer, "KillTimer");
    lend(SendMessage, "SendMessage");
    PluginInfo info;
    memset(&info, 0, sizeof info);
    info.version = WENDAL_PLUGIN_VERSION;
    info.lookup = whost::host_api_lookup;
    // Every track its own volume and pan, as in a mixed session; meters move.
    for (int id = 0; id <= session.num_tracks(); id++) {
      session.set_volume(*session.track(id), 0.2 + id * 0.0071, false);
      session.set_pan(*session.track(id), -1.0 + id * 0.0039, false);
    }
    session.play(whost::monotonic_now());
    loaded = WendalPluginEntry(reinterpret_cast<HINSTANCE>(0x1000), &info) == 1;
    return loaded && g_server;
  }
  ~Rig() {
    if (loaded) WendalPluginEntry(reinterpret_cast<HINSTANCE>(0x1000), nullptr);
    whost::set_host_context(nullptr);
    unlink(ini);
  }
  static double pass_ms() {
    auto t0 = std::chrono::steady_clock::now();
    TimerProc(nullptr, 0, 0, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
};

void run_request(benchmark::State &state, const std::string &request) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError("the plug-in did not load on the stand-in host");
    return;
  }
  LoopbackClient client;
  if (!client.connect_to(rig.port)) {
    state.SkipWithError("no connection");
    return;
  }
  double longest = 0.0;
  size_t body = 0;
  for (auto _ : state) {
    client.received.clear();
    if (!client.send_all(request)) {
      state.SkipWithError("send failed");
      break;
    }
    usleep(200); // the request reaches the server's socket before the pass
    double spent = 0.0;
    size_t head_end = std::string::npos;
    // Only the passes count; a header sent in two pieces may wait for the
    // client's acknowledgement (up to some 40 ms on loopback) meanwhile.
    for (int i = 0; i < 2000 && head_end == std::string::npos; i++) {
      const double ms = Rig::pass_ms();
      spent += ms;
      longest = std::max(longest, ms);
      client.poll_read();
      head_end = client.received.find("\r\n\r\n");
      if (head_end == std::string::npos) usleep(100);
    }
    state.SetIterationTime(spent / 1000.0);
    if (head_end == std::string::npos) {
      state.SkipWithError("no reply");
      break;
    }
    const size_t at = client.received.find("Content-length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(client.received.substr(at + 16));
    for (int i = 0; i < 100000 && client.received.size() < head_end + 4 + length; i++) {
      TimerProc(nullptr, 0, 0, 0);
      client.poll_read();
    }
    body = length;
  }
  state.counters["max_pass_ms"] = longest;
  state.counters["reply_bytes"] = (double)body;
}

void BM_TrackFlood(benchmark::State &state) {
  run_request(state, hostile::command_list("TRACK"));
}
void BM_TrackRangeFlood(benchmark::State &state) {
  run_request(state, hostile::command_list("TRACK/0-511"));
}
void BM_PeakGets(benchmark::State &state) {
  run_request(state, hostile::peak_gets());
}
void BM_TransportNtrack(benchmark::State &state) {
  run_request(state, hostile::command_list("TRANSPORT;NTRACK"));
}

} // namespace

BENCHMARK(BM_TrackFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TrackRangeFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PeakGets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TransportNtrack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_MAIN();
