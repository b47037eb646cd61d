// Event streams of command replies: the WATCH request's reading, the refusal
// of lists that change anything, the event framing (whole and byte by byte),
// change-only events within the interval, the keep-alive comment, one shared
// evaluation per tick, one per interval for the streams of a channel however
// many, and meters held between events.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/main.h"
#include "plugin/stream.h"
#include "tests/fakehost.h"

namespace {

long long g_now = 1000000; // milliseconds, a multiple of the tick
long long test_clock() {
  return g_now;
}

TEST(StreamRequest, IntervalAndList) {
  struct Case {
    const char *commands;
    bool stream;
    int interval;
    const char *list;
  } cases[] = {
      {"WATCH/50;TRANSPORT;NTRACK", true, 50, "TRANSPORT;NTRACK"},
      {";;WATCH/100;TRACK/1-8", true, 100, "TRACK/1-8"},
      {"WATCH/0;NTRACK", true, kStreamMinIntervalMs, "NTRACK"},
      {"WATCH/;NTRACK", true, kStreamMinIntervalMs, "NTRACK"},
      {"WATCH/7", true, kStreamMinIntervalMs, ""},
      {"WATCH/99999999999999999999;NTRACK", true, kStreamMaxIntervalMs, "NTRACK"},
      {"WATCH/10000;NTRACK", true, 10000, "NTRACK"},
      {"WATCH/10001;NTRACK", true, kStreamMaxIntervalMs, "NTRACK"},
      {"TRANSPORT;WATCH/50", false, 0, nullptr},
      {"WATCH", false, 0, nullptr},
      {"watch/50;NTRACK", false, 0, nullptr},
  };
  for (const Case &c : cases) {
    int interval = 0;
    const char *list = nullptr;
    const char *after = nullptr;
    ASSERT_EQ(c.stream, wendal_stream_request(c.commands, &interval, &list)) << c.commands;
    if (!c.stream) continue;
    EXPECT_EQ(c.interval, interval) << c.commands;
    after = *list == ';' ? list + 1 : list;
    EXPECT_STREQ(c.list, after) << c.commands;
  }
}

TEST(StreamRequest, OnlyReadingListsAreStreams) {
  const char *reading[] = {"",      "TRANSPORT", "NTRACK;TRACK",     "TRACK/1-8;;GET/REPEAT",
                           "CLOCK", ";TRACK;",   "GET/TRACK/1/D_VOL"};
  const char *changing[] = {"1007", "TRANSPORT;40364", "SET/UNDO/x", "NTRACK;SET/TRACK/1/VOL/0.5",
                            "-5",   "TRACKS",          "UNKNOWN",    " 1013"};
  for (const char *l : reading)
    EXPECT_TRUE(wendal_commands_read_only(l)) << l;
  for (const char *l : changing)
    EXPECT_FALSE(wendal_commands_read_only(l)) << l;
}

class StreamTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = 1000000;
    hub.busy_flag = &busy;
    ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
    host.recording = false;
  }
  void TearDown() override { WendalPluginEntry(nullptr, nullptr); }

  // Advances the clock by ms and takes what the generator has now, the way
  // the server does once per pass (asking until it has nothing).
  // A step of the clock is a new pass of the server, which reads the
  // watched meters first, while the hub says it has work.
  std::string pass(StreamPageGenerator &gen, long long ms = 0, int chunk = 16384) {
    g_now += ms;
    if (ms && busy) hub.new_pass();
    std::string out;
    char buf[16384];
    for (int i = 0; i < 100000; i++) {
      const int n = gen.GetData(buf, chunk);
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
    return out;
  }
  static std::string event(long long id, const std::string &data, bool first = false) {
    std::string e = first ? "retry: 1000\n" : "";
    e += "id: " + std::to_string(id) + "\n";
    size_t at = 0;
    while (at < data.size()) {
      const size_t nl = data.find('\n', at);
      e += "data: " + data.substr(at, nl - at) + "\n";
      at = nl + 1;
    }
    return e + "\n";
  }

  // A pass of the server that only runs the hub: no stream is asked.
  void tick(long long ms) {
    g_now += ms;
    if (busy) hub.new_pass();
  }

  FakeHost host{3};
  bool busy = false; // the hub's busy_flag, as the server keeps it
  StreamHub hub{test_clock};
};

