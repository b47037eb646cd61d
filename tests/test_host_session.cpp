// The simulated session: transport, repeat, meters and undo, on a made-up clock.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "host/actions.h"
#include "host/session.h"

namespace {

using whost::Micros;
using whost::Session;
using whost::Track;

const Micros kStart = 5000000;
const Micros kSecond = 1000000;

struct Recorder : whost::SessionListener {
  std::vector<std::string> events;
  void transport_changed() override { events.push_back("transport"); }
  void track_changed(int id) override { events.push_back("track " + std::to_string(id)); }
  void undo_point(const char *d) override { events.push_back(std::string("point ") + d); }
  void undo_moved(bool redo, const char *d) override {
    events.push_back(std::string(redo ? "redo " : "undo ") + d);
  }
};

} // namespace

TEST(Session, TracksNamesAndGuids) {
  Session s(10, kStart);
  EXPECT_EQ(10, s.num_tracks());
  EXPECT_EQ("MASTER", s.track(0)->s.name);
  EXPECT_EQ("Track 9", s.track(9)->s.name);
  EXPECT_EQ(nullptr, s.track(11));
  EXPECT_EQ(nullptr, s.track(-1));
  char a[39], b[39];
  whost::guid_to_text(s.track(1)->s.guid, a);
  whost::guid_to_text(s.track(2)->s.guid, b);
  EXPECT_EQ(38u, strlen(a));
  EXPECT_EQ('{', a[0]);
  EXPECT_EQ('-', a[9]);
  EXPECT_STRNE(a, b);
  Session none(0, kStart);
  EXPECT_EQ(0, none.num_tracks());
  EXPECT_NE(nullptr, none.track(0));
  EXPECT_EQ(nullptr, s.from_handle(reinterpret_cast<MediaTrack *>(&none)));
}

TEST(Session, TransportStatesAndPositionInRealTime) {
  Session s(2, kStart);
  Recorder r;
  s.set_listener(&r);
  s.go_to(10.0, kStart);
  EXPECT_EQ(0, s.play_state());
  EXPECT_DOUBLE_EQ(10.0, s.play_position(kStart + kSecond)); // stopped: the cursor
  s.play(kStart);
  EXPECT_EQ(whost::kPlayPlaying, s.play_state());
  EXPECT_DOUBLE_EQ(12.5, s.play_position(kStart + 5 * kSecond / 2));
  EXPECT_DOUBLE_EQ(10.0, s.play_position(kStart - 1000)); // a clock read just before
  s.pause(kStart + 3 * kSecond);
  EXPECT_EQ(whost::kPlayPaused, s.play_state());
  EXPECT_DOUBLE_EQ(13.0, s.play_position(kStart + 9 * kSecond));
  s.pause(kStart + 9 * kSecond); // pause again resumes
  EXPECT_EQ(whost::kPlayPlaying, s.play_state());
  EXPECT_DOUBLE_EQ(14.0, s.play_position(kStart + 10 * kSecond));
  s.stop(kStart + 10 * kSecond);
  EXPECT_EQ(0, s.play_state());
  EXPECT_DOUBLE_EQ(10.0, s.play_position(kStart + 10 * kSecond)); // back at the cursor
  EXPECT_DOUBLE_EQ(10.0, s.cursor());
  s.record(kStart + 10 * kSecond); // recording starts the transport
  EXPECT_EQ(whost::kPlayPlaying | whost::kPlayRecording, s.play_state());
  s.pause(kStart + 11 * kSecond);
  EXPECT_EQ(whost::kPlayPaused | whost::kPlayRecording, s.play_state());
  s.record(kStart + 11 * kSecond); // and toggles off
  EXPECT_EQ(0, s.play_state());
  EXPECT_EQ(8u, r.events.size()); // one change each
}

