// The plug-in's entry point and the globals it sets up at load.
#ifndef WENDAL_MAIN_H
#define WENDAL_MAIN_H

#include "mirko/winapi.h"
#include "plugin/hostapi.h"

#if defined(_WIN32)
#define WENDAL_EXPORT __declspec(dllexport)
#else
#define WENDAL_EXPORT __attribute__((visibility("default")))
#endif

class wwwServer;

// Load (info not null): 1 when the plug-in is loaded and its web service runs,
// 0 when the load is refused. Unload (info null): stops the service, 0.
extern "C" WENDAL_EXPORT int WendalPluginEntry(HINSTANCE hInstance, PluginInfo *info);

// Sizes of the text settings, terminating NUL included.
enum { WENDAL_USERPASS_SIZE = 1024, WENDAL_WWWROOT_SIZE = 2048, WENDAL_HOSTNAMES_SIZE = 1024 };

extern HINSTANCE g_hInst;
extern int g_config_port;         // listening port, 8808 unless configured
extern int g_config_cache_expire; // seconds of file expiry, 3600 unless configured; 0 = no-cache
extern char g_config_userpass[WENDAL_USERPASS_SIZE]; // "user:password"; empty = no authentication
extern char g_wwwroot[WENDAL_WWWROOT_SIZE]; // web root folder, no trailing separator by default
extern HWND g_main_hwnd;                    // target of numeric commands
extern wwwServer *g_server;                 // the one server while loaded, owned
extern UINT_PTR g_timer;                    // identifier of the timer that pumps it

// Names that browsers may use for this machine besides its addresses,
// "localhost", ".local" names and its own host name: comma-separated.
extern char g_config_hostnames[WENDAL_HOSTNAMES_SIZE];
// Non-zero: commands that pages of other sites make browsers send are served.
extern int g_config_allowcrosssite;

#endif