TEST_F(StreamTest, FirstEventAtOnceThenOnlyChangesAtMostOncePerInterval) {
  StreamPageGenerator gen(&hub, "NTRACK;GET/REPEAT", 100);
  EXPECT_EQ(event(g_now, "NTRACK\t3\nGET/REPEAT\t0\n", true), pass(gen));
  EXPECT_EQ("", pass(gen, 20));
  host.repeat = 1;
  EXPECT_EQ("", pass(gen, 20)); // changed, but the interval has not passed
  EXPECT_EQ("", pass(gen, 40));
  const std::string changed = pass(gen, 20);
  EXPECT_EQ(event(g_now, "NTRACK\t3\nGET/REPEAT\t1\n"), changed);
  EXPECT_EQ("", pass(gen, 100)); // due, but nothing changed
  EXPECT_EQ(2, gen.events_sent());
}

// Passes come a tick apart on average, not exactly: one that runs late and
// the next on time are less than a tick apart, and a one-tick stream still
// has its event in each, from a fresh reading; two passes much closer than
// that do not.
TEST_F(StreamTest, OneTickStreamKeepsUpWithALatePass) {
  // Passes 19 ms into the clock's 20 ms slots: the late pass and the next
  // on time fall in one slot, and each still reads the host afresh.
  g_now += 19;
  StreamPageGenerator gen(&hub, "GET/REPEAT", kStreamMinIntervalMs);
  ASSERT_NE("", pass(gen));
  // Repeat set to on, then a pass after ms: its event, or nothing.
  auto change_then_pass = [&](int on, int ms) {
    host.repeat = on;
    const std::string got = pass(gen, ms);
    if (got.empty()) return std::string("nothing");
    return got == event(g_now, on ? "GET/REPEAT\t1\n" : "GET/REPEAT\t0\n") ? "event" : got;
  };
  EXPECT_EQ("event", change_then_pass(1, 22)); // late
  EXPECT_EQ("event", change_then_pass(0, 18)); // on time again
  EXPECT_EQ("event", change_then_pass(1, 38));
  EXPECT_EQ("nothing", change_then_pass(0, 4)); // in the next slot, but 4 ms after the event
  EXPECT_EQ("event", change_then_pass(0, 16));
  EXPECT_EQ(5, gen.events_sent());
}

TEST_F(StreamTest, CommentAfterASecondOfSilenceOnly) {
  StreamPageGenerator gen(&hub, "NTRACK", 20);
  ASSERT_NE("", pass(gen));
  for (int i = 0; i < 49; i++)
    ASSERT_EQ("", pass(gen, 20)) << i;
  EXPECT_EQ(":\n\n", pass(gen, 20));
  EXPECT_EQ("", pass(gen, 20));
  host.num_tracks = 2;
  const std::string changed = pass(gen, 20);
  EXPECT_EQ(event(g_now, "NTRACK\t2\n"), changed);
  for (int i = 0; i < 49; i++)
    ASSERT_EQ("", pass(gen, 20)) << i; // the event counts as output
  EXPECT_EQ(":\n\n", pass(gen, 20));
}

TEST_F(StreamTest, ByteByByteGivesTheSameBytes) {
  StreamPageGenerator whole(&hub, "TRACK/0-2", 20);
  StreamPageGenerator bytes(&hub, "TRACK/0-2", 20);
  const std::string a = pass(whole);
  EXPECT_EQ(a, pass(bytes, 0, 1));
  host.tracks[2].name = "Bass";
  const std::string b = pass(whole, 20);
  EXPECT_NE(std::string::npos, b.find("\tBass\t"));
  EXPECT_EQ(b, pass(bytes, 0, 1));
  EXPECT_EQ(0, whole.GetData(nullptr, 0));
}

TEST_F(StreamTest, OneEvaluationPerTickForStreamsOfTheSameList) {
  StreamPageGenerator a(&hub, "TRANSPORT;TRACK", 20), b(&hub, "TRANSPORT;TRACK", 20),
      c(&hub, "NTRACK", 20);
  pass(a);
  pass(b);
  pass(c);
  EXPECT_EQ(2, hub.evaluations());
  host.play_state = 1;
  g_now += 20;
  pass(a);
  pass(b);
  pass(c);
  EXPECT_EQ(4, hub.evaluations());
  EXPECT_EQ(2, a.events_sent());
  EXPECT_EQ(2, b.events_sent());
  EXPECT_EQ(1, c.events_sent());
}

