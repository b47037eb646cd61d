// Ours under load: the plug-in loaded on the stand-in host's parts (session,
// timers, lent functions) and pumped as wendal-host pumps it, from a loop
// that sleeps to the next timer's slot and then runs the due timers; each
// call of the plug-in's timer callback is one pass, and its time goes to the
// pass figures of --pass-stats (see pass_stats.h). Prints "ready" once the
// plug-in runs; SIGTERM or SIGINT ends it. With --change-file, SIGUSR1
// makes a change on the session at once, between passes (host_change.h).
//
// usage: bench_pump_host --plugin FILE --ini FILE [--tracks N] [--pass-stats FILE]
//        [--change-file FILE]
//        [--pass-cpu 1]
// --pass-cpu 1 also records the processor time of the longest pass.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench/host_change.h"
#include "bench/pass_stats.h"
#include "host/hostfuncs.h"
#include "host/session.h"
#include "host/timers.h"

namespace {

// The pass figures count the plug-in's own timer callbacks, the span the
// limit's figures count for its pass: the pump's sleep, its clock read and
// the timer queue's bookkeeping around the callbacks stay out. The lent
// SetTimer is wrapped so that every timer of the plug-in fires through
// metered_tick, which times the callback it stands for.
PassMeter *g_meter = nullptr;
int g_tick_depth = 0; // a tick nested in a callback is part of that pass
UINT_PTR (*g_set_timer)(HWND, UINT_PTR, UINT, TIMERPROC) = nullptr;
struct TimerProcOf {
  HWND hwnd;
  UINT_PTR id;
  TIMERPROC proc;
};
std::vector<TimerProcOf> g_timer_procs;

void CALLBACK metered_tick(HWND hwnd, UINT msg, UINT_PTR id, DWORD time) {
  TIMERPROC proc = nullptr;
  for (const TimerProcOf &t : g_timer_procs)
    if (t.hwnd == hwnd && t.id == id) proc = t.proc;
  if (!proc) return;
  const bool outer = g_tick_depth++ == 0;
  if (outer && g_meter) g_meter->begin();
  proc(hwnd, msg, id, time);
  if (outer && g_meter) g_meter->end();
  g_tick_depth--;
}

UINT_PTR metered_set_timer(HWND hwnd, UINT_PTR id, UINT period_ms, TIMERPROC proc) {
  const UINT_PTR set = g_set_timer(hwnd, id, period_ms, proc ? metered_tick : nullptr);
  if (!set) return 0;
  for (TimerProcOf &t : g_timer_procs)
    if (t.hwnd == hwnd && t.id == set) {
      t.proc = proc;
      return set;
    }
  g_timer_procs.push_back(TimerProcOf{hwnd, set, proc});
  return set;
}

void *metered_lookup(const char *name) {
  if (name && !strcmp(name, "SetTimer")) {
    if (!g_set_timer) {
      void *real = whost::win_api_lookup(name);
      memcpy(&g_set_timer, &real, sizeof real);
    }
    UINT_PTR (*wrapped)(HWND, UINT_PTR, UINT, TIMERPROC) = metered_set_timer;
    void *p;
    memcpy(&p, &wrapped, sizeof p);
    return p;
  }
  return whost::win_api_lookup(name);
}

} // namespace

// The plug-in's binding finds this function in the program by name, as in
// wendal-host.
extern "C" __attribute__((visibility("default"))) void *mirkoGetAPPAPIFunc() {
  void *(*lookup)(const char *) = metered_lookup;
  void *p;
  memcpy(&p, &lookup, sizeof p);
  return p;
}

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_change = 0;
void on_signal(int) {
  g_stop = 1;
}
void on_change(int) {
  g_change = 1;
}

} // namespace

int main(int argc, char **argv) {
  bool pass_cpu = false;
  std::string plugin, ini, stats, change_file;
  int tracks = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--plugin")) plugin = argv[i + 1];
    if (!strcmp(argv[i], "--ini")) ini = argv[i + 1];
    if (!strcmp(argv[i], "--tracks")) tracks = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--pass-stats")) stats = argv[i + 1];
    if (!strcmp(argv[i], "--change-file")) change_file = argv[i + 1];
    if (!strcmp(argv[i], "--pass-cpu")) pass_cpu = atoi(argv[i + 1]) != 0;
  }
  if (plugin.empty() || ini.empty() || tracks < 0) {
    fprintf(stderr,
            "usage: %s --plugin FILE --ini FILE [--tracks N] [--pass-stats FILE] "
            "[--change-file FILE]\n",
            argv[0]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  HostChange *change = change_file.empty() ? nullptr : map_host_change(change_file.c_str(), true);
  if (change) {
    sa.sa_handler = on_change; // without SA_RESTART: the sleep ends at once
    sigaction(SIGUSR1, &sa, nullptr);
  }

  whost::TimerQueue timers;
  whost::Session session(tracks, whost::monotonic_now());
  whost::HostContext ctx;
  ctx.session = &session;
  ctx.timers = &timers;
  ctx.ini_path = ini;
  whost::set_host_context(&ctx);
  char real[PATH_MAX];
  const std::string path = realpath(plugin.c_str(), real) ? real : plugin;
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "bench_pump_host: cannot open %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  ctx.modules.push_back(module);
  void *sym = dlsym(module, "WendalPluginEntry");
  whost::PluginEntry entry;
  memcpy(&entry, &sym, sizeof entry);
  HINSTANCE instance = static_cast<HINSTANCE>(module);
  if (!sym || !whost::enter_plugin(entry, instance, path)) {
    fprintf(stderr, "bench_pump_host: the plug-in did not start\n");
    return 1;
  }
  printf("bench_pump_host ready on a session of %d tracks\n", tracks);
  fflush(stdout);

  PassMeter meter(stats.c_str(), pass_cpu);
  g_meter = &meter;
  while (!g_stop) {
    if (g_change) {
      g_change = 0;
      if (change && tracks > 0) {
        session.set_switch(*session.track(1), whost::Session::kMute, -1);
        change->changed_ns.store(pass_clock_ns(), std::memory_order_relaxed);
        change->changes.fetch_add(1, std::memory_order_release);
      }
    }
    // To the next timer's slot, or 100 ms so that a signal is seen.
    const whost::Micros now = whost::monotonic_now();
    whost::Micros until = now + 100000, due;
    if (timers.next_due(&due) && due < until) until = due;
    if (until > now) {
      timespec ts;
      ts.tv_sec = (time_t)(until / 1000000u);
      ts.tv_nsec = (long)(until % 1000000u) * 1000;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    if (g_stop) break;
    if (g_change) continue; // made before the timers that are due
    timers.run_due(whost::monotonic_now());
  }
  g_meter = nullptr;
  entry(instance, nullptr);
  timers = whost::TimerQueue();
  dlclose(module);
  return 0;
}