TEST(Session, RepeatZeroOneTwoAndLooping) {
  Session s(1, kStart);
  EXPECT_EQ(1, s.set_repeat(2));
  EXPECT_EQ(1, s.repeat());
  EXPECT_EQ(1, s.set_repeat(1));
  EXPECT_EQ(0, s.set_repeat(2));
  EXPECT_EQ(0, s.set_repeat(0));
  EXPECT_EQ(0, s.set_repeat(7)); // no such value: unchanged
  s.go_to(Session::kLength - 1.0, kStart);
  s.play(kStart);
  EXPECT_DOUBLE_EQ(Session::kLength + 1.0, s.play_position(kStart + 2 * kSecond));
  s.set_repeat(1);
  EXPECT_DOUBLE_EQ(1.0, s.play_position(kStart + 2 * kSecond));
}

TEST(Session, SwitchesTakeNegativeAsToggle) {
  Session s(1, kStart);
  Track &t = *s.track(1);
  EXPECT_TRUE(s.set_switch(t, Session::kMute, 1));
  EXPECT_TRUE(s.set_switch(t, Session::kMute, 5));
  EXPECT_FALSE(s.set_switch(t, Session::kMute, -1));
  EXPECT_TRUE(s.set_switch(t, Session::kMute, -1));
  EXPECT_FALSE(s.set_switch(t, Session::kMute, 0));
  for (Session::Switch w : {Session::kSolo, Session::kRecArm, Session::kSelected}) {
    EXPECT_TRUE(s.set_switch(t, w, -3));
    EXPECT_FALSE(s.set_switch(t, w, -1));
    EXPECT_TRUE(s.set_switch(t, w, 2));
  }
  EXPECT_FALSE(s.set_switch(t, Session::kFx, -1)); // FX start enabled
  EXPECT_EQ(whost::kTrackSoloed | whost::kTrackRecArmed | whost::kTrackSelected, s.flags(t));
  s.set_switch(t, Session::kMute, 1);
  s.set_switch(t, Session::kFx, 1);
  EXPECT_EQ(2 | 4 | 8 | 16 | 64, s.flags(t));
}

TEST(Session, VolumeAndPanAbsoluteRelativeAndClamped) {
  Session s(1, kStart);
  Track &t = *s.track(1);
  EXPECT_DOUBLE_EQ(0.5, s.set_volume(t, 0.5, false));
  EXPECT_DOUBLE_EQ(0.6, s.set_volume(t, 0.1, true));
  EXPECT_DOUBLE_EQ(0.0, s.set_volume(t, -5, true));
  EXPECT_DOUBLE_EQ(Session::kMaxVolume, s.set_volume(t, 100, false));
  EXPECT_DOUBLE_EQ(Session::kMaxVolume, s.set_volume(t, NAN, false)); // not a number: unchanged
  EXPECT_DOUBLE_EQ(-0.25, s.set_pan(t, -0.25, false));
  EXPECT_DOUBLE_EQ(-0.5, s.set_pan(t, -0.25, true));
  EXPECT_DOUBLE_EQ(1.0, s.set_pan(t, 3, true));
  EXPECT_DOUBLE_EQ(-1.0, s.set_pan(t, -3, false));
}

TEST(Session, AttributesByName) {
  Session s(2, kStart);
  Track &t = *s.track(2);
  EXPECT_STREQ("Bass", static_cast<char *>(s.get_set(t, "P_NAME", nullptr, kStart)));
  EXPECT_STREQ("a/b", static_cast<char *>(s.get_set(t, "P_NAME", "a/b", kStart)));
  EXPECT_EQ("a/b", t.s.name);
  double v = 0.25;
  s.get_set(t, "D_VOL", &v, kStart);
  EXPECT_DOUBLE_EQ(0.25, *static_cast<double *>(s.get_set(t, "D_VOL", nullptr, kStart)));
  v = -0.75;
  s.get_set(t, "D_PAN", &v, kStart);
  EXPECT_DOUBLE_EQ(-0.75, t.s.pan);
  unsigned char on = 1;
  s.get_set(t, "B_MUTE", &on, kStart);
  EXPECT_EQ(1, *static_cast<unsigned char *>(s.get_set(t, "B_MUTE", nullptr, kStart)));
  for (const char *n : {"I_SOLO", "I_FXEN", "I_RECARM", "I_SELECTED"}) {
    int x = 2;
    s.get_set(t, n, &x, kStart);
    EXPECT_EQ(2, *static_cast<int *>(s.get_set(t, n, nullptr, kStart))) << n;
  }
  EXPECT_EQ(&t.s.guid, s.get_set(t, "GUID", nullptr, kStart));
  int peak = -1;
  EXPECT_EQ(nullptr, s.get_set(t, "I_PEAKINFO", &peak, kStart)); // meters are read-only
  EXPECT_EQ(whost::kPeakSilence, *static_cast<int *>(s.get_set(t, "I_PEAKINFO", nullptr, kStart)));
  EXPECT_EQ(whost::kPeakSilence,
            *static_cast<int *>(s.get_set(t, "I_PEAKINFO_H", nullptr, kStart)));
  for (const char *n : {"XYZ", "I_PEAK", "D_VOLX", "p_name", "", "G_GUID"})
    EXPECT_EQ(nullptr, s.get_set(t, n, nullptr, kStart)) << n;
  EXPECT_EQ(nullptr, s.get_set(t, nullptr, nullptr, kStart));
}

