// A host for the tests: lends the plug-in its 23 functions through the
// PluginInfo lookup and fills the Windows-style function variables, keeps a
// small session of tracks, and records every call with its arguments, one
// line per call ("GetSetRepeat(-1)"), in call order.
#ifndef WENDAL_TESTS_FAKEHOST_H
#define WENDAL_TESTS_FAKEHOST_H

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mirko/winapi.h"
#include "plugin/hostapi.h"

struct FakeTrack {
  std::string name;
  bool info_null = false;   // GetTrackInfo gives null for it
  bool handle_null = false; // CSurf_TrackFromID gives null for it
  int flags = 0;
  double volume = 1.0, pan = 0.0;
  bool has_peaks = true; // I_PEAKINFO and I_PEAKINFO_H known
  int peak = -1500, peak_h = -1400;
  WendalGUID guid{};
  // Any other attribute, as its raw stored bytes (written by the SET form).
  std::map<std::string, std::vector<unsigned char>> attrs;
};

class FakeHost {
public:
  // A session with the master and `tracks` tracks named "Track 1" ...
  explicit FakeHost(int tracks = 5);
  ~FakeHost();
  FakeHost(const FakeHost &) = delete;
  FakeHost &operator=(const FakeHost &) = delete;

  // The host of the running test (the plug-in's calls land there).
  static FakeHost *current();

  // Loading: the record handed to the entry and what the lookup knows.
  PluginInfo info{};             // version 526, lookup of this host
  std::set<std::string> missing; // names the lookup answers with null
  HINSTANCE module = reinterpret_cast<HINSTANCE>(0x1000);
  std::string module_path = "/x/y/libwendal_www.so";
  bool module_path_unterminated = false; // a cut path comes back without NUL
  HWND main_hwnd = reinterpret_cast<HWND>(0x4242);
  std::map<std::string, std::string> ini; // keys of section "wendal_www"
  // Runs inside SendMessage, as a host's nested message loop would (a modal
  // dialog opened by an action); empty: nothing.
  std::function<void()> on_send_message;
  // Runs at every call that is logged, with its line (before it is kept),
  // e.g. to make a host function throw; empty: nothing.
  std::function<void(const std::string &)> on_call;
  UINT_PTR timer_id = 77;
  TIMERPROC timer_proc = nullptr; // the last one passed to SetTimer

  // The session.
  std::vector<FakeTrack> tracks; // [0] is the master
  int play_state = 0;
  double play_position = 12.5, cursor_position = 3.25;
  int repeat = 0;
  int num_tracks = -1; // GetNumTracks result; -1: tracks.size() - 1

  // Recording. lstrcpyn is recorded apart ("lstrcpyn(<n>)"), being a helper
  // that every command uses.
  bool recording = true;
  std::vector<std::string> calls;
  std::vector<std::string> copies;
  std::vector<std::string> take_calls();
  // Forgets every call, and numbers settings file paths from 1 again.
  void restart_log();
  void log(const char *format, ...) __attribute__((format(printf, 2, 3)));

  // Index of a track handle given out by CSurf_TrackFromID.
  int index_of(MediaTrack *track) const;
  MediaTrack *handle_of(int index);
  void *lookup(const char *name);
  const char *next_ini_path();

private:
  std::deque<std::string> m_ini_paths;
};

// Ticks the host's timer until the client socket has received `want` bytes
// or the server ends the stream, for at most 500 ticks of up to 5 ms each;
// what arrived.
std::string tick_and_read(FakeHost &host, int client, size_t want = std::string::npos);

// The 23 names in the order the plug-in binds them.
extern const std::vector<std::string> kHostFunctionNames;

#endif
