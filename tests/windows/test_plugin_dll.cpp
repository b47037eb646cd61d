// Loads the Windows plug-in DLL the way the host does (LoadLibrary, then
// WendalPluginEntry with a PluginInfo record), pumps the thread's messages so
// that its timer runs the server, and talks HTTP to it on 127.0.0.1.
//
//   test_plugin_dll.exe [path of the DLL]   (default: the DLL beside this exe)
//
// Prints one line per check ("ok" or "FAIL" with both values) and exits 0
// only when every check passed. Every wait is bounded in time.
#include <winsock2.h>

#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "plugin/hostapi.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char *what, const std::string &got = "", const std::string &want = "") {
  if (ok) {
    printf("ok    %s\n", what);
    return;
  }
  g_failures++;
  printf("FAIL  %s\n      got:  \"%s\"\n      want: \"%s\"\n", what, got.c_str(), want.c_str());
}
void CheckEq(const std::string &got, const std::string &want, const char *what) {
  Check(got == want, what, got, want);
}

// ---- The host's side -------------------------------------------------------

std::string g_ini_path;
int g_play_state = 1;
double g_play_position = 12.5, g_cursor_position = 3.25;
int g_repeat = 0;
unsigned char g_mute = 5; // any non-zero byte reads as 1 on Windows
std::string g_names[3] = {"master", "Drums", std::string(300, 'n')};
int g_last_command = 0;
HWND g_main_window = nullptr;

struct FakeTrackHandle {
  int id;
};
FakeTrackHandle g_tracks[3] = {{0}, {1}, {2}};

void H_CSurf_OnRecord() {}
const char *H_get_ini_file() {
  return g_ini_path.c_str();
}
void H_guidToString(const WendalGUID *, char *dest) {
  strcpy(dest, "{00000000-0000-0000-0000-000000000000}");
}
HWND H_GetMainHwnd() {
  return g_main_window;
}
int H_GetPlayState() {
  return g_play_state;
}
double H_GetCursorPosition() {
  return g_cursor_position;
}
int H_GetSetRepeat(int v) {
  if (v >= 0) g_repeat = v;
  return g_repeat;
}
const char *H_GetTrackInfo(INT_PTR track, int *flags) {
  if (track < -1 || track > 1) return nullptr;
  *flags = 0;
  return g_names[track + 1].c_str();
}
MediaTrack *H_CSurf_TrackFromID(int idx, bool) {
  if (idx < 0 || idx > 2) return nullptr;
  return reinterpret_cast<MediaTrack *>(&g_tracks[idx]);
}
bool H_GetTrackUIVolPan(MediaTrack *, double *volume, double *pan) {
  *volume = 0.5;
  *pan = -0.25;
  return true;
}
void *H_GetSetMediaTrackInfo(MediaTrack *, const char *name, void *set_value) {
  if (strcmp(name, "B_MUTE") == 0) {
    if (set_value) g_mute = *(unsigned char *)set_value;
    return &g_mute;
  }
  return nullptr;
}
double H_GetPlayPosition() {
  return g_play_position;
}
void H_format_timestr(double, char *buf, int buflen) {
  if (buflen > 0) buf[0] = 0;
}
int H_GetNumTracks() {
  return 2;
}
void H_Undo_OnStateChangeEx(const char *, int, int) {}
void H_CSurf_FlushUndo(bool) {}
double H_CSurf_OnVolumeChangeEx(MediaTrack *, double v, bool, bool) {
  return v;
}
double H_CSurf_OnPanChangeEx(MediaTrack *, double v, bool, bool) {
  return v;
}
bool H_CSurf_OnTrackIntChange(MediaTrack *, int) {
  return true;
}
const CSurf_OnTrackIntChange_t H_CSurf_OnMuteChange = H_CSurf_OnTrackIntChange;
const CSurf_OnTrackIntChange_t H_CSurf_OnSelectedChange = H_CSurf_OnTrackIntChange;
const CSurf_OnTrackIntChange_t H_CSurf_OnSoloChange = H_CSurf_OnTrackIntChange;
const CSurf_OnTrackIntChange_t H_CSurf_OnFXChange = H_CSurf_OnTrackIntChange;
const CSurf_OnTrackIntChange_t H_CSurf_OnRecArmChange = H_CSurf_OnTrackIntChange;

