#include "plugin/service.h"

#include "plugin/main.h"

// The timer runs without a window on the calling thread; identifier 0 lets
// the system choose one.
static const UINT kTickMs = 20;

void wendal_service_start() {
  // The server and its listening port on g_config_port come with the request
  // handler (wwwServer); until then the timer ticks without a server.
  g_timer = SetTimer(nullptr, 0, kTickMs, TimerProc);
}

void wendal_service_stop() {
  KillTimer(nullptr, g_timer);
  // g_server is destroyed here once the request handler exists.
  g_server = nullptr;
}

void TimerProc(HWND, UINT, UINT_PTR, DWORD) {
  // One turn of g_server once the request handler exists; nothing without it.
}