// Thirty streams of one list and interval: one evaluation per interval for
// all of them, made by the pass hook without asking any stream; a change
// gives each its event at the channel's next evaluation, not before.
TEST_F(StreamTest, StreamsOfOneChannelShareOneEvaluationPerInterval) {
  std::vector<std::unique_ptr<StreamPageGenerator>> gens;
  for (int i = 0; i < 30; i++) {
    gens.emplace_back(new StreamPageGenerator(&hub, "NTRACK;GET/REPEAT", 100));
    ASSERT_NE("", pass(*gens.back()));
  }
  EXPECT_EQ(1, hub.evaluations());
  EXPECT_EQ(1, hub.channels());
  const long long start = g_now;
  for (int i = 0; i < 20; i++)
    tick(20);
  EXPECT_EQ(1 + 4, hub.evaluations()); // at 100, 200, 300 and 400 ms
  host.repeat = 1;
  for (int i = 0; i < 4; i++) {
    tick(20);
    for (auto &g : gens)
      ASSERT_EQ(1, g->events_sent()) << g_now - start;
  }
  tick(20); // 500 ms: the channel's next evaluation
  EXPECT_EQ(1 + 5, hub.evaluations());
  for (auto &g : gens) {
    EXPECT_EQ(2, g->events_sent());
    EXPECT_EQ(event(g_now, "NTRACK\t3\nGET/REPEAT\t1\n"), pass(*g));
  }
  for (int i = 0; i < 25; i++)
    tick(20);
  EXPECT_EQ(1 + 5 + 5, hub.evaluations());
  for (auto &g : gens)
    EXPECT_EQ(2, g->events_sent());
}

// A stream that joins a channel between its evaluations has its first event
// at once and its next only after its own interval, at the channel's first
// evaluation after that; from then on it is evaluated with the others.
TEST_F(StreamTest, StreamJoiningLaterFallsInStepWithItsChannel) {
  StreamPageGenerator a(&hub, "GET/REPEAT", 100);
  ASSERT_NE("", pass(a));
  tick(20);
  tick(20);
  StreamPageGenerator b(&hub, "GET/REPEAT", 100);
  EXPECT_EQ(event(g_now, "GET/REPEAT\t0\n", true), pass(b)); // 40 ms
  EXPECT_EQ(2, hub.evaluations());
  tick(20);
  host.repeat = 1;
  tick(20);
  tick(20); // 100 ms
  EXPECT_EQ(event(g_now, "GET/REPEAT\t1\n"), pass(a));
  for (int i = 0; i < 4; i++) {
    tick(20);
    EXPECT_EQ("", pass(b)) << i; // its interval ends at 140 ms, the channel's at 200
  }
  tick(20); // 200 ms
  EXPECT_EQ(event(g_now, "GET/REPEAT\t1\n"), pass(b));
  EXPECT_EQ(4, hub.evaluations());
  host.repeat = 0;
  for (int i = 0; i < 5; i++)
    tick(20);
  EXPECT_EQ(event(g_now, "GET/REPEAT\t0\n"), pass(a)); // 300 ms, both at once
  EXPECT_EQ(event(g_now, "GET/REPEAT\t0\n"), pass(b));
  EXPECT_EQ(5, hub.evaluations());
}

// A stream in step that still has bytes of its last event when the text
// changes again is left out of that evaluation; once its bytes have gone it
// has the change at the channel's next evaluation, and is in step again.
TEST_F(StreamTest, StreamWithBytesLeftCatchesUpAfterThem) {
  StreamPageGenerator a(&hub, "GET/REPEAT", 20), b(&hub, "GET/REPEAT", 20);
  ASSERT_NE("", pass(a));
  ASSERT_NE("", pass(b));
  host.repeat = 1;
  tick(20);
  const std::string one = event(g_now, "GET/REPEAT\t1\n");
  EXPECT_EQ(one, pass(a));
  char c = 0;
  ASSERT_EQ(1, b.GetData(&c, 1)); // b's reader takes one byte only
  host.repeat = 0;
  tick(20);
  EXPECT_EQ(event(g_now, "GET/REPEAT\t0\n"), pass(a));
  EXPECT_EQ(one.substr(1), pass(b)); // the rest of its event, nothing more
  tick(20);
  EXPECT_EQ(event(g_now, "GET/REPEAT\t0\n"), pass(b));
  EXPECT_EQ("", pass(a));
  const int evaluations = hub.evaluations();
  host.repeat = 1;
  tick(20);
  EXPECT_EQ(event(g_now, "GET/REPEAT\t1\n"), pass(a));
  EXPECT_EQ(event(g_now, "GET/REPEAT\t1\n"), pass(b));
  EXPECT_EQ(evaluations + 1, hub.evaluations());
  EXPECT_EQ(4, a.events_sent());
  EXPECT_EQ(4, b.events_sent());
}

