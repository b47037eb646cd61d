#include "plugin/service.h"

#include <new>

#include "plugin/main.h"
#include "plugin/status.h"
#include "plugin/wwwserver.h"
#include "tovlib/util.h"

// The timer runs without a window on the calling thread; identifier 0 lets
// the system choose one.
static const UINT kTickMs = 20;

void wendal_service_start() {
  TOV::open_socketlib();
  g_server = new (std::nothrow) wwwServer;
  // A port that cannot be opened leaves the plug-in loaded, serving nothing.
  if (g_server) g_server->addListenPort(g_config_port, 0);
  wendal_status_listen_started(g_server, g_config_port);
  g_timer = SetTimer(nullptr, 0, kTickMs, TimerProc);
}

// The socket library stays open, and g_timer keeps its value.
void wendal_service_stop() {
  KillTimer(nullptr, g_timer);
  delete g_server;
  g_server = nullptr;
  wendal_status_reset();
}

void CALLBACK TimerProc(HWND, UINT, UINT_PTR, DWORD) {
  if (g_server) g_server->run();
}
