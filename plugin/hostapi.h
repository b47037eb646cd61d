// What the host lends the plug-in: the PluginInfo record passed to the entry
// point and the types of the functions fetched from it by name.
// Types only, so that a host implementation can include it too.
#ifndef WENDAL_HOSTAPI_H
#define WENDAL_HOSTAPI_H

#include "mirko/winapi.h"

#define WENDAL_PLUGIN_VERSION 526

// Opaque track handle.
class MediaTrack;

// The host's GUID value (16 bytes).
struct WendalGUID {
  unsigned int Data1;
  unsigned short Data2;
  unsigned short Data3;
  unsigned char Data4[8];
};

struct PluginInfo {
  int version;                       // must be WENDAL_PLUGIN_VERSION
  void *reserved1;                   // not read by the plug-in
  void *reserved2;                   // not read by the plug-in
  void *(*lookup)(const char *name); // function address by name, or null
};

// Function types, in the order the plug-in binds them.
typedef void (*CSurf_OnRecord_t)();
typedef const char *(*get_ini_file_t)();
typedef void (*guidToString_t)(const WendalGUID *g, char *dest);
typedef HWND (*GetMainHwnd_t)();
typedef int (*GetPlayState_t)();
typedef double (*GetCursorPosition_t)();
typedef int (*GetSetRepeat_t)(int val);
typedef const char *(*GetTrackInfo_t)(INT_PTR track, int *flags);
typedef MediaTrack *(*CSurf_TrackFromID_t)(int idx, bool mcp_view);
typedef bool (*GetTrackUIVolPan_t)(MediaTrack *track, double *volume, double *pan);
typedef void *(*GetSetMediaTrackInfo_t)(MediaTrack *track, const char *name, void *set_value);
typedef double (*GetPlayPosition_t)();
typedef void (*format_timestr_t)(double tpos, char *buf, int buflen);
typedef int (*GetNumTracks_t)();
typedef void (*Undo_OnStateChangeEx_t)(const char *desc, int which_states, int track_parm);
typedef void (*CSurf_FlushUndo_t)(bool force);
typedef double (*CSurf_OnVolumeChangeEx_t)(MediaTrack *track, double value, bool relative,
                                           bool allow_gang);
typedef double (*CSurf_OnPanChangeEx_t)(MediaTrack *track, double value, bool relative,
                                        bool allow_gang);
// Mute, selection, solo, effects and record-arm changes.
typedef bool (*CSurf_OnTrackIntChange_t)(MediaTrack *track, int value);

// The host functions, one entry each: name and type, in the order the
// plug-in binds them. KEPT(name, type) is a function the plug-in keeps a
// pointer to; LOAD_ONLY(name, type) one it calls during load only (the main
// window's, fourth). Every table of these functions is made from this list.
#define WENDAL_HOST_FUNCTIONS(KEPT, LOAD_ONLY)                                                     \
  KEPT(CSurf_OnRecord, CSurf_OnRecord_t)                                                           \
  KEPT(get_ini_file, get_ini_file_t)                                                               \
  KEPT(guidToString, guidToString_t)                                                               \
  LOAD_ONLY(GetMainHwnd, GetMainHwnd_t)                                                            \
  KEPT(GetPlayState, GetPlayState_t)                                                               \
  KEPT(GetCursorPosition, GetCursorPosition_t)                                                     \
  KEPT(GetSetRepeat, GetSetRepeat_t)                                                               \
  KEPT(GetTrackInfo, GetTrackInfo_t)                                                               \
  KEPT(CSurf_TrackFromID, CSurf_TrackFromID_t)                                                     \
  KEPT(GetTrackUIVolPan, GetTrackUIVolPan_t)                                                       \
  KEPT(GetSetMediaTrackInfo, GetSetMediaTrackInfo_t)                                               \
  KEPT(GetPlayPosition, GetPlayPosition_t)                                                         \
  KEPT(format_timestr, format_timestr_t)                                                           \
  KEPT(GetNumTracks, GetNumTracks_t)                                                               \
  KEPT(Undo_OnStateChangeEx, Undo_OnStateChangeEx_t)                                               \
  KEPT(CSurf_FlushUndo, CSurf_FlushUndo_t)                                                         \
  KEPT(CSurf_OnVolumeChangeEx, CSurf_OnVolumeChangeEx_t)                                           \
  KEPT(CSurf_OnPanChangeEx, CSurf_OnPanChangeEx_t)                                                 \
  KEPT(CSurf_OnMuteChange, CSurf_OnTrackIntChange_t)                                               \
  KEPT(CSurf_OnSelectedChange, CSurf_OnTrackIntChange_t)                                           \
  KEPT(CSurf_OnSoloChange, CSurf_OnTrackIntChange_t)                                               \
  KEPT(CSurf_OnFXChange, CSurf_OnTrackIntChange_t)                                                 \
  KEPT(CSurf_OnRecArmChange, CSurf_OnTrackIntChange_t)

// The same list, every entry as X(name, type).
#define WENDAL_HOST_FUNCTIONS_ALL(X) WENDAL_HOST_FUNCTIONS(X, X)

#define WENDAL_HOST_FUNCTION_ONE(name, type) +1
enum { WENDAL_HOST_FUNCTION_COUNT = 0 WENDAL_HOST_FUNCTIONS_ALL(WENDAL_HOST_FUNCTION_ONE) };
#undef WENDAL_HOST_FUNCTION_ONE

#endif
