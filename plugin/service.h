// Starting and stopping the web service, and the timer that pumps it.
// Everything runs on the thread that calls the entry point (the host's UI
// thread): the timer is a thread timer without a window.
#ifndef WENDAL_SERVICE_H
#define WENDAL_SERVICE_H

#include "mirko/winapi.h"

// Last step of a successful load: the server, its listening port on
// g_config_port and the 20 ms timer. A port that cannot be opened is not an
// error: the plug-in stays loaded and serves nothing.
void wendal_service_start();
// Unload: kills the timer and destroys the server. Harmless when nothing runs.
void wendal_service_stop();
// The timer callback: one non-blocking turn of the server, if there is one.
void CALLBACK TimerProc(HWND hwnd, UINT message, UINT_PTR id, DWORD time);
// References to the module the service's passes have taken so far (for
// tests: a pass takes one only when it calls the host).
int wendal_service_module_holds();

#endif