TEST_F(StreamTest, MeterPeakBetweenEventsIsCarriedByTheNext) {
  StreamPageGenerator gen(&hub, "TRACK/1;GET/TRACK/2/I_PEAKINFO", 100);
  host.tracks[1].peak = -3000;
  host.tracks[2].peak = -2500;
  const std::string first = pass(gen);
  EXPECT_NE(std::string::npos, first.find("\t-1400\t-3000\n"));
  EXPECT_NE(std::string::npos, first.find("data: GET/TRACK/2/I_PEAKINFO-2500\n"));

  // A one-tick transient on each, back down before the next event is due.
  host.tracks[1].peak = -100;
  host.tracks[2].peak = -50;
  EXPECT_EQ("", pass(gen, 20));
  host.tracks[1].peak = -3000;
  host.tracks[2].peak = -2500;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ("", pass(gen, 20));
  const std::string held = pass(gen, 20);
  EXPECT_NE(std::string::npos, held.find("\t-1400\t-100\n")) << held;
  EXPECT_NE(std::string::npos, held.find("data: GET/TRACK/2/I_PEAKINFO-50\n")) << held;

  // The next event tells the meters as they are again.
  const std::string after = pass(gen, 100);
  EXPECT_NE(std::string::npos, after.find("\t-1400\t-3000\n")) << after;
  EXPECT_NE(std::string::npos, after.find("I_PEAKINFO-2500\n")) << after;
  EXPECT_EQ("", pass(gen, 100));
}

// A transient sent in an event and still there at the next tick: the
// evaluation after it finds the text unchanged (the peak was sent), and the
// one after that tells the meter as it is, not the old peak for ever.
TEST_F(StreamTest, PeakAlreadySentIsNotHeldIntoLaterEvents) {
  StreamPageGenerator gen(&hub, "TRACK/1", 100);
  host.tracks[1].peak = -3000;
  pass(gen);
  g_now += 100;
  host.tracks[1].peak = -100;
  EXPECT_NE(std::string::npos, pass(gen).find("\t-1400\t-100\n"));
  EXPECT_EQ("", pass(gen, 20)); // the transient's second tick, sampled
  host.tracks[1].peak = -3000;
  EXPECT_EQ("", pass(gen, 80)); // held: the text of the last event
  const std::string after = pass(gen, 100);
  EXPECT_NE(std::string::npos, after.find("\t-1400\t-3000\n")) << after;
}

// The server runs the hub's pass only while it has streams or watched
// tracks. A stream that starts after passes without any still carries the
// peaks of its own passes, and none of the passes before it.
TEST_F(StreamTest, HubIsBusyOnlyWhileItHasStreams) {
  EXPECT_FALSE(busy);
  {
    StreamPageGenerator meters(&hub, "TRACK/1", 100);
    StreamPageGenerator other(&hub, "NTRACK", 100);
    EXPECT_FALSE(busy); // nothing asked yet: no channel, no watched track
    ASSERT_NE("", pass(meters));
    EXPECT_TRUE(busy);
    ASSERT_NE("", pass(other));
    EXPECT_EQ(2, hub.channels());
    EXPECT_EQ("", pass(meters, 20));
  }
  EXPECT_FALSE(busy);
  EXPECT_EQ(0, hub.channels());

  // Idle passes (no hub pass) with a transient the hub must not keep.
  host.tracks[1].peak = -100;
  for (int i = 0; i < 10; i++)
    tick(20);
  host.tracks[1].peak = -3000;
  StreamPageGenerator gen(&hub, "TRACK/1", 100);
  EXPECT_NE(std::string::npos, pass(gen).find("\t-1400\t-3000\n"));
  EXPECT_TRUE(busy);
  host.tracks[1].peak = -200; // a transient of its own passes is held
  EXPECT_EQ("", pass(gen, 20));
  host.tracks[1].peak = -3000;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ("", pass(gen, 20));
  const std::string held = pass(gen, 20);
  EXPECT_NE(std::string::npos, held.find("\t-1400\t-200\n")) << held;
}

} // namespace