TEST(Session, MetersMoveWhilePlayingAndFallWhenStopped) {
  Session s(3, kStart);
  Track &t = *s.track(1);
  s.set_switch(*s.track(3), Session::kMute, 1);
  s.play(kStart);
  std::vector<int> seen;
  Micros now = kStart;
  for (int i = 0; i < 50; ++i) {
    now += 20000;
    s.update_meters(now);
    seen.push_back(t.peak);
    EXPECT_GT(t.peak, -4000); // louder than -40 dB at unit gain
    EXPECT_LT(t.peak, 0);
    EXPECT_GE(t.peak_hold, t.peak);
    EXPECT_EQ(whost::kPeakSilence, s.track(3)->peak); // muted
    EXPECT_GE(s.track(0)->peak, t.peak);              // the master carries the mix
  }
  EXPECT_LT(*std::min_element(seen.begin(), seen.end()) + 300,
            *std::max_element(seen.begin(), seen.end())); // it moves
  int before = t.peak;
  s.stop(now);
  s.update_meters(now + 100000);
  EXPECT_LT(t.peak, before);
  s.update_meters(now + 10 * kSecond);
  EXPECT_EQ(whost::kPeakSilence, t.peak);
  EXPECT_EQ(whost::kPeakSilence, t.peak_hold);
}

// The transient action: both meters of each selected track read +3 dB for
// one tick, then the signal's values again; other tracks never see it.
TEST(Session, TransientOnSelectedTracksLastsOneTick) {
  Session s(3, kStart);
  s.set_switch(*s.track(2), Session::kSelected, 1);
  const whost::Action *a = whost::find_action(1090);
  ASSERT_NE(nullptr, a);
  a->run(s, kStart);
  auto read = [&](int id, const char *name, Micros at) {
    return *static_cast<const int *>(s.get_set(*s.track(id), name, nullptr, at));
  };
  for (const char *name : {"I_PEAKINFO", "I_PEAKINFO_H"}) {
    EXPECT_EQ(300, read(2, name, kStart)) << name;
    EXPECT_EQ(300, read(2, name, kStart + Session::kTransientLength - 1)) << name;
    EXPECT_EQ(whost::kPeakSilence, read(2, name, kStart + Session::kTransientLength)) << name;
    EXPECT_EQ(whost::kPeakSilence, read(1, name, kStart)) << name;
  }
}

// A meter read brings only the track read up to date, so that a listing of
// every track costs each track once (not every track for every read); the
// master reads the mix of all of them.
TEST(Session, ReadingOneMeterLeavesTheOthersAlone) {
  Session s(Session::kMaxTracks, kStart);
  s.play(kStart);
  const Micros later = kStart + 200000;
  const int *p = static_cast<const int *>(s.get_set(*s.track(5), "I_PEAKINFO", nullptr, later));
  ASSERT_NE(nullptr, p);
  EXPECT_GT(*p, -4000);
  EXPECT_EQ(whost::kPeakSilence, s.track(7)->peak); // not read: left as it was
  EXPECT_EQ(whost::kPeakSilence, s.track(Session::kMaxTracks)->peak);
  const int *master =
      static_cast<const int *>(s.get_set(*s.track(0), "I_PEAKINFO", nullptr, later));
  EXPECT_GE(*master, *p);
  // Every track is found by its handle, the last as well as the first.
  for (int id : {0, 1, 300, static_cast<int>(Session::kMaxTracks)})
    EXPECT_EQ(s.track(id), s.from_handle(s.handle(id)));
}