template <typename F> void *Address(F f) {
  void *p;
  memcpy(&p, &f, sizeof p);
  return p;
}

struct HostFunction {
  const char *name;
  void *address;
};
// Each H_<name> of its list type.
#define HOST_FUNCTION(name, type) {#name, Address<type>(H_##name)},
const HostFunction kHostFunctions[] = {WENDAL_HOST_FUNCTIONS_ALL(HOST_FUNCTION)};
#undef HOST_FUNCTION
int g_lookups = 0;

void *Lookup(const char *name) {
  g_lookups++;
  for (const HostFunction &f : kHostFunctions)
    if (strcmp(f.name, name) == 0) return f.address;
  return nullptr;
}

typedef int (*EntryFn)(HINSTANCE, PluginInfo *);

// Set: the command kUnloadCommand unloads the plug-in and frees its library
// inside the message, as a host's "close" action would; cleared when done.
const int kUnloadCommand = 40999;
HMODULE g_unload_module = nullptr;
EntryFn g_unload_entry = nullptr;

// The main window: numeric commands arrive as WM_COMMAND.
LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND) {
    g_last_command = (int)wp;
    if ((int)wp == kUnloadCommand && g_unload_module) {
      g_unload_entry((HINSTANCE)g_unload_module, nullptr);
      FreeLibrary(g_unload_module);
      g_unload_module = nullptr;
    }
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// One turn of the host's message loop: whatever is queued (the plug-in's
// WM_TIMER among it) is dispatched, then a short wait for more.
void PumpMessages() {
  MSG msg;
  for (int i = 0; i < 100 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
}

// ---- The browser's side ----------------------------------------------------

struct Reply {
  bool complete = false;
  std::string status; // the status line
  std::string headers;
  std::string body;
  std::string ended; // why reading stopped, for a failure's message
};

// Sends one request on a fresh connection and reads one reply (framed by its
// Content-Length), pumping the host's messages meanwhile. At most 10 s.
Reply Exchange(int port, const std::string &request) {
  Reply reply;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return reply;
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons((u_short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(s, (sockaddr *)&a, sizeof(a));

  std::string in;
  size_t sent = 0;
  long long want_total = -1;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < 10000) {
    PumpMessages();
    if (sent < request.size()) {
      const int n = send(s, request.data() + sent, (int)(request.size() - sent), 0);
      if (n > 0)
        sent += (size_t)n;
      else if (WSAGetLastError() != WSAEWOULDBLOCK && WSAGetLastError() != WSAENOTCONN) {
        reply.ended = "send error " + std::to_string(WSAGetLastError());
        break;
      }
    }
    char buf[65536];
    int n;
    while ((n = recv(s, buf, sizeof(buf), 0)) > 0)
      in.append(buf, (size_t)n);
    if (n == 0) {
      reply.ended = "closed by the server";
      break;
    }
    if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK && WSAGetLastError() != WSAENOTCONN) {
      reply.ended = "receive error " + std::to_string(WSAGetLastError());
      break;
    }
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos && want_total < 0) {
      // The length header, its name in any letter case.
      std::string head = in.substr(0, end);
      for (char &c : head)
        c = (char)tolower((unsigned char)c);
      const size_t cl = head.find("\r\ncontent-length:");
      want_total =
          (long long)end + 4 + (cl != std::string::npos ? atoll(head.c_str() + cl + 17) : 0);
    }
    if (want_total >= 0 && (long long)in.size() >= want_total) {
      reply.ended = "complete";
      break;
    }
  }
  if (reply.ended.empty()) reply.ended = "timed out";
  closesocket(s);
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  const size_t line_end = in.find("\r\n");
  reply.status = in.substr(0, line_end);
  reply.headers = in.substr(line_end + 2, end + 2 - (line_end + 2));
  reply.body = in.substr(end + 4);
  reply.complete = want_total >= 0 && (long long)in.size() == want_total;
  return reply;
}

std::string Get(int port, const std::string &path, Reply *out = nullptr) {
  Reply r = Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (out) *out = r;
  return r.status;
}

// A free TCP port of the loopback interface, as the system picks one.
int PickPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(a);
  int port = 0;
  if (bind(s, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
    port = ntohs(a.sin_port);
  closesocket(s);
  return port;
}

bool WriteFileBytes(const std::wstring &path, const std::string &bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const BOOL ok = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &done, nullptr);
  CloseHandle(h);
  return ok && done == bytes.size();
}

std::wstring Widen(const std::string &s) {
  std::wstring w(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], (int)w.size());
  w.resize(n > 0 ? (size_t)n - 1 : 0);
  return w;
}

