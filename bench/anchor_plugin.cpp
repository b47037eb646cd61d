// The anchor as a plug-in of the stand-in host: the server of
// anchor_handler.h, pumped by MHD_run from a 20 ms timer that the host
// lends, as ours is pumped from its own. Loaded by bench_pump_host like our
// plug-in, so that the pass figures of the two servers come from one host
// program. Its settings are the [bench_anchor] section of the host's ini
// file: port, root, reply_file, files (fd or memory).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "bench/anchor_handler.h"
#include "mirko/winapi.h"
#include "plugin/hostapi.h"

namespace {

typedef void *(*Lookup)(const char *name);
typedef DWORD (*GetPrivateProfileString_t)(LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD, LPCSTR);
typedef UINT_PTR (*SetTimer_t)(HWND, UINT_PTR, UINT, TIMERPROC);
typedef BOOL (*KillTimer_t)(HWND, UINT_PTR);

AnchorHandler *g_handler = nullptr;
MHD_Daemon *g_daemon = nullptr;
UINT_PTR g_timer = 0;
KillTimer_t g_kill_timer = nullptr;

template <class F> F function(Lookup lookup, const char *name) {
  void *p = lookup ? lookup(name) : nullptr;
  F f = nullptr;
  if (p) memcpy(&f, &p, sizeof f);
  return f;
}

// The system functions the host lends: found through the function that the
// host program exports by name.
Lookup system_lookup() {
  void *getter = dlsym(RTLD_DEFAULT, "mirkoGetAPPAPIFunc");
  if (!getter) return nullptr;
  void *(*get)();
  memcpy(&get, &getter, sizeof get);
  void *lookup = get();
  Lookup l = nullptr;
  if (lookup) memcpy(&l, &lookup, sizeof l);
  return l;
}

void CALLBACK pump(HWND, UINT, UINT_PTR, DWORD) {
  if (g_daemon) MHD_run(g_daemon);
}

void stop() {
  if (g_timer && g_kill_timer) g_kill_timer(nullptr, g_timer);
  g_timer = 0;
  if (g_daemon) MHD_stop_daemon(g_daemon);
  g_daemon = nullptr;
  delete g_handler;
  g_handler = nullptr;
}

int start(PluginInfo *info) {
  if (info->version != WENDAL_PLUGIN_VERSION || !info->lookup) return 0;
  const Lookup sys = system_lookup();
  auto ini_file = function<get_ini_file_t>(info->lookup, "get_ini_file");
  auto profile = function<GetPrivateProfileString_t>(sys, "GetPrivateProfileString");
  auto set_timer = function<SetTimer_t>(sys, "SetTimer");
  g_kill_timer = function<KillTimer_t>(sys, "KillTimer");
  if (!ini_file || !profile || !set_timer || !g_kill_timer) return 0;
  auto setting = [&](const char *key, const char *def) {
    char buf[4096];
    profile("bench_anchor", key, def, buf, sizeof buf, ini_file());
    return std::string(buf);
  };
  const int port = atoi(setting("port", "0").c_str());
  g_handler = new (std::nothrow) AnchorHandler;
  if (!g_handler || port <= 0 || port > 65535 ||
      !g_handler->configure(setting("root", ""), setting("reply_file", ""),
                            setting("files", "fd"))) {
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
  g_timer = set_timer(nullptr, 0, 20, pump);
  return g_timer ? 1 : (stop(), 0);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int WendalPluginEntry(HINSTANCE,
                                                                        PluginInfo *info) {
  if (!info) {
    stop();
    return 0;
  }
  if (g_daemon) stop(); // a second load without an unload
  return start(info);
}
