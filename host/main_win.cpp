// wendal-host.exe: the stand-in host on Windows. The session, actions, undo,
// meters and terminal monitor are those of the Linux program; here the
// plug-in calls the system's own functions, so the host gives it a real
// hidden top-level window whose procedure runs the numeric commands it
// sends, a message loop that runs the plug-in's thread timer, and the
// settings file through the system's profile functions.
#include <winsock2.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/hostfuncs.h"
#include "host/monitor.h"
#include "host/session.h"
#include "host/startup.h"
#include "host/statuswatch.h"

namespace {

const char kWindowClass[] = "wendal_host_main";

// Set by the console's control handler (another thread); the main thread
// sees it when the message posted with it wakes its loop.
volatile LONG g_stop = 0;
DWORD g_main_thread = 0;
// Set by the main thread once the plug-in is unloaded: a console that is
// closing waits for it before the system ends the process.
HANDLE g_unloaded = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    InterlockedExchange(&g_stop, 1);
    PostThreadMessageA(g_main_thread, WM_NULL, 0, 0);
    // The process ends as soon as a close, log-off or shut-down handler
    // returns: give the main thread its time to unload the plug-in first.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && g_unloaded)
      WaitForSingleObject(g_unloaded, 4000);
    return TRUE;
  default:
    return FALSE;
  }
}

LRESULT CALLBACK main_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
  case WM_COMMAND:
    whost::run_command(static_cast<int>(static_cast<INT_PTR>(wparam)));
    return 0;
  case WM_CLOSE:
    // Closed from outside (no one sees the window): quit as Ctrl+C does.
    InterlockedExchange(&g_stop, 1);
    return 0;
  default:
    return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

HWND create_main_window() {
  WNDCLASSA wc;
  memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = main_window_proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassA(&wc)) return nullptr;
  // A top-level window that is never shown.
  return CreateWindowExA(0, kWindowClass, "wendal-host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                         CW_USEDEFAULT, 320, 200, nullptr, nullptr, wc.hInstance, nullptr);
}

std::string program_dir() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return ".";
  std::string s(buf, n);
  size_t slash = s.find_last_of("\\/");
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

std::string default_ini() {
  const char *appdata = getenv("APPDATA");
  return std::string(appdata && *appdata ? appdata : ".") + "\\wendal\\wendal.ini";
}

// The system's profile functions look a bare name up in the Windows folder:
// the settings file is always named by its full path.
std::string full_path(const std::string &path) {
  char buf[MAX_PATH];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
  return n == 0 || n >= sizeof buf ? path : std::string(buf, n);
}

// The system's text for an error number, without its line end.
std::string system_message(DWORD error) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' '))
    n--;
  std::string text(buf, n);
  return text.empty() ? "error " + std::to_string(error)
                      : text + " (error " + std::to_string(error) + ")";
}

// Runs until a console event or WM_CLOSE: the plug-in's timer messages, the
// window's commands and the terminal output.
// With --verbose, the plug-in's status is asked on the same turns, on a
// socket that is never waited on.
void message_loop(whost::Monitor &monitor, whost::StatusWatch *status) {
  while (!g_stop) {
    if (status) status->tick(whost::monotonic_now());
    int wait = monitor.wait_ms(whost::monotonic_now());
    const int sw = status ? status->wait_ms(whost::monotonic_now()) : -1;
    if (sw >= 0 && (wait < 0 || sw < wait)) wait = sw;
    if (monitor.has_output()) wait = 0;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, wait < 0 ? INFINITE : (DWORD)wait, QS_ALLINPUT);
    MSG msg;
    while (!g_stop && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        InterlockedExchange(&g_stop, 1);
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    monitor.tick(whost::monotonic_now());
    if (monitor.has_output()) monitor.write_some(1);
  }
}

} // namespace

int main(int argc, char **argv) {
  whost::Options opt;
  const int done = whost::read_command_line(argc, argv, opt);
  if (done >= 0) return done;
  if (opt.ini.empty()) opt.ini = default_ini();
  if (opt.plugin.empty())
    opt.plugin = program_dir() + (sizeof(void *) == 8 ? "\\wendal_www64.dll" : "\\wendal_www.dll");
  opt.ini = full_path(opt.ini);
  // A full path, so that the plug-in learns where its own file lies.
  const std::string path = full_path(opt.plugin);

  WSADATA wsa;
  const bool sockets = WSAStartup(MAKEWORD(1, 1), &wsa) == 0;

  g_main_thread = GetCurrentThreadId();
  g_unloaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The thread's message queue exists before anyone may post to it.
  MSG peek;
  PeekMessageA(&peek, nullptr, 0, 0, PM_NOREMOVE);
  HWND window = create_main_window();
  if (!window || !SetConsoleCtrlHandler(on_console_event, TRUE)) {
    fprintf(stderr, "wendal-host: cannot create the main window or the console handler\n");
    return 1;
  }

  whost::Session session(opt.tracks, whost::monotonic_now());
  whost::Monitor monitor(session, opt.quiet);
  session.set_listener(&monitor);
  whost::HostContext ctx;
  ctx.session = &session;
  ctx.ini_path = opt.ini;
  ctx.commands = &monitor;
  ctx.window = window;
  whost::set_host_context(&ctx);

  // No message box when the DLL or one it needs is missing: the message
  // below says so.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    fprintf(stderr, "wendal-host: cannot open the plug-in %s: %s\n", path.c_str(),
            system_message(GetLastError()).c_str());
    return 1;
  }
  whost::PluginEntry entry =
      (whost::PluginEntry)(void *)GetProcAddress(module, "WendalPluginEntry");
  if (!entry) {
    fprintf(stderr, "wendal-host: %s has no WendalPluginEntry\n", path.c_str());
    FreeLibrary(module);
    return 1;
  }
  // What the plug-in prints while it loads is read for its word about the
  // port, and then shown as it would have been.
  whost::StdoutCapture capture;
  capture.begin();
  const bool loaded = whost::enter_plugin(entry, (HINSTANCE)module, path);
  const std::string said = capture.end();
  fputs(said.c_str(), stdout);
  if (!loaded) {
    FreeLibrary(module);
    return 1;
  }

  whost::StartupFacts facts;
  facts.plugin = path;
  facts.tracks = opt.tracks;
  whost::read_startup_settings(opt.ini, path, &facts);
  facts.report = whost::find_listen_report(said);
  facts.listening = whost::own_listening_ports();
  facts.addresses = sockets ? whost::ranked_addresses() : std::vector<std::string>{"127.0.0.1"};
  const int stop = whost::print_startup(facts, opt.qr, false);
  if (stop >= 0) {
    entry((HINSTANCE)module, nullptr);
    FreeLibrary(module);
    DestroyWindow(window);
    if (sockets) WSACleanup();
    return stop;
  }

  // Only a port this process is seen to listen on is asked: with the port
  // taken, the settings' port would be another program's.
  std::unique_ptr<whost::StatusWatch> status;
  if (opt.verbose && sockets && !facts.listening.empty())
    status.reset(new whost::StatusWatch(facts.listening[0], facts.userpass,
                                        [&monitor](const std::string &s) { monitor.verbose(s); }));
  else if (opt.verbose)
    monitor.verbose("--verbose shows nothing: this process has no listening socket to ask");
  message_loop(monitor, status.get());
  status.reset();

  entry((HINSTANCE)module, nullptr);
  FreeLibrary(module);
  DestroyWindow(window);
  if (!opt.quiet) printf("wendal-host: plug-in unloaded\n");
  fflush(stdout);
  SetEvent(g_unloaded);
  if (sockets) WSACleanup();
  return 0;
}
