// The anchor as a plug-in of the stand-in host: the server of
// anchor_handler.h, pumped by MHD_run from a 20 ms timer that the host
// lends, as ours is pumped from its own. Loaded by bench_pump_host like our
// plug-in, so that the pass figures of the two servers come from one host
// program. Its settings are the [bench_anchor] section of the host's ini
// file: port, root, reply_file, files (fd or memory).
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "bench/anchor_handler.h"
#include "bench/plugin_lookup.h"
#include "mirko/winapi.h"
#include "plugin/hostapi.h"

namespace {

using namespace bench_plugin;

AnchorHandler *g_handler = nullptr;
MHD_Daemon *g_daemon = nullptr;
HostFunctions g_host;

void CALLBACK pump(HWND, UINT, UINT_PTR, DWORD) {
  if (g_daemon) MHD_run(g_daemon);
}

void stop() {
  g_host.stop_timer();
  if (g_daemon) MHD_stop_daemon(g_daemon);
  g_daemon = nullptr;
  delete g_handler;
  g_handler = nullptr;
}

int start(PluginInfo *info) {
  if (!g_host.find(info, "bench_anchor")) return 0;
  const int port = g_host.port();
  g_handler = new (std::nothrow) AnchorHandler;
  if (!g_handler || !port ||
      !g_handler->configure(g_host.setting("root", ""), g_host.setting("reply_file", ""),
                            g_host.setting("files", "fd"))) {
    fprintf(stderr, "bench_anchor_plugin: no port, root or whole reply_file in [bench_anchor]\n");
    stop();
    return 0;
  }
  g_daemon = g_handler->start(port);
  if (!g_daemon) {
    fprintf(stderr, "bench_anchor_plugin: could not start on port %d\n", port);
    stop();
    return 0;
  }
  return g_host.start_timer(pump) ? 1 : (stop(), 0);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int WendalPluginEntry(HINSTANCE,
                                                                        PluginInfo *info) {
  return enter(info, g_daemon != nullptr, start, stop);
}