TEST(Session, SoloSilencesTheOthers) {
  Session s(2, kStart);
  s.set_switch(*s.track(2), Session::kSolo, 1);
  s.play(kStart);
  s.update_meters(kStart + 20000);
  EXPECT_EQ(whost::kPeakSilence, s.track(1)->peak);
  EXPECT_NE(whost::kPeakSilence, s.track(2)->peak);
}

TEST(Session, UndoRedoRestoreTracksAndKeepDescriptions) {
  Session s(2, kStart);
  Recorder r;
  s.set_listener(&r);
  Track &t = *s.track(1);
  s.set_volume(t, 0.5, false);
  s.add_undo_point("volume down");
  s.set_switch(t, Session::kMute, 1);
  s.add_undo_point("mute");
  EXPECT_EQ(3u, s.undo_points());
  EXPECT_TRUE(s.undo());
  EXPECT_FALSE(t.s.mute);
  EXPECT_DOUBLE_EQ(0.5, t.s.volume);
  EXPECT_TRUE(s.undo());
  EXPECT_DOUBLE_EQ(1.0, t.s.volume);
  EXPECT_FALSE(s.undo()); // the initial state is the oldest
  EXPECT_TRUE(s.redo());
  EXPECT_TRUE(s.redo());
  EXPECT_TRUE(t.s.mute);
  EXPECT_FALSE(s.redo());
  EXPECT_EQ("volume down", s.undo_description(1));
  EXPECT_EQ("mute", s.undo_description(2));
  s.undo();
  s.add_undo_point(""); // a new point drops what could be redone
  EXPECT_EQ(3u, s.undo_points());
  EXPECT_EQ("", s.undo_description(2));
  EXPECT_NE(r.events.end(), std::find(r.events.begin(), r.events.end(), "undo mute"));
  EXPECT_NE(r.events.end(), std::find(r.events.begin(), r.events.end(), "redo volume down"));
}

TEST(Session, UndoHistoryIsBounded) {
  Session s(1, kStart);
  for (int i = 0; i < Session::kMaxUndoPoints + 5; ++i)
    s.add_undo_point("x");
  EXPECT_EQ(static_cast<size_t>(Session::kMaxUndoPoints), s.undo_points());
  EXPECT_EQ(s.undo_points() - 1, s.undo_position());
}

// Points of a large session with long names are bounded by their bytes too:
// the oldest go first, the newest and its undo stay. Every point here renames
// every track, so no point shares state with another.
TEST(Session, UndoHistoryIsBoundedByBytes) {
  Session s(Session::kMaxTracks, kStart);
  const std::string name(4000, 'n');
  const int points = 40; // about 2 MB each: 80 MB in all
  for (int i = 0; i < points; ++i) {
    const std::string n = std::to_string(i) + name;
    for (int id = 1; id <= Session::kMaxTracks; ++id)
      s.get_set(*s.track(id), "P_NAME", n.c_str(), kStart);
    s.add_undo_point(("point " + std::to_string(i)).c_str());
  }
  EXPECT_LE(s.undo_bytes(), Session::kMaxUndoBytes);
  EXPECT_GT(s.undo_bytes(), Session::kMaxUndoBytes / 2);
  ASSERT_LT(s.undo_points(), static_cast<size_t>(points));
  EXPECT_GE(s.undo_points(), 20u);
  EXPECT_EQ("point 39", s.undo_description(s.undo_points() - 1));
  EXPECT_EQ("point " + std::to_string(points - (int)s.undo_points()), s.undo_description(0));
  EXPECT_EQ(s.undo_points() - 1, s.undo_position());
  EXPECT_TRUE(s.undo());
  EXPECT_EQ("38" + name, s.track(Session::kMaxTracks)->s.name);
  // Going back and adding again drops the redo tail and its bytes with it;
  // the new point shares the state it was taken from.
  const size_t before = s.undo_bytes();
  s.add_undo_point("again");
  EXPECT_LT(s.undo_bytes(), before - name.size() * Session::kMaxTracks);
  EXPECT_EQ("again", s.undo_description(s.undo_points() - 1));
}

