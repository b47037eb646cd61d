#include "plugin/service.h"

#include <new>

#include "plugin/main.h"
#include "plugin/moduleref.h"
#include "plugin/status.h"
#include "plugin/wwwserver.h"
#include "support/hotpath.h"
#include "tovlib/util.h"

namespace {

// The timer runs without a window on the calling thread; identifier 0 lets
// the system choose one.
const UINT kTickMs = 20;

// Started and not stopped since.
bool s_running = false;

// The reference to the module taken by a pass whose server was stopped
// inside it. The host may have freed the library in there too, leaving this
// the last reference, which the plug-in's own code cannot give back and go
// on running: it is given back at the next call of the entry point, when
// the host holds one again.
void *s_kept_module = nullptr;

void release_kept_module() {
  wendal_module_release(s_kept_module);
  s_kept_module = nullptr;
}

// The reference of the pass under way, taken before its first command that
// goes to the host: looking the module up costs more than an idle pass
// itself, so a pass that calls the host for nothing takes none. One record,
// so that every pass touches one cache line of it.
struct PassHold {
  bool lazily = false; // a pass is under way and takes its reference on demand
  bool held = false;   // it has taken it
  void *module = nullptr;
};
PassHold s_pass;
int s_holds = 0;

void *hold_module() {
  s_holds++;
  return wendal_module_hold();
}

void hold_for_pass() {
  if (!s_pass.lazily || s_pass.held) return;
  s_pass.module = hold_module();
  s_pass.held = true;
}

} // namespace

void wendal_service_start() {
  release_kept_module();
  // A second load without an unload: the first server goes first, and its
  // port with it.
  if (s_running) wendal_service_stop();
  TOV::open_socketlib();
  g_server = new (std::nothrow) wwwServer;
  // A port that cannot be opened leaves the plug-in loaded, serving nothing.
  if (g_server) {
    g_server->before_host = hold_for_pass;
    g_server->streams.before_host = hold_for_pass;
    g_server->addListenPort(g_config_port, 0);
  }
  wendal_status_listen_started(g_server, g_config_port);
  g_timer = SetTimer(nullptr, 0, kTickMs, TimerProc);
  s_running = true;
}

// The socket library stays open, and g_timer keeps its value. A server whose
// pass is under way (the host unloads the plug-in from inside a call that a
// command made) is only marked: its TimerProc deletes it once run() returns.
void wendal_service_stop() {
  release_kept_module();
  KillTimer(nullptr, g_timer);
  s_running = false;
  wwwServer *server = g_server;
  g_server = nullptr;
  if (server && server->in_pass())
    server->request_stop();
  else
    delete server;
  wendal_status_reset();
}

int wendal_service_module_holds() {
  return s_holds;
}

ZUB_HOT_PATH void CALLBACK TimerProc(HWND, UINT, UINT_PTR, DWORD) {
  wwwServer *server = g_server;
  if (!server) return;
  // The pass holds the module from its first command on, for the rest of
  // its length: the host may free the library inside a call that a command
  // makes. A tick nested in a pass (a message loop inside a command) takes
  // its own reference at once; the pass around it has one already.
  const bool nested = s_pass.lazily;
  void *module = nested ? hold_module() : nullptr;
  if (!nested) {
    s_pass.lazily = true;
    s_pass.held = false;
    s_pass.module = nullptr;
  }
  // Nothing thrown reaches the host: the pass is abandoned, and the next one
  // runs.
  try {
    server->run();
  } catch (...) {
    server->abandon_pass();
  }
  if (!nested) {
    s_pass.lazily = false;
    module = s_pass.module;
    s_pass.module = nullptr;
  }
  // A tick nested in the server's own pass (a message loop inside a command)
  // leaves the server to that pass.
  if (server->stopping() && !server->in_pass()) {
    // Stopped inside a command, which took the reference; taken now should
    // the stop have come another way.
    if (!module) module = hold_module();
    try {
      delete server;
    } catch (...) {
    }
    wendal_module_release(s_kept_module);
    s_kept_module = module;
    return;
  }
  // The timer still runs, so the host still holds the module.
  if (module) wendal_module_release(module);
}
