/*
 * Plays the host inside a test process: its functions record their calls as text and answer from
 * the fields of the current FakeHost. The constructor makes the object current and points the
 * global platform function variables at the w_ functions; the destructor undoes both. The plain
 * functions find the object through host(), so one must exist whenever they run. Host functions
 * are handed out by name through lookup, while time passes only when tick_and_read calls the timer
 * procedure that SetTimer stored.
 */
#include "tests/fakehost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// The FakeHost constructed last; null once that one is destroyed.
FakeHost *s_current = nullptr;

FakeHost &host() {
  return *s_current;
}

// Spells null as "0" and other pointers as 0x with hex digits, so that expected log lines do not
// depend on how a C library prints %p.
std::string ptr_text(const void *p) {
  if (!p) return "0";
  char buf[32];
  snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)(uintptr_t)p);
  return buf;
}

// The host functions.
void f_CSurf_OnRecord() {
  host().log("CSurf_OnRecord()");
}
const char *f_get_ini_file() {
  host().log("get_ini_file()");
  return host().next_ini_path();
}
// dest must have room for 39 bytes: 38 characters with braces and dashes, and the NUL.
void f_guidToString(const WendalGUID *g, char *dest) {
  host().log("guidToString()");
  sprintf(dest, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g->Data1, g->Data2, g->Data3,
          g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6],
          g->Data4[7]);
}
HWND f_GetMainHwnd() {
  host().log("GetMainHwnd()");
  return host().main_hwnd;
}
int f_GetPlayState() {
  host().log("GetPlayState()");
  return host().play_state;
}
double f_GetCursorPosition() {
  host().log("GetCursorPosition()");
  return host().cursor_position;
}
int f_GetSetRepeat(int val) {
  host().log("GetSetRepeat(%d)", val);
  return host().repeat;
}
const char *f_GetTrackInfo(INT_PTR idx, int *flags) {
  // The incoming flags are logged too, so the caller has to pass a readable value.
  host().log("GetTrackInfo(%lld,%d)", (long long)idx, *flags);
  // Here the master is -1 and the first track is 0, one less than the position in tracks: idx -1
  // reads tracks[0], idx 2 reads tracks[3]. A null result leaves *flags as it was.
  const long long i = (long long)idx + 1;
  if (i < 0 || i >= (long long)host().tracks.size()) return nullptr;
  FakeTrack &t = host().tracks[(size_t)i];
  if (t.info_null) return nullptr;
  *flags = t.flags;
  return t.name.c_str();
}
MediaTrack *f_CSurf_TrackFromID(int idx, bool mcp_view) {
  host().log("CSurf_TrackFromID(%d,%d)", idx, (int)mcp_view);
  // Unlike in GetTrackInfo, idx is the position in tracks itself, with 0 for the master.
  if (idx < 0 || idx >= (int)host().tracks.size() || host().tracks[(size_t)idx].handle_null)
    return nullptr;
  return host().handle_of(idx);
}
bool f_GetTrackUIVolPan(MediaTrack *track, double *volume, double *pan) {
  const int i = host().index_of(track);
  // Logs what the caller had in both variables before they are overwritten, so they must be
  // initialised.
  host().log("GetTrackUIVolPan(%d,%f,%f)", i, *volume, *pan);
  *volume = host().tracks[(size_t)i].volume;
  *pan = host().tracks[(size_t)i].pan;
  return true;
}

// The written value as text, decoded by the attribute's type letter.
std::string stored_text(const char *name, const void *v) {
  char buf[64];
  switch (name[0]) {
  case 'B':
    snprintf(buf, sizeof(buf), "%u", *(const unsigned char *)v);
    return buf;
  case 'C':
    snprintf(buf, sizeof(buf), "%d", *(const signed char *)v);
    return buf;
  case 'D':
    snprintf(buf, sizeof(buf), "%g", *(const double *)v);
    return buf;
  case 'F':
    snprintf(buf, sizeof(buf), "%g", (double)*(const float *)v);
    return buf;
  case 'I':
    snprintf(buf, sizeof(buf), "%d", *(const int *)v);
    return buf;
  case 'P':
    return std::string("\"") + (const char *)v + "\"";
  default:
    // Other letters, as in G_GUID, give a question mark without reading the value.
    return "?";
  }
}

// Bytes to keep for a written attribute, chosen by the same letter as in stored_text; the widths
// of the two must agree. B and C values take the default of one byte.
size_t stored_size(const char *name) {
  switch (name[0]) {
  case 'D':
    return 8;
  case 'F':
  case 'I':
    return 4;
  default:
    return 1;
  }
}