// Points that change nothing share the state of the point before: they
// cost their description, not a copy of every track, and dropping the
// oldest of them keeps the state the others share.
TEST(Session, UndoPointsWithoutChangesShareState) {
  Session s(Session::kMaxTracks, kStart);
  const size_t initial = s.undo_bytes(); // one point with a full copy
  ASSERT_GT(initial, Session::kMaxTracks * sizeof(whost::TrackState));
  for (int i = 1; i < Session::kMaxUndoPoints; ++i)
    s.add_undo_point("x");
  ASSERT_EQ(static_cast<size_t>(Session::kMaxUndoPoints), s.undo_points());
  EXPECT_LT(s.undo_bytes(), initial + Session::kMaxUndoPoints * 200);
  for (int i = 0; i < 100; ++i) // the initial point goes, its state stays
    s.add_undo_point("x");
  const size_t full = s.undo_bytes();
  for (int i = 0; i < 100; ++i)
    s.add_undo_point("x");
  EXPECT_EQ(full, s.undo_bytes());
  EXPECT_GT(full, initial / 2);
  // A change to one track copies that track's state, not the others'.
  s.set_volume(*s.track(7), 0.25, false);
  s.add_undo_point("x");
  EXPECT_LT(s.undo_bytes() - full, initial / 2);
  EXPECT_TRUE(s.undo());
  EXPECT_DOUBLE_EQ(1.0, s.track(7)->s.volume);
  EXPECT_TRUE(s.redo());
  EXPECT_DOUBLE_EQ(0.25, s.track(7)->s.volume);
}

namespace {

using whost::TrackState;

bool equal(const TrackState &a, const TrackState &b) {
  return a.name == b.name && memcmp(&a.guid, &b.guid, sizeof a.guid) == 0 && a.volume == b.volume &&
         a.pan == b.pan && a.mute == b.mute && a.solo == b.solo && a.fx_enabled == b.fx_enabled &&
         a.rec_armed == b.rec_armed && a.selected == b.selected;
}

std::vector<TrackState> states(Session &s) {
  std::vector<TrackState> v;
  for (int id = 0; id <= s.num_tracks(); ++id)
    v.push_back(s.track(id)->s);
  return v;
}

// The tracks hold exactly `want`, and the listener heard of exactly the
// tracks that differ from `was`, then of the move.
void expect_moved(Session &s, Recorder &r, const std::vector<TrackState> &was,
                  const std::vector<TrackState> &want, const std::string &move) {
  std::vector<std::string> events;
  for (size_t id = 0; id < want.size(); ++id) {
    EXPECT_TRUE(equal(want[id], s.track(static_cast<int>(id))->s)) << move << ", track " << id;
    if (!equal(was[id], want[id])) events.push_back("track " + std::to_string(id));
  }
  events.push_back(move);
  EXPECT_EQ(events, r.events);
  r.events.clear();
}

// Undo from the newest point to the oldest and redo back, checking every step.
void walk(Session &s, Recorder &r, const std::vector<std::vector<TrackState>> &at,
          const std::vector<std::string> &descriptions) {
  ASSERT_EQ(at.size(), s.undo_points());
  ASSERT_EQ(at.size() - 1, s.undo_position());
  for (size_t i = at.size() - 1; i > 0; --i) {
    ASSERT_TRUE(s.undo());
    expect_moved(s, r, at[i], at[i - 1], "undo " + descriptions[i]);
  }
  EXPECT_FALSE(s.undo());
  for (size_t i = 1; i < at.size(); ++i) {
    ASSERT_TRUE(s.redo());
    expect_moved(s, r, at[i - 1], at[i], "redo " + descriptions[i]);
  }
  EXPECT_FALSE(s.redo());
}

} // namespace

