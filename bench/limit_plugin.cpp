// The limit as a plug-in of the stand-in host: the pass of limit_loop.h,
// run from a 20 ms timer that the host lends, as ours runs from its own.
// Loaded by bench_pump_host like our plug-in, so that its pass figures come
// from the same host program, callback and sleep as ours: what the host's
// side of a pass costs is then in both. Its settings are the [bench_limit]
// section of the host's ini file: port and reply_file.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "bench/limit_loop.h"
#include "bench/plugin_lookup.h"
#include "mirko/winapi.h"
#include "plugin/hostapi.h"

namespace {

using namespace bench_plugin;

limit_loop::Limit *g_limit = nullptr;
int g_listener = -1;
HostFunctions g_host;

void CALLBACK pump(HWND, UINT, UINT_PTR, DWORD) {
  if (g_limit) g_limit->pass();
}

void stop() {
  g_host.stop_timer();
  delete g_limit;
  g_limit = nullptr;
  if (g_listener >= 0) close(g_listener);
  g_listener = -1;
}

int start(PluginInfo *info) {
  if (!g_host.find(info, "bench_limit")) return 0;
  const int port = g_host.port();
  std::ifstream f(g_host.setting("reply_file", ""), std::ios::binary);
  const std::string reply((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!port || reply.empty()) {
    fprintf(stderr, "bench_limit_plugin: no port or reply_file in [bench_limit]\n");
    return 0;
  }
  g_listener = limit_loop::listen_on(port);
  if (g_listener < 0) {
    fprintf(stderr, "bench_limit_plugin: could not listen on port %d\n", port);
    return 0;
  }
  g_limit = new (std::nothrow) limit_loop::Limit(g_listener, reply);
  if (!g_limit) {
    stop();
    return 0;
  }
  return g_host.start_timer(pump) ? 1 : (stop(), 0);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int WendalPluginEntry(HINSTANCE,
                                                                        PluginInfo *info) {
  return enter(info, g_limit != nullptr, start, stop);
}
