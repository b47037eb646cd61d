/*
 * Simulates a mixer and transport: the play position is computed from the time passed in, meters
 * follow a synthetic signal, and undo points are snapshots that share unchanged state. Edits of
 * mixer values and names end in changed, which drops the cached solo and mix values and tells the
 * listener. Play, pause, stop, record and go_to first bring the meters up to date, so that the
 * time already passed is judged by the old transport state. Meters otherwise move only when read.
 */
#include "host/session.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>

namespace whost {
namespace {

// M_PI is not in every C library's strict mode.
const double kPi = 3.14159265358979323846;

const char *const kNames[] = {"Drums",  "Bass", "Guitar",  "Keys",
                              "Vocals", "Pad",  "Strings", "Room"};

// Meters fall by 30 dB a second and read as silence below -90 dB; the held
// peak stays a second before it falls.
const double kFallPerSecond = 3000.0;
const int kFloor = -9000;
const Micros kHoldTime = 1000000;
// Longest track name kept, far beyond any the plug-in can send.
const size_t kMaxName = 4096;

WendalGUID random_guid(std::mt19937_64 &rng) {
  WendalGUID g;
  uint64_t a = rng(), b = rng();
  g.Data1 = static_cast<unsigned int>(a);
  g.Data2 = static_cast<unsigned short>(a >> 32);
  g.Data3 = static_cast<unsigned short>(((a >> 48) & 0x0FFF) | 0x4000); // version 4
  for (int i = 0; i < 8; ++i)
    g.Data4[i] = static_cast<unsigned char>(b >> (8 * i));
  // The top two bits become 10, the variant of a standard UUID: 0xFF turns into 0xBF.
  g.Data4[0] = static_cast<unsigned char>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// Leaves the GUID out, so restore does not rewrite or report a track for a different GUID alone.
bool same(const TrackState &a, const TrackState &b) {
  return a.name == b.name && a.volume == b.volume && a.pan == b.pan && a.mute == b.mute &&
         a.solo == b.solo && a.fx_enabled == b.fx_enabled && a.rec_armed == b.rec_armed &&
         a.selected == b.selected;
}

// Equal in every field, GUID too: a point may share the state only then.
bool identical(const TrackState &a, const TrackState &b) {
  return same(a, b) && a.guid.Data1 == b.guid.Data1 && a.guid.Data2 == b.guid.Data2 &&
         a.guid.Data3 == b.guid.Data3 && memcmp(a.guid.Data4, b.guid.Data4, 8) == 0;
}

int to_hundredths(double amplitude) {
  // The cut-off also keeps zero away from log10. Above it, an amplitude of 1.0 gives 0 and 0.5
  // gives -602.
  if (amplitude <= 1e-6) return kPeakSilence;
  return static_cast<int>(lround(2000.0 * log10(amplitude)));
}

// A meter value falling for dt seconds, or silence once below the floor.
int fall(int value, double dt) {
  if (value == kPeakSilence) return value;
  double v = value - kFallPerSecond * dt;
  return v < kFloor ? kPeakSilence : static_cast<int>(v);
}

} // namespace

void guid_to_text(const WendalGUID &g, char *out) {
  snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7]);
}

Session::Session(int tracks, Micros now) {
  // The limit does not count the master: the loop below makes tracks + 1 entries, and an id is
  // also the index in tracks_.
  tracks = std::max(0, std::min(tracks, static_cast<int>(kMaxTracks)));
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (int id = 0; id <= tracks; ++id) {
    std::unique_ptr<Track> t(new Track);
    char name[32];
    if (id == 0)
      snprintf(name, sizeof name, "MASTER");
    else if (id <= 8)
      snprintf(name, sizeof name, "%s", kNames[id - 1]);
    else
      snprintf(name, sizeof name, "Track %d", id);
    t->s.name = name;
    t->s.guid = random_guid(rng);
    t->phase = 0.9 * id;
    t->meters_at = now;
    // The address serves as the key and as the plug-in's handle. It stays valid while tracks_
    // grows because each Track is on the heap, and it must be taken before the move below empties
    // t.
    ids_[t.get()] = id;
    tracks_.push_back(std::move(t));
  }
  // With this first point the history is not empty, so current_ has a point to refer to and undo
  // has a state to go back to.
  history_.push_back(UndoPoint{"Initial state", snapshot(nullptr)});
  history_bytes_ = bytes_added(history_.back(), nullptr);
}