void *f_GetSetMediaTrackInfo(MediaTrack *track, const char *name, void *set_value) {
  FakeHost &h = host();
  const int i = h.index_of(track);
  FakeTrack &t = h.tracks[(size_t)i];
  // A non-null set_value is a write and returns null; a null one is a read and returns a pointer
  // to the value.
  if (set_value) {
    h.log("GetSetMediaTrackInfo(%d,%s,set:%s)", i, name, stored_text(name, set_value).c_str());
    if (!strcmp(name, "P_NAME"))
      t.name = (const char *)set_value;
    else {
      const unsigned char *b = (const unsigned char *)set_value;
      // Keeps the raw bytes under the attribute's name, so a later read of that name gets back
      // what was written: 8 bytes for a D_ name, 4 for an I_ name.
      t.attrs[name].assign(b, b + stored_size(name));
    }
    return nullptr;
  }
  h.log("GetSetMediaTrackInfo(%d,%s,get)", i, name);
  // The pointers returned from here on lead into the FakeTrack itself, not to copies.
  if (!strcmp(name, "P_NAME")) return const_cast<char *>(t.name.c_str());
  if (!strcmp(name, "GUID") || !strcmp(name, "G_GUID")) return &t.guid;
  if (!strcmp(name, "I_PEAKINFO")) return t.has_peaks ? &t.peak : nullptr;
  if (!strcmp(name, "I_PEAKINFO_H")) return t.has_peaks ? &t.peak_h : nullptr;
  auto it = t.attrs.find(name);
  // An attribute that has no stored bytes reads as null, not as zero.
  return it == t.attrs.end() ? nullptr : it->second.data();
}
double f_GetPlayPosition() {
  host().log("GetPlayPosition()");
  return host().play_position;
}
void f_format_timestr(double tpos, char *buf, int buflen) {
  host().log("format_timestr(%f,%d)", tpos, buflen);
  // The answer is always the empty text; a buflen of 0 leaves buf untouched.
  if (buflen > 0) buf[0] = 0;
}
int f_GetNumTracks() {
  host().log("GetNumTracks()");
  // A num_tracks of 0 or more overrides the real count. Otherwise the master is left out: 9
  // entries in tracks give 8.
  return host().num_tracks >= 0 ? host().num_tracks : (int)host().tracks.size() - 1;
}
void f_Undo_OnStateChangeEx(const char *desc, int which, int track_parm) {
  host().log("Undo_OnStateChangeEx(\"%s\",%d,%d)", desc, which, track_parm);
}
void f_CSurf_FlushUndo(bool force) {
  host().log("CSurf_FlushUndo(%d)", (int)force);
}
// Returns the requested value and leaves the track's volume alone; a test that wants the new
// volume read back must set it in tracks.
double f_CSurf_OnVolumeChangeEx(MediaTrack *track, double value, bool relative, bool allow_gang) {
  host().log("CSurf_OnVolumeChangeEx(%d,%f,%d,%d)", host().index_of(track), value, (int)relative,
             (int)allow_gang);
  return value;
}
double f_CSurf_OnPanChangeEx(MediaTrack *track, double value, bool relative, bool allow_gang) {
  host().log("CSurf_OnPanChangeEx(%d,%f,%d,%d)", host().index_of(track), value, (int)relative,
             (int)allow_gang);
  return value;
}
// Makes a function that logs its own name, the track's index and the value, such as
// CSurf_OnMuteChange(2,1), and changes no track.
#define FAKE_INT_CHANGE(fn)                                                                        \
  bool f_##fn(MediaTrack *track, int value) {                                                      \
    host().log(#fn "(%d,%d)", host().index_of(track), value);                                      \
    return true;                                                                                   \
  }
FAKE_INT_CHANGE(CSurf_OnMuteChange)
FAKE_INT_CHANGE(CSurf_OnSelectedChange)
FAKE_INT_CHANGE(CSurf_OnSoloChange)
FAKE_INT_CHANGE(CSurf_OnFXChange)
FAKE_INT_CHANGE(CSurf_OnRecArmChange)
#undef FAKE_INT_CHANGE

void *fake_lookup(const char *name) {
  return host().lookup(name);
}

