// The simulated session the stand-in host offers the plug-in: tracks with
// their mixer state and meters, a transport, repeat, and an undo history.
// Time is passed in (monotonic microseconds) so that tests can drive it.
#ifndef WENDAL_HOST_SESSION_H
#define WENDAL_HOST_SESSION_H

#include <stddef.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/timers.h"
#include "plugin/hostapi.h"

namespace whost {

// Bits of the transport's play state.
enum { kPlayPlaying = 1, kPlayPaused = 2, kPlayRecording = 4 };

// Bits of a track's flags (GetTrackInfo).
enum {
  kTrackSelected = 2,
  kTrackFxEnabled = 4,
  kTrackMuted = 8,
  kTrackSoloed = 16,
  kTrackRecArmed = 64,
};

// Meters in hundredths of a dB; this is silence.
const int kPeakSilence = -120000;

// What an undo point restores.
struct TrackState {
  std::string name;
  WendalGUID guid;
  double volume = 1.0; // linear gain, 1.0 = 0 dB
  double pan = 0.0;    // -1 left .. +1 right
  bool mute = false;   // one byte, read as B_MUTE
  int solo = 0;
  int fx_enabled = 1;
  int rec_armed = 0;
  int selected = 0;
};

struct Track {
  TrackState s;
  int peak = kPeakSilence;      // momentary peak, I_PEAKINFO
  int peak_hold = kPeakSilence; // held peak, I_PEAKINFO_H
  Micros hold_since = 0;
  Micros meters_at = 0; // when peak and peak_hold were last brought up to date
  double phase = 0.0;   // of the synthetic signal, differs per track
  // A transient: both meters read `spike` until `spike_until`, then the
  // signal's values again (which it did not touch).
  int spike = kPeakSilence;
  Micros spike_until = 0;
};

// Told about every change, to show it; never called back into the session.
class SessionListener {
public:
  virtual ~SessionListener() {}
  virtual void transport_changed() {}
  virtual void track_changed(int id) { (void)id; }
  virtual void undo_point(const char *description) { (void)description; }
  virtual void undo_moved(bool redo, const char *description) {
    (void)redo;
    (void)description;
  }
};

class Session {
public:
  // Limits of the simulation.
  enum { kMaxTracks = 512, kMaxUndoPoints = 10000 };
  // The history is bounded by its bytes as well: points of a large session
  // with long names would otherwise take gigabytes. Oldest dropped first.
  static constexpr size_t kMaxUndoBytes = 64u << 20;
  static constexpr double kMaxVolume = 3.981071705534972; // +12 dB
  static constexpr double kLength = 240.0;                // seconds; repeat loops over it

  Session(int tracks, Micros now);

  void set_listener(SessionListener *l) { listener_ = l; }

  // Tracks: id 0 is the master, 1..num_tracks() the others.
  int num_tracks() const { return static_cast<int>(tracks_.size()) - 1; }
  Track *track(int id);
  int id_of(const Track *t) const; // -1 when t is not one of ours
  MediaTrack *handle(int id) { return reinterpret_cast<MediaTrack *>(track(id)); }
  Track *from_handle(MediaTrack *h); // null unless h is one of ours
  int flags(const Track &t) const;

  // Attribute access by name: a pointer to the value, or null for a name
  // this host does not know (or a read-only one on write). Writes copy from
  // value, which for P_NAME is the text itself.
  void *get_set(Track &t, const char *name, const void *value, Micros now);

  double set_volume(Track &t, double v, bool relative);
  double set_pan(Track &t, double v, bool relative);
  // v < 0 toggles, 0 clears, > 0 sets; the result is the new state.
  enum Switch { kMute, kSolo, kFx, kRecArm, kSelected };
  bool set_switch(Track &t, Switch which, int v);

  // Transport.
  int play_state() const { return play_state_; }
  double play_position(Micros now) const;
  double cursor() const { return cursor_; }
  int repeat() const { return repeat_; }
  int set_repeat(int v); // 0 off, 1 on, 2 toggles; returns the state
  void play(Micros now);
  void pause(Micros now); // toggles
  void stop(Micros now);
  void record(Micros now); // toggles recording, starting the transport
  void go_to(double seconds, Micros now);

  // Undo history: every point keeps its description and the tracks' state.
  // Points share the state that did not change since the point before, so
  // a point without changes costs little more than its description.
  void add_undo_point(const char *description);
  bool undo();
  bool redo();
  size_t undo_points() const { return history_.size(); }
  const std::string &undo_description(size_t i) const { return history_[i].description; }
  size_t undo_position() const { return current_; }
  // What the points hold, roughly, shared state counted once.
  size_t undo_bytes() const { return history_bytes_; }

  // Meters follow a synthetic signal while the transport runs and fall
  // when it stops. A read brings the meter read up to date (update_meter);
  // a change of the transport brings them all (update_meters).
  void update_meters(Micros now);
  void update_meter(Track &t, Micros now);
  // A transient of `hundredths` on t's meters, read for kTransientLength:
  // one tick of the plug-in's 20 ms timer, so that a client reading the
  // meters ten times a second mostly misses it.
  static constexpr Micros kTransientLength = 20000;
  void transient(Track &t, int hundredths, Micros now);

private:
  // The tracks' state at a point, immutable once taken: points share a
  // snapshot when nothing changed between them, and snapshots share the
  // state of each track that did not change.
  typedef std::vector<std::shared_ptr<const TrackState>> Snapshot;
  struct UndoPoint {
    std::string description;
    std::shared_ptr<const Snapshot> tracks;
  };
  // Bytes of a new point that it does not share with the point before, and
  // the bytes that dropping p frees: what only p holds. release empties p,
  // so points dropped one after the other count what they share once.
  static size_t bytes_added(const UndoPoint &p, const UndoPoint *before);
  static size_t release(UndoPoint &p);
  std::shared_ptr<const Snapshot> snapshot(const UndoPoint *before) const;
  void restore(const Snapshot &s);
  double level(const Track &t, int id, double position) const;
  bool any_solo() const;
  double mix(Micros now) const;
  void meter(Track &t, double amplitude, Micros now);
  void changed(Track &t);

  std::vector<std::unique_ptr<Track>> tracks_;
  std::unordered_map<const Track *, int> ids_; // handle to id, for lookups in constant time
  // Worked out again only after a change: whether a track is soloed, and
  // the loudest track's level at mix_at_ (the master's meter reads it; one
  // value serves for a millisecond).
  mutable int any_solo_ = -1; // -1 unknown
  mutable Micros mix_at_ = 0;
  mutable double mix_ = -1.0; // -1 unknown
  int play_state_ = 0;
  double cursor_ = 0.0;
  double play_base_ = 0.0; // position when the transport last started or was moved
  Micros play_since_ = 0;
  int repeat_ = 0;
  std::deque<UndoPoint> history_; // dropped at the front when full
  size_t history_bytes_ = 0;
  size_t current_ = 0;
  SessionListener *listener_ = nullptr;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 39 bytes with its NUL.
void guid_to_text(const WendalGUID &g, char *out);

} // namespace whost

#endif