Track *Session::track(int id) {
  if (id < 0 || id >= static_cast<int>(tracks_.size())) return nullptr;
  return tracks_[static_cast<size_t>(id)].get();
}

int Session::id_of(const Track *t) const {
  auto it = ids_.find(t);
  return it == ids_.end() ? -1 : it->second;
}

// The handle is only compared as a key, not dereferenced, until ids_ knows it; a stale or foreign
// pointer gives null.
Track *Session::from_handle(MediaTrack *h) {
  Track *t = reinterpret_cast<Track *>(h);
  return id_of(t) >= 0 ? t : nullptr;
}

int Session::flags(const Track &t) const {
  int f = 0;
  if (t.s.selected) f |= kTrackSelected;
  if (t.s.fx_enabled) f |= kTrackFxEnabled;
  if (t.s.mute) f |= kTrackMuted;
  if (t.s.solo) f |= kTrackSoloed;
  if (t.s.rec_armed) f |= kTrackRecArmed;
  return f;
}

// Both caches go on every change, since one track's solo silences the others and any level may be
// the loudest.
void Session::changed(Track &t) {
  any_solo_ = -1;
  mix_ = -1.0;
  if (listener_) listener_->track_changed(id_of(&t));
}

// The name decides the type behind value and behind the result: int for the I_ names, double for
// D_VOL and D_PAN, one byte for B_MUTE, text for P_NAME. The caller must supply that many bytes.
// The result points into the track itself, so it shows later changes, and the P_NAME pointer holds
// only until the name is next assigned.
void *Session::get_set(Track &t, const char *name, const void *value, Micros now) {
  if (!name) return nullptr;
  struct IntAttr {
    const char *name;
    int TrackState::*field;
  };
  static const IntAttr ints[] = {{"I_SOLO", &TrackState::solo},
                                 {"I_FXEN", &TrackState::fx_enabled},
                                 {"I_RECARM", &TrackState::rec_armed},
                                 {"I_SELECTED", &TrackState::selected}};
  for (const IntAttr &a : ints)
    if (strcmp(name, a.name) == 0) {
      if (value) {
        int v;
        // Copied rather than read through a cast pointer, so value need not be aligned for an int.
        memcpy(&v, value, sizeof v);
        t.s.*a.field = v;
        changed(t);
      }
      return &(t.s.*a.field);
    }
  if (strcmp(name, "P_NAME") == 0) {
    if (value) {
      const char *text = static_cast<const char *>(value);
      // At most kMaxName bytes are looked at, so longer text is cut there.
      t.s.name.assign(text, strnlen(text, kMaxName));
      changed(t);
    }
    return const_cast<char *>(t.s.name.c_str());
  }
  if (strcmp(name, "GUID") == 0) {
    if (value) memcpy(&t.s.guid, value, sizeof t.s.guid);
    return &t.s.guid;
  }
  if (strcmp(name, "D_VOL") == 0 || strcmp(name, "D_PAN") == 0) {
    bool vol = name[2] == 'V';
    if (value) {
      double v;
      memcpy(&v, value, sizeof v);
      // The setters clamp, so the value read back through the result can differ from the one
      // written.
      vol ? set_volume(t, v, false) : set_pan(t, v, false);
    }
    return vol ? &t.s.volume : &t.s.pan;
  }
  if (strcmp(name, "B_MUTE") == 0) {
    if (value) set_switch(t, kMute, *static_cast<const unsigned char *>(value) ? 1 : 0);
    return &t.s.mute;
  }
  bool held = strcmp(name, "I_PEAKINFO_H") == 0;
  if (held || strcmp(name, "I_PEAKINFO") == 0) {
    if (value) return nullptr; // meters are read-only
    // Done even while a spike shows, so the signal's own values go on moving underneath and are
    // current when the spike ends.
    update_meter(t, now);
    if (now < t.spike_until) return &t.spike;
    return held ? &t.peak_hold : &t.peak;
  }
  return nullptr;
}