// The Windows-style functions, with the Windows meanings the plug-in relies on.
LPSTR w_lstrcpyn(LPSTR dst, LPCSTR src, int n) {
  // Copies go to a list of their own, so that calls holds no lstrcpyn lines.
  if (host().recording) host().copies.push_back("lstrcpyn(" + std::to_string(n) + ")");
  if (n <= 0) return dst;
  int i = 0;
  // n counts the NUL: with n 4, "hello" becomes "hel".
  for (; i < n - 1 && src[i]; i++)
    dst[i] = src[i];
  dst[i] = 0;
  return dst;
}
// Section and key match without regard to case. Null means that the caller's default applies,
// which differs from a key with an empty value.
const std::string *ini_value(LPCSTR section, LPCSTR key) {
  if (strcasecmp(section, "wendal_www")) return nullptr;
  for (auto &kv : host().ini)
    if (!strcasecmp(kv.first.c_str(), key)) return &kv.second;
  return nullptr;
}
DWORD w_GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD out_size,
                                LPCSTR file) {
  host().log("GetPrivateProfileString(%s,%s,\"%s\",%u,%s)", section, key, def, out_size, file);
  const std::string *v = ini_value(section, key);
  const char *src = v ? v->c_str() : def;
  // out_size is unsigned, so 0 has to leave before out_size - 1 wraps to a huge bound. The result
  // counts the characters stored, without the NUL.
  if (!out_size) return 0;
  DWORD i = 0;
  for (; i < out_size - 1 && src[i]; i++)
    out[i] = src[i];
  out[i] = 0;
  return i;
}
UINT w_GetPrivateProfileInt(LPCSTR section, LPCSTR key, INT def, LPCSTR file) {
  host().log("GetPrivateProfileInt(%s,%s,%d,%s)", section, key, def, file);
  const std::string *v = ini_value(section, key);
  // atoi takes the leading number, so "80x" gives 80 and a text without digits gives 0, not the
  // default.
  return v ? (UINT)atoi(v->c_str()) : (UINT)def;
}
DWORD w_GetModuleFileName(HINSTANCE module, LPSTR out, DWORD out_size) {
  host().log("GetModuleFileName(%s,%u)", ptr_text(module).c_str(), out_size);
  const std::string &p = host().module_path;
  if (!out_size) return 0;
  // The path fits only with its NUL: 10 characters need an out_size of 11. With 10 the buffer is
  // filled and 10 is returned, which is how a caller recognises a cut path.
  if (p.size() < out_size) {
    memcpy(out, p.c_str(), p.size() + 1);
    return (DWORD)p.size();
  }
  memcpy(out, p.data(), out_size);
  // With the flag set, the last byte keeps a path character and the buffer has no NUL, so callers
  // can be tested against both endings.
  if (!host().module_path_unterminated) out[out_size - 1] = 0;
  return out_size;
}
UINT_PTR w_SetTimer(HWND hwnd, UINT_PTR id, UINT period_ms, TIMERPROC proc) {
  host().log("SetTimer(%s,%llu,%u,%s)", ptr_text(hwnd).c_str(), (unsigned long long)id, period_ms,
             proc ? "proc" : "0");
  // Nothing is scheduled: the procedure is kept for tick_and_read to call, and the period appears
  // only in the log. A timer_id of 0 lets a test play a refused timer.
  host().timer_proc = proc;
  return host().timer_id;
}
BOOL w_KillTimer(HWND hwnd, UINT_PTR id) {
  host().log("KillTimer(%s,%llu)", ptr_text(hwnd).c_str(), (unsigned long long)id);
  return 1;
}
LRESULT w_SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  host().log("SendMessage(%s,%u,%lld,%lld)", ptr_text(hwnd).c_str(), msg,
             (long long)(INT_PTR)wparam, (long long)lparam);
  // Runs after the call is logged, so a test can change the host's state as the command would have
  // done.
  if (host().on_send_message) host().on_send_message();
  return 0;
}

struct NamedFunction {
  const char *name;
  void *address;
};

template <typename F> void *address(F f) {
  return reinterpret_cast<void *>(f);
}

// Each f_<name> of its list type.
#define FAKE_ENTRY(name, type) {#name, address<type>(f_##name)},
// Naming the type explicitly makes the compiler check each f_ function against the list: a missing
// function or a different signature does not build.
const NamedFunction kFunctions[] = {WENDAL_HOST_FUNCTIONS_ALL(FAKE_ENTRY)};
#undef FAKE_ENTRY

} // namespace

// The one literal copy of the names in the tests: the list that every table
// is made from is checked against it.
const std::vector<std::string> kHostFunctionNames = {
    "CSurf_OnRecord",     "get_ini_file",           "guidToString",
    "GetMainHwnd",        "GetPlayState",           "GetCursorPosition",
    "GetSetRepeat",       "GetTrackInfo",           "CSurf_TrackFromID",
    "GetTrackUIVolPan",   "GetSetMediaTrackInfo",   "GetPlayPosition",
    "format_timestr",     "GetNumTracks",           "Undo_OnStateChangeEx",
    "CSurf_FlushUndo",    "CSurf_OnVolumeChangeEx", "CSurf_OnPanChangeEx",
    "CSurf_OnMuteChange", "CSurf_OnSelectedChange", "CSurf_OnSoloChange",
    "CSurf_OnFXChange",   "CSurf_OnRecArmChange",
};