// Points that share some tracks' state and not others', undone and redone
// one by one, then with the redo tail cut by a new point.
TEST(Session, UndoRedoAcrossSharedState) {
  Session s(4, kStart);
  Recorder r;
  s.set_listener(&r);
  struct Step {
    const char *description;
    void (*change)(Session &);
  };
  const Step steps[] = {
      {"nothing", [](Session &) {}},
      {"vol 2", [](Session &x) { x.set_volume(*x.track(2), 0.5, false); }},
      {"nothing again", [](Session &) {}},
      {"mute 2 pan 4",
       [](Session &x) {
         x.set_switch(*x.track(2), Session::kMute, 1);
         x.set_pan(*x.track(4), -0.5, false);
       }},
      {"name 1", [](Session &x) { x.get_set(*x.track(1), "P_NAME", "Lead", kStart); }},
      {"vol 2 back", [](Session &x) { x.set_volume(*x.track(2), 1.0, false); }},
      {"solo 3 master", [](Session &x) {
         x.set_switch(*x.track(3), Session::kSolo, 1);
         x.set_volume(*x.track(0), 2.0, false);
       }}};
  std::vector<std::vector<TrackState>> at = {states(s)};
  std::vector<std::string> descriptions = {"Initial state"};
  for (const Step &step : steps) {
    step.change(s);
    s.add_undo_point(step.description);
    at.push_back(states(s));
    descriptions.push_back(step.description);
  }
  r.events.clear();
  walk(s, r, at, descriptions);

  // Back to "mute 2 pan 4", change track 4 again and add a point: what
  // came after it is gone, what it shares with its successor stays right.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(s.undo());
  s.set_pan(*s.track(4), 0.75, false);
  r.events.clear();
  s.add_undo_point("pan 4 again");
  EXPECT_EQ(std::vector<std::string>{"point pan 4 again"}, r.events);
  r.events.clear();
  at.resize(5);
  descriptions.resize(5);
  at.push_back(states(s));
  descriptions.push_back("pan 4 again");
  s.add_undo_point("nothing at the end");
  at.push_back(states(s));
  descriptions.push_back("nothing at the end");
  r.events.clear();
  walk(s, r, at, descriptions);
  for (size_t i = 0; i < descriptions.size(); ++i)
    EXPECT_EQ(descriptions[i], s.undo_description(i));
}

// When every point changes a track, the bytes still bound the history
// before the count of points does, oldest first.
TEST(Session, UndoHistoryOfChangesIsBoundedByBytes) {
  Session s(Session::kMaxTracks, kStart);
  const int points = Session::kMaxUndoPoints;
  for (int i = 0; i < points; ++i) {
    s.set_volume(*s.track(i % Session::kMaxTracks + 1), 1.0 / (i + 2), false);
    s.add_undo_point(("point " + std::to_string(i)).c_str());
  }
  EXPECT_LE(s.undo_bytes(), Session::kMaxUndoBytes);
  EXPECT_GT(s.undo_bytes(), Session::kMaxUndoBytes - Session::kMaxUndoBytes / 100);
  ASSERT_LT(s.undo_points(), static_cast<size_t>(points));
  EXPECT_EQ("point " + std::to_string(points - (int)s.undo_points()), s.undo_description(0));
  EXPECT_EQ("point " + std::to_string(points - 1), s.undo_description(s.undo_points() - 1));
  // Undone to the oldest point left, each track has its value of then.
  while (s.undo()) {
  }
  const int oldest = points - (int)s.undo_points();
  for (int back = 0; back < Session::kMaxTracks; ++back) {
    const int i = oldest - back; // the last change to this track at or before the oldest point
    const int id = i % Session::kMaxTracks + 1;
    EXPECT_DOUBLE_EQ(1.0 / (i + 2), s.track(id)->s.volume) << "track " << id;
  }
}