double Session::set_volume(Track &t, double v, bool relative) {
  double n = relative ? t.s.volume + v : v;
  // A NaN or infinite result leaves the volume as it was and reports no change. Otherwise it is
  // clamped: 1.0 plus a relative 5.0 ends at kMaxVolume.
  if (isfinite(n)) {
    t.s.volume = std::max(0.0, std::min(n, kMaxVolume));
    changed(t);
  }
  return t.s.volume;
}

double Session::set_pan(Track &t, double v, bool relative) {
  double n = relative ? t.s.pan + v : v;
  if (isfinite(n)) {
    t.s.pan = std::max(-1.0, std::min(n, 1.0));
    changed(t);
  }
  return t.s.pan;
}

bool Session::set_switch(Track &t, Switch which, int v) {
  bool on = false;
  switch (which) {
  case kMute:
    on = t.s.mute = v < 0 ? !t.s.mute : v > 0;
    break;
  case kSolo:
  case kFx:
  case kRecArm:
  case kSelected: {
    int TrackState::*f = which == kSolo     ? &TrackState::solo
                         : which == kFx     ? &TrackState::fx_enabled
                         : which == kRecArm ? &TrackState::rec_armed
                                            : &TrackState::selected;
    // These fields are ints that get_set can fill with other values; a toggle takes any non-zero
    // one to 0, so 2 becomes 0 and then 1.
    t.s.*f = v < 0 ? !(t.s.*f) : v > 0;
    on = t.s.*f != 0;
    break;
  }
  }
  changed(t);
  return on;
}

// Paused is tested first and gives the frozen base; stopped gives the cursor; otherwise the time
// since play_since_ is added to the base. With repeat on, a base of 230 s and 15 s elapsed make
// 245, which wraps to 5.
double Session::play_position(Micros now) const {
  if (play_state_ & kPlayPaused) return play_base_;
  if (!(play_state_ & kPlayPlaying)) return cursor_;
  // A time read before the transport started counts as no time at all.
  Micros elapsed = now > play_since_ ? now - play_since_ : 0;
  double p = play_base_ + static_cast<double>(elapsed) / 1e6;
  if (repeat_ && p >= kLength) p = fmod(p, kLength);
  return p;
}

int Session::set_repeat(int v) {
  // A value outside 0 to 2 also gets an n here, but the next line returns before it is used.
  int n = v == 2 ? !repeat_ : v != 0;
  if (v < 0 || v > 2) return repeat_;
  if (n != repeat_) {
    repeat_ = n;
    if (listener_) listener_->transport_changed();
  }
  return repeat_;
}

void Session::play(Micros now) {
  if ((play_state_ & kPlayPlaying) && !(play_state_ & kPlayPaused)) return;
  update_meters(now);
  if (play_state_ & kPlayPaused) {
    // Resuming keeps play_base_, where pause froze the position, and leaves the recording bit
    // alone. A start from stop takes the cursor instead.
    play_state_ = (play_state_ & ~kPlayPaused) | kPlayPlaying;
  } else {
    play_base_ = cursor_;
    play_state_ = kPlayPlaying;
  }
  play_since_ = now;
  if (listener_) listener_->transport_changed();
}

void Session::pause(Micros now) {
  update_meters(now);
  if (play_state_ & kPlayPaused) {
    play_state_ = (play_state_ & ~kPlayPaused) | kPlayPlaying;
    play_since_ = now;
  } else if (play_state_ & kPlayPlaying) {
    // The position must be read before the state changes: once the paused bit is set,
    // play_position returns play_base_ itself.
    play_base_ = play_position(now);
    play_state_ = (play_state_ & ~kPlayPlaying) | kPlayPaused;
  } else {
    // Pausing a stopped transport parks it at the cursor, and the next pause starts it from there.
    play_base_ = cursor_;
    play_state_ = kPlayPaused;
  }
  if (listener_) listener_->transport_changed();
}

void Session::stop(Micros now) {
  update_meters(now);
  if (play_state_ == 0) return;
  // The cursor was not moved by playing, so the position falls back to where it last stood.
  play_state_ = 0;
  if (listener_) listener_->transport_changed();
}

void Session::record(Micros now) {
  if (play_state_ & kPlayRecording) {
    stop(now);
    return;
  }
  update_meters(now);
  // Read while the old base, start time and state still stand; recording then goes on from the
  // current position, whether playing, paused or stopped.
  play_base_ = play_position(now);
  play_since_ = now;
  play_state_ = kPlayPlaying | kPlayRecording;
  if (listener_) listener_->transport_changed();
}

