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
// the oldest go first, the newest and its undo stay.
TEST(Session, UndoHistoryIsBoundedByBytes) {
  Session s(Session::kMaxTracks, kStart);
  const std::string name(4000, 'n');
  for (int id = 1; id <= Session::kMaxTracks; ++id)
    s.get_set(*s.track(id), "P_NAME", name.c_str(), kStart);
  const int points = 40; // about 2 MB each: 80 MB in all
  for (int i = 0; i < points; ++i)
    s.add_undo_point(("point " + std::to_string(i)).c_str());
  EXPECT_LE(s.undo_bytes(), Session::kMaxUndoBytes);
  EXPECT_GT(s.undo_bytes(), Session::kMaxUndoBytes / 2);
  ASSERT_LT(s.undo_points(), static_cast<size_t>(points));
  EXPECT_GE(s.undo_points(), 20u);
  EXPECT_EQ("point 39", s.undo_description(s.undo_points() - 1));
  EXPECT_EQ("point " + std::to_string(points - (int)s.undo_points()), s.undo_description(0));
  EXPECT_EQ(s.undo_points() - 1, s.undo_position());
  EXPECT_TRUE(s.undo());
  // Going back and adding again drops the redo tail and its bytes with it.
  const size_t before = s.undo_bytes();
  s.add_undo_point("again");
  EXPECT_LE(s.undo_bytes(), before + 1);
  EXPECT_EQ("again", s.undo_description(s.undo_points() - 1));
}
