// The plug-in's entry point: binds the host functions, reads the settings,
// works out the web root and starts the web service.
#include "plugin/main.h"

#include <cstring>

#include "plugin/hostfuncs.h"
#include "plugin/service.h"
#include "plugin/settingsreport.h"

HINSTANCE g_hInst = nullptr;
int g_config_port = 8808;
int g_config_cache_expire = 3600;
char g_config_userpass[WENDAL_USERPASS_SIZE];
char g_wwwroot[WENDAL_WWWROOT_SIZE];
char g_config_hostnames[WENDAL_HOSTNAMES_SIZE];
int g_config_allowcrosssite = 0;
HWND g_main_hwnd = nullptr;
wwwServer *g_server = nullptr;
UINT_PTR g_timer = 0;
WendalSettingsReport g_settings_report;

#define WENDAL_HOSTFUNC_DEFINE(name, type) type name;
#define WENDAL_HOSTFUNC_NONE(name, type)
WENDAL_HOST_FUNCTIONS(WENDAL_HOSTFUNC_DEFINE, WENDAL_HOSTFUNC_NONE)
#undef WENDAL_HOSTFUNC_DEFINE
#undef WENDAL_HOSTFUNC_NONE

namespace {

typedef void *(*LookupFunc)(const char *name);

// Looks up name and stores the result in slot, null included. True when the
// host has the function.
template <typename F> bool bind(LookupFunc lookup, const char *name, F &slot) {
  slot = reinterpret_cast<F>(lookup(name));
  return slot != nullptr;
}

// The global of each kept host function carries the host's name for it; the
// one needed during load only goes to main_hwnd (of its type, or this does
// not compile).
#define WENDAL_BIND_KEPT(name, type) &&bind(lookup, #name, name)
#define WENDAL_BIND_LOAD_ONLY(name, type) &&bind(lookup, #name, static_cast<type &>(main_hwnd))

// Binds in the host's table order and stops at the first name the host
// lacks: no further name is looked up, and what was bound before keeps its
// value. The main-window function is only needed during load.
bool bind_host_functions(LookupFunc lookup, GetMainHwnd_t &main_hwnd) {
  return true WENDAL_HOST_FUNCTIONS(WENDAL_BIND_KEPT, WENDAL_BIND_LOAD_ONLY);
}

#undef WENDAL_BIND_KEPT
#undef WENDAL_BIND_LOAD_ONLY

const char kSection[] = "wendal_www";
const char kRootFolder[] = "wendal_www_root";
// The module path may take only this much of g_wwwroot, so that the folder
// name always fits behind its last separator.
const DWORD kModulePathLimit = 1984;
static_assert(kModulePathLimit + sizeof(kRootFolder) <= WENDAL_WWWROOT_SIZE,
              "the default web root must fit");

// Every read asks the host for the settings file afresh. Settings that do
// nothing, or not what they seem to, are noted in g_settings_report.
void read_settings() {
  g_settings_report.clear();
  GetPrivateProfileString(kSection, "userpass", "", g_config_userpass, sizeof(g_config_userpass),
                          get_ini_file());
  g_config_port = (int)GetPrivateProfileInt(kSection, "port", g_config_port, get_ini_file());
  g_config_cache_expire =
      (int)GetPrivateProfileInt(kSection, "cacheexpire", g_config_cache_expire, get_ini_file());
  GetPrivateProfileString(kSection, "wwwroot", "", g_wwwroot, sizeof(g_wwwroot), get_ini_file());
  char text[WENDAL_HOSTNAMES_SIZE];
  GetPrivateProfileString(kSection, "hostnames", "", text, sizeof(text), get_ini_file());
  wendal_clean_hostnames(text, g_config_hostnames, sizeof(g_config_hostnames), &g_settings_report);
  GetPrivateProfileString(kSection, "allowcrosssite", "", text, 64, get_ini_file());
  g_config_allowcrosssite = wendal_read_flag("allowcrosssite", text, &g_settings_report);
  // The numbers' texts, for what the integer reads cannot tell.
  GetPrivateProfileString(kSection, "port", "", text, 64, get_ini_file());
  wendal_check_port(text, g_config_port, &g_settings_report);
  GetPrivateProfileString(kSection, "cacheexpire", "", text, 64, get_ini_file());
  wendal_check_cacheexpire(text, g_config_cache_expire, &g_settings_report);
  wendal_check_userpass(g_config_userpass, &g_settings_report);
}

// The folder "wendal_www_root" beside the module file. Both separators count
// on every build; without one the result is the relative folder name alone.
void build_default_wwwroot(HINSTANCE hInstance) {
  g_wwwroot[0] = 0;
  GetModuleFileName(hInstance, g_wwwroot, kModulePathLimit);
  g_wwwroot[kModulePathLimit - 1] = 0; // a cut path need not be terminated
  char *p = g_wwwroot + strlen(g_wwwroot);
  while (p > g_wwwroot && p[-1] != '\\' && p[-1] != '/')
    p--;
  memcpy(p, kRootFolder, sizeof(kRootFolder));
}

} // namespace

namespace {

int entry(HINSTANCE hInstance, PluginInfo *info) {
  g_hInst = hInstance;
  if (!info) {
    wendal_service_stop();
    return 0;
  }
  if (info->version != WENDAL_PLUGIN_VERSION || !info->lookup) return 0;

  GetMainHwnd_t main_hwnd = nullptr;
  if (!bind_host_functions(info->lookup, main_hwnd)) return 0;

  read_settings();
  if (!g_wwwroot[0]) build_default_wwwroot(hInstance);

  g_main_hwnd = main_hwnd();
  wendal_service_start();
  return 1;
}

} // namespace

// Nothing thrown (by a host function, or for want of memory) reaches the
// host: a load that throws is refused, and what it started is stopped.
extern "C" WENDAL_EXPORT int WendalPluginEntry(HINSTANCE hInstance, PluginInfo *info) {
  try {
    return entry(hInstance, info);
  } catch (...) {
  }
  try {
    wendal_service_stop();
  } catch (...) {
  }
  return 0;
}
