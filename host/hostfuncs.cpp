/*
 * Implements the functions a plug-in calls back into and the two lookups that hand them out by
 * name. The calls work on the one HostContext behind g_ctx: a track handle is resolved by
 * track_of, the Session does the work, and the context's clock supplies the time where one is
 * needed. Numeric commands meet in run_command, which runs the action and then tells the listener.
 * session() and now() do not test for a context, so one must be set before anything reaches them.
 */
#include "host/hostfuncs.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#if !defined(_WIN32)
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

#include <algorithm>

#include "host/actions.h"
#include "host/settings.h"
#include "plugin/hostapi.h"

namespace whost {
namespace {

// Borrowed, not owned: the context must outlive every call the plug-in can make. It is a global
// because the lent functions have no parameter to carry it.
HostContext *g_ctx = nullptr;

// What the main window handle points at; nothing reads it.
struct MainWindow {
  int unused;
} g_main_window;

Micros now() {
  return g_ctx->clock();
}
Session &session() {
  return *g_ctx->session;
}
// Null without a context; the callers turn a null track into false, 0.0 or a null pointer instead
// of touching the session.
Track *track_of(MediaTrack *h) {
  return g_ctx ? session().from_handle(h) : nullptr;
}

// ---- the Windows-style functions ----------------------------------------
// Lent to a plug-in's binding on systems without them; on Windows the
// plug-in calls the system's own.
#if !defined(_WIN32)

LPSTR w_lstrcpyn(LPSTR dst, LPCSTR src, int n) {
  if (!dst || !src) return nullptr;
  // With no room even for the terminator, dst is left untouched.
  if (n <= 0) return dst;
  int i = 0;
  // n counts the terminator: with n = 4, "abcdef" is copied as "abc".
  for (; i < n - 1 && src[i]; ++i)
    dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

DWORD w_GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD out_size,
                                LPCSTR file) {
  return profile_get_string(section, key, def, out, out_size, file);
}

UINT w_GetPrivateProfileInt(LPCSTR section, LPCSTR key, INT def, LPCSTR file) {
  return profile_get_int(section, key, def, file);
}

// The module's file name: the program for no handle, else one of the
// modules this host loaded; 0 for any other handle.
DWORD w_GetModuleFileName(HINSTANCE module, LPSTR out, DWORD out_size) {
  if (!out || out_size == 0) return 0;
  std::string path;
  if (!module) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink neither terminates its result nor reports a cut, so a completely filled buffer is
    // taken as a cut path and refused.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return 0;
    path.assign(buf, static_cast<size_t>(n));
  } else {
    void *h = module;
    // dlinfo may only be given a real dlopen handle, so the value is first looked up among the
    // modules the host recorded.
    if (!g_ctx ||
        std::find(g_ctx->modules.begin(), g_ctx->modules.end(), h) == g_ctx->modules.end())
      return 0;
    link_map *map = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return 0;
    path = map->l_name;
  }
  // Strictly less, to leave room for the terminator: a path of 10 characters needs out_size 11.
  // With out_size 10 the caller gets 9 characters and the result 10.
  if (path.size() < out_size) {
    memcpy(out, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  // Cut to fit and still terminated; the full size says it was cut.
  memcpy(out, path.data(), out_size - 1);
  out[out_size - 1] = 0;
  return out_size;
}

UINT_PTR w_SetTimer(HWND hwnd, UINT_PTR id, UINT period_ms, TIMERPROC proc) {
  return g_ctx ? g_ctx->timers->set(hwnd, id, period_ms, proc, now()) : 0;
}

BOOL w_KillTimer(HWND hwnd, UINT_PTR id) {
  return g_ctx && g_ctx->timers->kill(hwnd, id);
}

LRESULT w_SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM) {
  // The whole wparam is the command id, not split into words. The command runs inside this call,
  // so it is finished when the plug-in gets its 0.
  if (hwnd == main_window() && msg == WM_COMMAND && g_ctx)
    run_command(static_cast<int>(static_cast<INT_PTR>(wparam)));
  return 0;
}

#endif

// ---- the host functions --------------------------------------------------

void h_CSurf_OnRecord() {
  // Recording goes straight to the session and not through run_command, so the listener has to be
  // told here.
  session().record(now());
  if (g_ctx->commands) g_ctx->commands->command_run(1013, "Record");
}
const char *h_get_ini_file() {
  // The pointer is into the context's own string and holds only while ini_path is unchanged.
  return g_ctx->ini_path.c_str();
}
void h_guidToString(const WendalGUID *g, char *dest) {
  if (!dest) return;
  if (!g) {
    dest[0] = 0;
    return;
  }
  guid_to_text(*g, dest);
}
HWND h_GetMainHwnd() {
  return main_window();
}
int h_GetPlayState() {
  return session().play_state();
}
double h_GetCursorPosition() {
  return session().cursor();
}
int h_GetSetRepeat(int v) {
  // A negative v only asks for the state; zero and above set it.
  return v < 0 ? session().repeat() : session().set_repeat(v);
}
const char *h_GetTrackInfo(INT_PTR index, int *flags) {
  // The index is one below the session's own numbering: -1 reaches track 0 and, with 8 tracks, 7
  // reaches track 8.
  if (index < -1 || index >= session().num_tracks()) return nullptr;
  Track *t = session().track(static_cast<int>(index) + 1);
  if (flags) *flags = session().flags(*t);
  return t->s.name.c_str();
}
MediaTrack *h_CSurf_TrackFromID(int id, bool) {
  return session().handle(id);
}
bool h_GetTrackUIVolPan(MediaTrack *h, double *volume, double *pan) {
  Track *t = track_of(h);
  if (!t) return false;
  if (volume) *volume = t->s.volume;
  if (pan) *pan = t->s.pan;
  return true;
}
void *h_GetSetMediaTrackInfo(MediaTrack *h, const char *name, void *value) {
  Track *t = track_of(h);
  return t ? session().get_set(*t, name, value, now()) : nullptr;
}
double h_GetPlayPosition() {
  return session().play_position(now());
}
void h_format_timestr(double seconds, char *buf, int len) {
  if (!buf || len <= 0) return;
  // Written as a negated comparison so that NaN, which fails every comparison, becomes 0 just as a
  // negative time does.
  if (!(seconds >= 0.0) || seconds > 1e9) seconds = 0.0;
  // Rounds to the nearest millisecond before splitting, so the parts carry correctly: 59.9996
  // becomes 60000 and prints as "1:00.000". Minutes are not folded into hours.
  long ms = static_cast<long>(seconds * 1000.0 + 0.5);
  snprintf(buf, static_cast<size_t>(len), "%ld:%02ld.%03ld", ms / 60000, ms / 1000 % 60, ms % 1000);
}
int h_GetNumTracks() {
  return session().num_tracks();
}
void h_Undo_OnStateChangeEx(const char *description, int, int) {
  session().add_undo_point(description);
}
void h_CSurf_FlushUndo(bool) {} // this host keeps no pending changes
double h_CSurf_OnVolumeChangeEx(MediaTrack *h, double v, bool relative, bool) {
  Track *t = track_of(h);
  return t ? session().set_volume(*t, v, relative) : 0.0;
}
double h_CSurf_OnPanChangeEx(MediaTrack *h, double v, bool relative, bool) {
  Track *t = track_of(h);
  return t ? session().set_pan(*t, v, relative) : 0.0;
}
// One plain function per switch, all of the same signature; the switch is fixed at compile time
// because the plug-in passes only the track and the value.
template <Session::Switch W> bool h_switch(MediaTrack *h, int v) {
  Track *t = track_of(h);
  return t ? session().set_switch(*t, W, v) : false;
}
// These constants give the instances the h_ names that the table in host_api_lookup builds from
// its list.
const CSurf_OnTrackIntChange_t h_CSurf_OnMuteChange = h_switch<Session::kMute>;
const CSurf_OnTrackIntChange_t h_CSurf_OnSelectedChange = h_switch<Session::kSelected>;
const CSurf_OnTrackIntChange_t h_CSurf_OnSoloChange = h_switch<Session::kSolo>;
const CSurf_OnTrackIntChange_t h_CSurf_OnFXChange = h_switch<Session::kFx>;
const CSurf_OnTrackIntChange_t h_CSurf_OnRecArmChange = h_switch<Session::kRecArm>;

// Copies the bits of a function pointer into a void pointer, which relies on both having the same
// size.
template <typename F> void *address(F f) {
  void *p;
  memcpy(&p, &f, sizeof p);
  return p;
}

struct Named {
  const char *name;
  void *address;
};

} // namespace

void set_host_context(HostContext *ctx) {
  g_ctx = ctx;
}

HWND main_window() {
  // Without a real window, the address of a static object serves as a handle that is never null
  // and stays the same.
  if (g_ctx && g_ctx->window) return g_ctx->window;
  return reinterpret_cast<HWND>(&g_main_window);
}

// Needs a context. An unknown id runs nothing but is still reported, with a null name; a known one
// is reported after its action has run.
void run_command(int id) {
  const Action *a = find_action(id);
  if (a) a->run(session(), now());
  if (g_ctx->commands) g_ctx->commands->command_run(id, a ? a->name : nullptr);
}

void *host_api_lookup(const char *name) {
  // Each h_<name> of its list type.
#define WHOST_ENTRY(name, type) {#name, address<type>(h_##name)},
  // Built once, on the first call. Passing each function as its listed type makes the compiler
  // reject one whose signature does not match.
  static const Named table[] = {WENDAL_HOST_FUNCTIONS_ALL(WHOST_ENTRY)};
#undef WHOST_ENTRY
  // Refusing every name while no context is set keeps a plug-in from binding functions that would
  // use a null one.
  if (!name || !g_ctx) return nullptr;
  for (const Named &n : table)
    if (strcmp(n.name, name) == 0) return n.address;
  return nullptr;
}

bool enter_plugin(PluginEntry entry, HINSTANCE instance, const std::string &path) {
  // The record lives only for the entry call, so a plug-in must copy what it wants to keep from
  // it.
  PluginInfo info;
  memset(&info, 0, sizeof info);
  info.version = WENDAL_PLUGIN_VERSION;
  info.lookup = host_api_lookup;
  if (entry(instance, &info) != 0) return true;
  fprintf(stderr, "wendal-host: the plug-in %s refused to load (its entry returned 0)\n",
          path.c_str());
  return false;
}

#if !defined(_WIN32)
// Unlike host_api_lookup, this answers before a context is set: those of its functions that use
// the context test for it themselves.
void *win_api_lookup(const char *name) {
  static const Named table[] = {
      {"lstrcpyn", address(w_lstrcpyn)},
      {"GetPrivateProfileString", address(w_GetPrivateProfileString)},
      {"GetPrivateProfileInt", address(w_GetPrivateProfileInt)},
      {"GetModuleFileName", address(w_GetModuleFileName)},
      {"SetTimer", address(w_SetTimer)},
      {"KillTimer", address(w_KillTimer)},
      {"SendMessage", address(w_SendMessage)},
  };
  if (!name) return reinterpret_cast<void *>(static_cast<uintptr_t>(256));
  for (const Named &n : table)
    if (strcmp(n.name, name) == 0) return n.address;
  return nullptr;
}

#endif

} // namespace whost