void Session::go_to(double seconds, Micros now) {
  update_meters(now);
  // Negative, NaN and infinite positions become 0.
  cursor_ = isfinite(seconds) && seconds > 0 ? seconds : 0.0;
  if (play_state_ & (kPlayPlaying | kPlayPaused)) {
    play_base_ = cursor_;
    // Without this the time already played would be added to the new position: after 10 s of
    // playing, a jump to 30 would read 40.
    play_since_ = now;
  }
  if (listener_) listener_->transport_changed();
}

// The point before's snapshot when no track changed since; otherwise a new
// one that shares the state of each track that did not.
std::shared_ptr<const Session::Snapshot> Session::snapshot(const UndoPoint *before) const {
  const Snapshot *old = before ? before->tracks.get() : nullptr;
  auto kept = [&](size_t i) {
    return old && i < old->size() && identical(*(*old)[i], tracks_[i]->s);
  };
  bool all = old && old->size() == tracks_.size();
  for (size_t i = 0; all && i < tracks_.size(); ++i)
    all = kept(i);
  // Handing out the same pointer is what lets bytes_added see that the point holds no new state.
  if (all) return before->tracks;
  std::shared_ptr<Snapshot> s = std::make_shared<Snapshot>();
  s->reserve(tracks_.size());
  for (size_t i = 0; i < tracks_.size(); ++i)
    s->push_back(kept(i) ? (*old)[i] : std::make_shared<const TrackState>(tracks_[i]->s));
  return s;
}

// Copies only the tracks that differ, so the listener hears of those alone. Meters and transport
// are not part of a snapshot and stay as they are.
void Session::restore(const Snapshot &s) {
  for (size_t i = 0; i < s.size() && i < tracks_.size(); ++i)
    if (!same(tracks_[i]->s, *s[i])) {
      tracks_[i]->s = *s[i];
      changed(*tracks_[i]);
    }
}

namespace {

size_t vector_bytes(const std::vector<std::shared_ptr<const TrackState>> &v) {
  return sizeof v + v.capacity() * sizeof v[0];
}

size_t state_bytes(const TrackState &t) {
  return sizeof t + t.name.capacity();
}

} // namespace

size_t Session::bytes_added(const UndoPoint &p, const UndoPoint *before) {
  size_t n = sizeof p + p.description.capacity();
  const Snapshot *old = before ? before->tracks.get() : nullptr;
  // Pointers are compared here and below, not contents; that is enough because snapshot reuses the
  // pointer of whatever did not change.
  if (old == p.tracks.get()) return n;
  n += vector_bytes(*p.tracks);
  for (size_t i = 0; i < p.tracks->size(); ++i)
    if (!old || i >= old->size() || (*old)[i] != (*p.tracks)[i]) n += state_bytes(*(*p.tracks)[i]);
  return n;
}

size_t Session::release(UndoPoint &p) {
  size_t n = sizeof p + p.description.capacity();
  // A count of 1 means that only p holds the snapshot. If two points share one, releasing the
  // first counts just its own description, and releasing the second counts the snapshot too, which
  // matches what bytes_added put on the total.
  if (p.tracks.use_count() == 1) {
    n += vector_bytes(*p.tracks);
    for (const auto &t : *p.tracks)
      if (t.use_count() == 1) n += state_bytes(*t);
  }
  p.tracks.reset();
  return n;
}

void Session::add_undo_point(const char *description) {
  // Drops the points that could still be redone. With 5 points and current_ at 2, points 4 and 3
  // are released; this comes before the erase so that their bytes leave the total.
  for (size_t i = history_.size(); i-- > current_ + 1;)
    history_bytes_ -= release(history_[i]);
  history_.erase(history_.begin() + static_cast<long>(current_) + 1, history_.end());
  const UndoPoint *before = history_.empty() ? nullptr : &history_.back();
  // The snapshot and its byte count both need before, which points into history_, so they are made
  // ahead of the push_back.
  UndoPoint p{description ? description : "", snapshot(before)};
  history_bytes_ += bytes_added(p, before);
  history_.push_back(std::move(p));
  // The newest point always stays; the oldest go first.
  size_t drop = 0;
  while (history_.size() - drop > 1 &&
         (history_.size() - drop > kMaxUndoPoints || history_bytes_ > kMaxUndoBytes))
    history_bytes_ -= release(history_[drop++]);
  history_.erase(history_.begin(), history_.begin() + static_cast<long>(drop));
  current_ = history_.size() - 1;
  if (listener_) listener_->undo_point(history_.back().description.c_str());
}