// The name that the narrow (ANSI) functions see in the bytes s.
std::wstring AnsiWiden(const std::string &s) {
  std::wstring w(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], (int)w.size());
  w.resize(n > 0 ? (size_t)n - 1 : 0);
  return w;
}

std::string ReadWholeFile(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    printf("FAIL  WSAStartup\n");
    return 1;
  }

  // The DLL: named on the command line, else the one beside this program.
  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, sizeof(exe));
  std::string dir = exe;
  dir = dir.substr(0, dir.find_last_of("\\/") + 1);
  const std::string dll =
      argc > 1 ? argv[1] : dir + (sizeof(void *) == 8 ? "wendal_www64.dll" : "wendal_www.dll");
  HMODULE module = LoadLibraryA(dll.c_str());
  Check(module != nullptr, "LoadLibrary of the plug-in", dll, "a module");
  if (!module) return 1;
  EntryFn entry = (EntryFn)(void *)GetProcAddress(module, "WendalPluginEntry");
  Check(entry != nullptr, "WendalPluginEntry is exported");
  if (!entry) return 1;

  WNDCLASSA wc;
  memset(&wc, 0, sizeof(wc));
  wc.lpfnWndProc = MainWindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "wendal_test_main";
  RegisterClassA(&wc);
  g_main_window = CreateWindowExA(0, wc.lpszClassName, "main", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
  Check(g_main_window != nullptr, "the host's main window exists");

  // A settings file and a web root in a folder of our own under %TEMP%.
  char tmp[MAX_PATH];
  GetTempPathA(sizeof(tmp), tmp);
  char work_name[64];
  snprintf(work_name, sizeof(work_name), "wendal_www_test_%lu_%lu", GetCurrentProcessId(),
           GetTickCount());
  const std::string work = std::string(tmp) + work_name;
  const std::string root = work + "\\root";
  CreateDirectoryA(work.c_str(), nullptr);
  CreateDirectoryA(root.c_str(), nullptr);
  CreateDirectoryA((root + "\\sub").c_str(), nullptr);
  g_ini_path = work + "\\wendal.ini";

  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = (char)(i * 7 + i / 251);
  const std::string umlaut_name = "\xC3\xBC"
                                  "ber.txt"; // "über.txt" in UTF-8
  Check(WriteFileBytes(Widen(root + "\\big.bin"), big), "web root: big.bin written");
  Check(WriteFileBytes(Widen(root + "\\" + umlaut_name), "umlaut\n"),
        "web root: a file with a non-ASCII name written");
  Check(WriteFileBytes(Widen(root + "\\busy.txt"), "being written\n"), "web root: busy.txt");
  Check(WriteFileBytes(Widen(root + "\\empty.txt"), ""), "web root: empty.txt");

  const int port = PickPort();
  Check(port > 0, "a free loopback port");
  char ini[4096];
  snprintf(ini, sizeof(ini), "[wendal_www]\r\nport=%d\r\ncacheexpire=0\r\nwwwroot=%s\r\n", port,
           root.c_str());
  Check(WriteFileBytes(Widen(g_ini_path), ini), "settings file written");

  // ---- Load with a web root of our own.
  PluginInfo info;
  memset(&info, 0, sizeof(info));
  info.version = 525;
  info.lookup = &Lookup;
  CheckEq(std::to_string(entry(module, &info)) + " " + std::to_string(g_lookups), "0 0",
          "version 525 is refused before any lookup");
  info.version = WENDAL_PLUGIN_VERSION;
  CheckEq(std::to_string(entry(module, &info)), "1", "load returns 1");
  CheckEq(std::to_string(g_lookups), "23", "23 host functions looked up");

  Reply r;
  CheckEq(Get(port, "/_/TRANSPORT;NTRACK", &r), "HTTP/1.1 200 OK", "command URL: status");
  CheckEq(r.body, "TRANSPORT\t1\t12.500000\t0\nNTRACK\t2\n", "command URL: TRANSPORT;NTRACK");
  Check(r.headers.find("Content-Type: text/plain\r\n") != std::string::npos,
        "command URL: text/plain", r.headers, "Content-Type: text/plain");

  // The 300-character name would make a line longer than its bound of 256,
  // which the Windows runtime's bounded printf would leave out entirely: the
  // listing shortens the name instead, so the line stays whole.
  Get(port, "/_/TRACK", &r);
  const std::string tail = "\t0\t0.500000\t-0.250000\t-120000\t-120000\n";
  const std::string first_two = "TRACK\t0\tMASTER" + tail + "TRACK\t1\tDrums" + tail;
  CheckEq(r.body.substr(0, first_two.size()), first_two, "TRACK: master and track 1");
  const std::string third = r.body.size() > first_two.size() ? r.body.substr(first_two.size()) : "";
  Check(third.compare(0, 13, "TRACK\t2\tnnnnn") == 0 && third.size() >= tail.size() &&
            third.size() <= 255 &&
            third.compare(third.size() - tail.size(), tail.size(), tail) == 0,
        "TRACK: a long name is shortened, the line stays whole within its bound", third,
        "TRACK\t2\tnnn...<all fields>\n, at most 255 characters");

  Get(port, "/_/GET/TRACK/1/B_MUTE", &r);
  CheckEq(r.body, "GET/TRACK/1/B_MUTE1\n", "a B value of 5 reads as 1");

  Get(port, "/_/1001", &r);
  CheckEq(std::to_string(g_last_command), "1001", "numeric command reaches the main window");

  CheckEq(Get(port, "/big.bin", &r), "HTTP/1.1 200 OK", "big file: status");
  Check(r.complete && r.body == big, "big file: every byte in order (block reading)",
        std::to_string(r.body.size()) + " bytes, " + r.ended,
        std::to_string(big.size()) + " bytes");

  CheckEq(Get(port, "/" + umlaut_name, &r), "HTTP/1.1 200 OK", "UTF-8 name: status");
  CheckEq(r.body, "umlaut\n", "UTF-8 name: opened through its wide-character name");

  CheckEq(Get(port, "/empty.txt", &r), "HTTP/1.1 200 OK", "empty file: status");
  Check(r.complete && r.body.empty(), "empty file: no body", r.body, "");

  // Another process writing the file: opening it sharing read access only is
  // refused (sharing violation), so it is opened sharing write access too.
  HANDLE writer = CreateFileW(Widen(root + "\\busy.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  Check(writer != INVALID_HANDLE_VALUE, "busy.txt held open for writing");
  CheckEq(Get(port, "/busy.txt", &r), "HTTP/1.1 200 OK", "file held by a writer: status");
  CheckEq(r.body, "being written\n", "file held by a writer: served");
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  CheckEq(Get(port, "/missing.txt"), "HTTP/1.1 404 NOT FOUND", "missing file: 404");
  CheckEq(Get(port, "/sub"), "HTTP/1.1 404 NOT FOUND", "folder: 404 (a folder does not open)");
  // Device names open a device in any folder: refused before any open. A
  // file by the name of a superscript port in the ANSI code page (which
  // wine lets exist) stays unopened too.
  const std::wstring superscript_file = Widen(root) + L"\\lpt\u00B2.txt";
  Check(WriteFileBytes(superscript_file, "port\n"), "web root: lpt2 with a superscript written");
  for (const char *device : {"/con", "/NUL.txt", "/aux.html", "/COM1.txt", "/lpt1", "/sub/con.txt",
                             "/CONIN$", "/prn", "/lpt\xB2.txt", "/lpt\xC2\xB2.txt", "/COM\xB9"}) {
    CheckEq(Get(port, device), "HTTP/1.1 404 NOT FOUND",
            (std::string("device name ") + device + ": 404").c_str());
  }

  CheckEq(std::to_string(entry(module, nullptr)), "0", "unload returns 0");
  CheckEq(Get(port, "/_/NTRACK"), "", "after unload nothing answers");

  // ---- Load again without "wwwroot": the folder beside the DLL.
  snprintf(ini, sizeof(ini), "[wendal_www]\r\nport=%d\r\n", port);
  WriteFileBytes(Widen(g_ini_path), ini);
  g_lookups = 0;
  CheckEq(std::to_string(entry(module, &info)), "1", "second load returns 1");
  char module_path[MAX_PATH];
  GetModuleFileNameA(module, module_path, sizeof(module_path));
  std::string beside = module_path;
  beside = beside.substr(0, beside.find_last_of("\\/") + 1) + "wendal_www_root\\index.html";
  const std::string index = ReadWholeFile(beside);
  Check(!index.empty(), "wendal_www_root\\index.html beside the DLL", beside, "a file");
  CheckEq(Get(port, "/index.html", &r), "HTTP/1.1 200 OK", "default web root: status");
  Check(r.complete && r.body == index, "default web root: index.html served",
        std::to_string(r.body.size()) + " bytes, " + r.ended,
        std::to_string(index.size()) + " bytes");
  CheckEq(std::to_string(entry(module, nullptr)), "0", "second unload returns 0");

  // ---- A web root named in the ANSI code page (as the settings file gives
  // it) and a file name in UTF-8 (as the browser sends it): one name, opened
  // through the wide-character path.
  const std::string ansi_root = work + "\\r\xE9s"; // "res" with an accent, code page 1252
  CreateDirectoryA(ansi_root.c_str(), nullptr);
  const std::wstring ansi_file = AnsiWiden(ansi_root) + L"\\" + Widen(umlaut_name);
  Check(WriteFileBytes(ansi_file, "ansi root\n"), "ANSI-named web root: a UTF-8 file name in it");
  snprintf(ini, sizeof(ini), "[wendal_www]\r\nport=%d\r\nwwwroot=%s\r\n", port, ansi_root.c_str());
  WriteFileBytes(Widen(g_ini_path), ini);
  CheckEq(std::to_string(entry(module, &info)), "1", "third load returns 1");
  CheckEq(Get(port, "/" + umlaut_name, &r), "HTTP/1.1 200 OK", "ANSI root, UTF-8 name: status");
  CheckEq(r.body, "ansi root\n", "ANSI root, UTF-8 name: the file");
  CheckEq(std::to_string(entry(module, nullptr)), "0", "third unload returns 0");
  DeleteFileW(ansi_file.c_str());
  RemoveDirectoryW(AnsiWiden(ansi_root).c_str());

  // ---- The host unloads the plug-in and frees its library inside the
  // message that a command sends: the pass that runs the command keeps its
  // code, and the module's last reference goes at the next call of the
  // entry point.
  CheckEq(std::to_string(entry(module, &info)), "1", "fourth load returns 1");
  g_unload_module = module;
  g_unload_entry = entry;
  Get(port, "/_/" + std::to_string(kUnloadCommand) + ";NTRACK", &r);
  Check(g_unload_module == nullptr, "a command unloaded the plug-in and freed its library");
  HMODULE again = nullptr;
  Check(GetModuleHandleExA(0, dll.c_str(), &again) != 0,
        "the module is still there after the pass");
  if (again) {
    EntryFn entry_again = (EntryFn)(void *)GetProcAddress(again, "WendalPluginEntry");
    CheckEq(std::to_string(entry_again(again, &info)), "1", "a load after that returns 1");
    CheckEq(std::to_string(entry_again(again, nullptr)), "0", "and its unload 0");
    FreeLibrary(again);
  }
  HMODULE gone = nullptr;
  Check(GetModuleHandleExA(0, dll.c_str(), &gone) == 0,
        "the module is gone once the host frees it");
  if (gone) FreeLibrary(gone);

  DestroyWindow(g_main_window);
  DeleteFileA((root + "\\big.bin").c_str());
  DeleteFileW(Widen(root + "\\" + umlaut_name).c_str());
  DeleteFileA((root + "\\busy.txt").c_str());
  DeleteFileA((root + "\\empty.txt").c_str());
  DeleteFileW(superscript_file.c_str());
  DeleteFileA(g_ini_path.c_str());
  RemoveDirectoryA((root + "\\sub").c_str());
  RemoveDirectoryA(root.c_str());
  RemoveDirectoryA(work.c_str());
  WSACleanup();

  printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
  return g_failures ? 1 : 0;
}
