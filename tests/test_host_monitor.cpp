// The terminal monitor: what it shows of the remote's doings, and that its
// queue stays bounded when the terminal does not take output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/monitor.h"

namespace {

using whost::Micros;
using whost::Monitor;
using whost::Session;

// Hands changes and commands to a Monitor and reads the text it has queued for the terminal. Track
// and transport changes are gathered until tick, which turns them into lines no sooner than
// kInterval after the last showing; write_some then moves part of the queue to a file descriptor.
// Times are arguments, counted in microseconds on from kStart, so no test has to sleep.
const Micros kStart = 3000000;

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
    ++n;
  return n;
}

} // namespace

TEST(Monitor, GathersChangesAndShowsThemAtMostTenTimesASecond) {
  Session s(3, kStart);
  Monitor m(s, false);
  s.set_listener(&m);
  // The drag ends at 0.49, and 20 * log10(0.49) is about -6.2 dB; of 50 settings one line remains.
  for (int i = 0; i < 50; ++i)
    s.set_volume(*s.track(2), 0.01 * i, false); // a fader drag
  s.set_switch(*s.track(2), Session::kMute, 1);
  s.play(kStart);
  m.command_run(1001, "Play");
  m.command_run(77, nullptr);
  // 0 means that a tick is due now; the -1 further down, that nothing waits.
  EXPECT_EQ(0, m.wait_ms(kStart + Monitor::kInterval));
  m.tick(kStart + Monitor::kInterval);
  const std::string &q = m.queued();
  EXPECT_EQ(1u, count(q, "track 2 \"Bass\": -6.2 dB, pan center, muted\n")) << q;
  EXPECT_EQ(1u, count(q, "transport playing at 0.100 s, repeat off\n")) << q;
  EXPECT_EQ(1u, count(q, "command 1001 Play\n")) << q;
  EXPECT_EQ(1u, count(q, "command 77 (no such action)\n")) << q;
  EXPECT_EQ(-1, m.wait_ms(kStart + Monitor::kInterval)); // nothing left to show
  s.set_pan(*s.track(1), -0.5, false);
  m.tick(kStart + Monitor::kInterval + 1000); // too soon: kept for later
  EXPECT_EQ(0u, count(m.queued(), "track 1 ")) << m.queued();
  m.tick(kStart + 2 * Monitor::kInterval);
  EXPECT_EQ(1u, count(m.queued(), "track 1 \"Drums\": +0.0 dB, pan 50% left\n")) << m.queued();
}

TEST(Monitor, NamesFromTheRemoteCannotDriveTheTerminal) {
  // The literal is split because \x7f followed by c would be read as one longer hex escape.
  EXPECT_EQ("a?[2Jb?c", Monitor::printable("a\x1b[2Jb\x7f"
                                           "c"));
  EXPECT_EQ(200u, Monitor::printable(std::string(1000, 'x')).size());
}

TEST(Monitor, QueueIsBoundedAndDrains) {
  Session s(1, kStart);
  Monitor m(s, false);
  for (int i = 0; i < 10000; ++i)
    m.undo_point("a long enough description of an undo point");
  EXPECT_LE(m.queued().size(), static_cast<size_t>(Monitor::kMaxQueued));
  int p[2];
  ASSERT_EQ(0, pipe(p));
  size_t before = m.queued().size();
  // The pipe is empty and can take a full chunk, so one call removes exactly kWriteChunk bytes.
  m.write_some(p[1]);
  EXPECT_EQ(before - Monitor::kWriteChunk, m.queued().size());
  close(p[0]);
  close(p[1]);
}

TEST(Monitor, QuietShowsNothing) {
  Session s(1, kStart);
  Monitor m(s, true);
  s.set_listener(&m);
  s.set_volume(*s.track(1), 0.5, false);
  m.command_run(1001, "Play");
  m.tick(kStart + Monitor::kInterval);
  EXPECT_EQ("", m.queued());
}