bool Session::undo() {
  if (current_ == 0) return false;
  // A point describes the change that led to it, so undo names the point it leaves and redo the
  // one it enters. The reference stays valid because undo removes nothing from history_.
  const std::string &undone = history_[current_].description;
  --current_;
  restore(*history_[current_].tracks);
  if (listener_) listener_->undo_moved(false, undone.c_str());
  return true;
}

bool Session::redo() {
  if (current_ + 1 >= history_.size()) return false;
  ++current_;
  restore(*history_[current_].tracks);
  if (listener_) listener_->undo_moved(true, history_[current_].description.c_str());
  return true;
}

bool Session::any_solo() const {
  if (any_solo_ < 0) {
    any_solo_ = 0;
    // Starts at 1: a solo on the master does not silence the other tracks.
    for (size_t i = 1; i < tracks_.size(); ++i)
      if (tracks_[i]->s.solo) any_solo_ = 1;
  }
  return any_solo_ != 0;
}

double Session::level(const Track &t, int id, double position) const {
  if (t.s.mute) return 0.0;
  if (any_solo() && !t.s.solo) return 0.0;
  // A slow wave under a train of decaying hits, at a tempo of its own per track.
  double beat = fmod(position * (1.0 + (id % 3) * 0.5), 1.0);
  double hits = exp(-4.0 * beat);
  // Swings between 0.10 and 0.40, so a track at unity gain stays at or below 0.40.
  double wave = 0.25 + 0.15 * sin(2.0 * kPi * 0.13 * position + t.phase);
  return t.s.volume * wave * (0.5 + 0.5 * hits);
}

// The loudest track's level, which the master carries.
double Session::mix(Micros now) const {
  // Spares a pass over all tracks for reads within the same millisecond; a time before mix_at_
  // does not use the cached value.
  if (mix_ >= 0.0 && now >= mix_at_ && now - mix_at_ < 1000) return mix_;
  double pos = play_position(now);
  double m = 0.0;
  for (size_t i = 1; i < tracks_.size(); ++i)
    m = std::max(m, level(*tracks_[i], static_cast<int>(i), pos));
  mix_ = m;
  mix_at_ = now;
  return m;
}

void Session::meter(Track &t, double amplitude, Micros now) {
  // A second read at the same time changes nothing, so reading both meters in turn does not make
  // them fall twice.
  if (now <= t.meters_at) return;
  double dt = static_cast<double>(now - t.meters_at) / 1e6;
  t.meters_at = now;
  // Rises at once but falls at the fixed rate: a peak of -600 reads -900 after 0.1 s without
  // signal.
  t.peak = std::max(to_hundredths(amplitude), fall(t.peak, dt));
  if (t.peak >= t.peak_hold) {
    t.peak_hold = t.peak;
    t.hold_since = now;
  } else if (now - t.hold_since > kHoldTime) {
    // Falls only after the hold time, and not below the momentary peak.
    t.peak_hold = std::max(t.peak, fall(t.peak_hold, dt));
  }
}

void Session::update_meter(Track &t, Micros now) {
  const int id = id_of(&t);
  if (id < 0 || now <= t.meters_at) return;
  // Pausing clears the playing bit, so a paused transport feeds silence and the meters fall as
  // they do after a stop.
  const bool running = (play_state_ & kPlayPlaying) != 0;
  double a = 0.0;
  if (running && id == 0)
    a = t.s.mute ? 0.0 : mix(now) * t.s.volume;
  else if (running)
    a = level(t, id, play_position(now));
  meter(t, a, now);
}

void Session::transient(Track &t, int hundredths, Micros now) {
  t.spike = hundredths;
  t.spike_until = now + kTransientLength;
}

// Called before every change of the transport, which the mix depends on.
void Session::update_meters(Micros now) {
  for (auto &t : tracks_)
    update_meter(*t, now);
  // Cleared after the loop, since updating the master may fill the cache again with a mix of the
  // old transport state.
  mix_ = -1.0;
}

} // namespace whost
