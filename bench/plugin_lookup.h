// What the bench's plug-ins (the anchor's and the limit's) share: the
// stand-in host's system functions, found through the function that the
// host program exports by name, typed lookups of them, and the entry's work.
#ifndef WENDAL_BENCH_PLUGIN_LOOKUP_H
#define WENDAL_BENCH_PLUGIN_LOOKUP_H

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "mirko/winapi.h"
#include "plugin/hostapi.h"

namespace bench_plugin {

typedef void *(*Lookup)(const char *name);
typedef DWORD (*GetPrivateProfileString_t)(LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD, LPCSTR);
typedef UINT_PTR (*SetTimer_t)(HWND, UINT_PTR, UINT, TIMERPROC);
typedef BOOL (*KillTimer_t)(HWND, UINT_PTR);

// The function of that name as an F, or null.
template <class F> F function(Lookup lookup, const char *name) {
  void *p = lookup ? lookup(name) : nullptr;
  F f = nullptr;
  if (p) memcpy(&f, &p, sizeof f);
  return f;
}

// The host's lookup of its system functions, or null outside the host.
inline Lookup system_lookup() {
  void *getter = dlsym(RTLD_DEFAULT, "mirkoGetAPPAPIFunc");
  if (!getter) return nullptr;
  void *(*get)();
  memcpy(&get, &getter, sizeof get);
  void *lookup = get();
  Lookup l = nullptr;
  if (lookup) memcpy(&l, &lookup, sizeof l);
  return l;
}

// The host's functions that a bench plug-in uses, its settings (the
// section of the host's ini file named after the plug-in), and the 20 ms
// timer that runs its passes, as ours runs from its own.
struct HostFunctions {
  get_ini_file_t ini_file = nullptr;
  GetPrivateProfileString_t profile = nullptr;
  SetTimer_t set_timer = nullptr;
  KillTimer_t kill_timer = nullptr;
  const char *section = "";
  UINT_PTR timer = 0;

  // False when the host lacks one of them, or speaks another version.
  bool find(PluginInfo *info, const char *section_name) {
    if (info->version != WENDAL_PLUGIN_VERSION || !info->lookup) return false;
    const Lookup sys = system_lookup();
    ini_file = function<get_ini_file_t>(info->lookup, "get_ini_file");
    profile = function<GetPrivateProfileString_t>(sys, "GetPrivateProfileString");
    set_timer = function<SetTimer_t>(sys, "SetTimer");
    kill_timer = function<KillTimer_t>(sys, "KillTimer");
    section = section_name;
    return ini_file && profile && set_timer && kill_timer;
  }
  std::string setting(const char *key, const char *def) const {
    char buf[4096];
    profile(section, key, def, buf, sizeof buf, ini_file());
    return std::string(buf);
  }
  // The "port" setting, or 0 when it is missing or out of range.
  int port() const {
    const int p = atoi(setting("port", "0").c_str());
    return p > 0 && p <= 65535 ? p : 0;
  }
  bool start_timer(TIMERPROC pump) {
    timer = set_timer(nullptr, 0, 20, pump);
    return timer != 0;
  }
  void stop_timer() {
    if (timer && kill_timer) kill_timer(nullptr, timer);
    timer = 0;
  }
};

// The plug-in entry's work: info null unloads; a second load without an
// unload stops what the first one started.
inline int enter(PluginInfo *info, bool running, int (*start)(PluginInfo *), void (*stop)()) {
  if (!info) {
    stop();
    return 0;
  }
  if (running) stop();
  return start(info);
}

} // namespace bench_plugin

#endif
