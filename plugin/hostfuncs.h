// The host functions the plug-in calls, one pointer per function, named as
// the host names it. WendalPluginEntry binds them at load, in the order of
// this list (the host's main-window function comes fourth; it is called once
// during load and not kept).
#ifndef WENDAL_HOSTFUNCS_H
#define WENDAL_HOSTFUNCS_H

#include "plugin/hostapi.h"

extern CSurf_OnRecord_t CSurf_OnRecord;
extern get_ini_file_t get_ini_file;
extern guidToString_t guidToString;
extern GetPlayState_t GetPlayState;
extern GetCursorPosition_t GetCursorPosition;
extern GetSetRepeat_t GetSetRepeat;
extern GetTrackInfo_t GetTrackInfo;
extern CSurf_TrackFromID_t CSurf_TrackFromID;
extern GetTrackUIVolPan_t GetTrackUIVolPan;
extern GetSetMediaTrackInfo_t GetSetMediaTrackInfo;
extern GetPlayPosition_t GetPlayPosition;
extern format_timestr_t format_timestr;
extern GetNumTracks_t GetNumTracks;
extern Undo_OnStateChangeEx_t Undo_OnStateChangeEx;
extern CSurf_FlushUndo_t CSurf_FlushUndo;
extern CSurf_OnVolumeChangeEx_t CSurf_OnVolumeChangeEx;
extern CSurf_OnPanChangeEx_t CSurf_OnPanChangeEx;
extern CSurf_OnTrackIntChange_t CSurf_OnMuteChange;
extern CSurf_OnTrackIntChange_t CSurf_OnSelectedChange;
extern CSurf_OnTrackIntChange_t CSurf_OnSoloChange;
extern CSurf_OnTrackIntChange_t CSurf_OnFXChange;
extern CSurf_OnTrackIntChange_t CSurf_OnRecArmChange;

#endif
