// The functions the stand-in host lends a plug-in: the host functions of its
// PluginInfo lookup and the Windows-style system functions of its
// emulation-layer lookup, all working on one HostContext.
#ifndef WENDAL_HOST_HOSTFUNCS_H
#define WENDAL_HOST_HOSTFUNCS_H

#include <string>
#include <vector>

#include "host/session.h"
#include "host/timers.h"

namespace whost {

// Told of every numeric command the host receives and runs.
class CommandListener {
public:
  virtual ~CommandListener() {}
  // name is null for an id that is no action of this host.
  virtual void command_run(int id, const char *name) = 0;
};

struct HostContext {
  Session *session = nullptr;
  TimerQueue *timers = nullptr;
  std::string ini_path;                // what get_ini_file returns
  CommandListener *commands = nullptr; // may be null
  std::vector<void *> modules;         // dlopen handles lent as module handles
  HWND window = nullptr;               // a real main window (Windows); null: a stand-in handle
  Micros (*clock)() = monotonic_now;
};

// The context every lent function works on; set before a plug-in is loaded.
void set_host_context(HostContext *ctx);

// The host's main window: the context's window when it has one, else a
// handle that only the lent SendMessage understands.
HWND main_window();

// Runs a numeric command as the main window's WM_COMMAND handler does.
void run_command(int id);

// The host functions by name (the 23 a plug-in binds), or null.
void *host_api_lookup(const char *name);

// A plug-in's entry point.
typedef int (*PluginEntry)(HINSTANCE instance, PluginInfo *info);

// Calls entry with this host's record (its version and host_api_lookup):
// true when the plug-in runs; false, with a message naming path on standard
// error, when it refuses to load.
bool enter_plugin(PluginEntry entry, HINSTANCE instance, const std::string &path);

#if !defined(_WIN32)
// The Windows-style functions by name, or null; 256 for a null name, the
// answer by which a plug-in's binding recognises a lookup it can use.
void *win_api_lookup(const char *name);
#endif

} // namespace whost

#endif