FakeHost::FakeHost(int ntracks) {
  info.version = WENDAL_PLUGIN_VERSION;
  info.lookup = fake_lookup;
  // One entry more than ntracks, because index 0 is the master. Track handles are the addresses of
  // these entries, so resizing tracks later can leave earlier handles dangling.
  tracks.resize((size_t)ntracks + 1);
  tracks[0].name = "Master Bus";
  for (int i = 0; i <= ntracks; i++) {
    FakeTrack &t = tracks[(size_t)i];
    if (i) t.name = "Track " + std::to_string(i);
    // Gives each track its own GUID: track 3 gets Data1 0x1003 and a last byte of 3.
    t.guid.Data1 = 0x1000u + (unsigned)i;
    t.guid.Data4[7] = (unsigned char)i;
  }
  s_current = this;
  lstrcpyn = w_lstrcpyn;
  GetPrivateProfileString = w_GetPrivateProfileString;
  GetPrivateProfileInt = w_GetPrivateProfileInt;
  GetModuleFileName = w_GetModuleFileName;
  SetTimer = w_SetTimer;
  KillTimer = w_KillTimer;
  SendMessage = w_SendMessage;
}

FakeHost::~FakeHost() {
  // When a newer FakeHost has taken over, the variables belong to it and must stay bound.
  if (s_current != this) return;
  s_current = nullptr;
  lstrcpyn = nullptr;
  GetPrivateProfileString = nullptr;
  GetPrivateProfileInt = nullptr;
  GetModuleFileName = nullptr;
  SetTimer = nullptr;
  KillTimer = nullptr;
  SendMessage = nullptr;
}

FakeHost *FakeHost::current() {
  return s_current;
}

void FakeHost::log(const char *format, ...) {
  // With recording off, on_call is not run either.
  if (!recording) return;
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  // The hook runs before the line is added, so calls still ends with the previous call when it
  // looks.
  if (on_call) on_call(buf);
  calls.push_back(buf);
}

// Hands over the lines so far and leaves both lists empty, so the next take holds only newer
// calls. The numbering of ini paths goes on.
std::vector<std::string> FakeHost::take_calls() {
  std::vector<std::string> out;
  out.swap(calls);
  copies.clear();
  return out;
}

// Also drops the ini paths: the next one is "ini#1" again, and pointers from next_ini_path are no
// longer valid.
void FakeHost::restart_log() {
  calls.clear();
  copies.clear();
  m_ini_paths.clear();
}

// Inverse of handle_of by pointer distance; track must be an entry of this object's tracks, as
// nothing checks the result.
int FakeHost::index_of(MediaTrack *track) const {
  return (int)(reinterpret_cast<const FakeTrack *>(track) - tracks.data());
}

MediaTrack *FakeHost::handle_of(int index) {
  return reinterpret_cast<MediaTrack *>(&tracks[(size_t)index]);
}

void *FakeHost::lookup(const char *name) {
  log("lookup(%s)", name ? name : "null");
  // The request is already logged here, so null and missing names show up in calls too. A name in
  // missing is refused even though kFunctions has it.
  if (!name || missing.count(name)) return nullptr;
  for (const NamedFunction &f : kFunctions)
    if (!strcmp(f.name, name)) return f.address;
  return nullptr;
}

const char *FakeHost::next_ini_path() {
  // Numbers each answer, so the text shows which call of get_ini_file a path came from.
  m_ini_paths.push_back("ini#" + std::to_string(m_ini_paths.size() + 1));
  return m_ini_paths.back().c_str();
}

// Alternates one timer call with a wait of up to 5 ms for data, at most 500 times, so a silent
// peer costs about 2.5 seconds of waiting. SetTimer must have been called first, as timer_proc is
// not checked. The result may be shorter than want, or longer, since a single recv can bring up to
// 4096 bytes.
std::string tick_and_read(FakeHost &host, int client, size_t want) {
  std::string got;
  for (int tick = 0; tick < 500 && got.size() < want; tick++) {
    host.timer_proc(nullptr, 0x113, host.timer_id, 0);
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(client, buf, sizeof(buf), 0);
    // A closed connection or an error ends the loop, and what has arrived so far is returned.
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}
