// The limit as a plug-in of the stand-in host: the pass of limit_loop.h,
// run from a 20 ms timer that the host lends, as ours runs from its own.
// Loaded by bench_pump_host like our plug-in, so that its pass figures come
// from the same host program, callback and sleep as ours: what the host's
// side of a pass costs is then in both. Its settings are the [bench_limit]
// section of the host's ini file: port and reply_file.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "bench/limit_loop.h"
#include "mirko/winapi.h"
#include "plugin/hostapi.h"

namespace {

typedef void *(*Lookup)(const char *name);
typedef DWORD (*GetPrivateProfileString_t)(LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD, LPCSTR);
typedef UINT_PTR (*SetTimer_t)(HWND, UINT_PTR, UINT, TIMERPROC);
typedef BOOL (*KillTimer_t)(HWND, UINT_PTR);

limit_loop::Limit *g_limit = nullptr;
int g_listener = -1;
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
  if (g_limit) g_limit->pass();
}

void stop() {
  if (g_timer && g_kill_timer) g_kill_timer(nullptr, g_timer);
  g_timer = 0;
  delete g_limit;
  g_limit = nullptr;
  if (g_listener >= 0) close(g_listener);
  g_listener = -1;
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
    profile("bench_limit", key, def, buf, sizeof buf, ini_file());
    return std::string(buf);
  };
  const int port = atoi(setting("port", "0").c_str());
  std::ifstream f(setting("reply_file", ""), std::ios::binary);
  const std::string reply((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (port <= 0 || port > 65535 || reply.empty()) {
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
  if (g_limit) stop(); // a second load without an unload
  return start(info);
}
