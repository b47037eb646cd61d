// Server-sent event streams of command replies. A command URL whose first
// command is "WATCH/<ms>" keeps its connection open: the reply text of the
// rest of the list goes out as an event at once, then again whenever it
// changes, at most once per interval, with a comment line after a second of
// silence so that the page can tell a still session from a stalled host.
#ifndef WENDAL_STREAM_H
#define WENDAL_STREAM_H

#include <memory>
#include <vector>

#include "support/zubstring.h"
#include "tovlib/webserver.h"

enum {
  kStreamMinIntervalMs = 20,    // one tick of the timer that pumps the server
  kStreamMaxIntervalMs = 10000, // a stream is never quieter than this
  // Passes come a tick apart on average: after a late one, the next may come
  // a little early, and still ends an interval that it nearly ends.
  kStreamIntervalSlackMs = kStreamMinIntervalMs / 4,
  kStreamShareMs = kStreamMinIntervalMs / 2, // how long one reading serves every stream
  kStreamKeepAliveMs = 1000,                 // comment line after this long without output
  kStreamRetryMs = 1000,                     // the browser's reconnection delay
  kStreamMaxTracksSampled = 4096,            // meters held per stream
  kStreamTextBound = 1 << 20 // reply bytes of one evaluation, as for a command request
};

// When commands (the text after "/_/") begins with "WATCH/<ms>": the interval,
// clamped to the bounds above, and the rest of the list after its separator.
bool wendal_stream_request(const char *commands, int *interval_ms, const char **list);

// True when no command of the ';'-separated list changes anything: only the
// reading words (TRANSPORT, NTRACK, TRACK forms, GET forms, CLOCK) and empty
// commands. A numeric action, a SET form or any other word makes it false.
bool wendal_commands_read_only(const char *list);

// Milliseconds of the monotonic clock that time-outs and deadlines use.
typedef long long (*StreamClock)();

// What every stream of this server shares within one pass: the reply text of
// a list is evaluated once per pass however many streams watch it, and each
// watched meter is read once per pass.
class StreamHub {
public:
  explicit StreamHub(StreamClock clock) : m_clock(clock) {}
  // Called before a list's command goes to the host (see
  // CommandListLimits::before_host); null: nothing.
  void (*before_host)() = nullptr;
  StreamHub(const StreamHub &) = delete;
  StreamHub &operator=(const StreamHub &) = delete;

  long long now() const { return m_clock(); }
  void set_clock(StreamClock clock) { m_clock = clock; }
  // Whether a reading made at `at` (kStreamNever: none) still serves now.
  // Texts and meters are read once per pass and shared by every stream in
  // it. Passes come a tick apart only on average, and a late one is followed
  // by one less than a tick later: a reading serves for half a tick, not for
  // a 20 ms slot of the clock, which a late pass and the next could share.
  bool current(long long at) const {
    const long long age = m_clock() - at;
    return at != kStreamNever && age >= 0 && age < kStreamShareMs;
  }
  static constexpr long long kStreamNever = -1;

  // The reply text of the list in this pass.
  const char *text(const char *list);

  // Meters between events. At every pass (new_pass, from the server's pass
  // hook) the meters of each watched track are read once into a short
  // history, so that a stream that sleeps until its next event still carries
  // the highest peak of every pass since its last one.
  void new_pass() {
    m_pass++;
    if (m_watched) read_meters();
  }
  unsigned long long pass() const { return m_pass; }
  void watch(int id);
  void unwatch(int id);
  // The highest meters of track id over the passes after `after` up to this
  // one (-120000 where the host gives none); false when none were read.
  bool held_since(int id, unsigned long long after, int *peak_h, int *peak) const;

  int evaluations() const { return m_evaluations; } // lists run since creation

private:
  void read_meters(); // of every watched track, for this pass
  struct Text {
    ZUB_String list, reply;
    long long at = kStreamNever;
  };
  enum { kHistory = 512 }; // passes kept: more than the longest interval, 10 s
  struct Sample {
    unsigned long long pass = 0; // 0: never read
    int peak_h = 0, peak = 0;
  };
  struct Track {
    int watchers = 0;
    std::vector<Sample> history; // by pass, modulo kHistory
  };
  std::vector<std::unique_ptr<Text>> m_texts;
  std::vector<Track> m_tracks; // by track id
  int m_watched = 0;           // tracks with a watcher
  unsigned long long m_pass = 1;
  StreamClock m_clock;
  int m_evaluations = 0;
};

// The body of one stream: a generator that has nothing most of the time and
// never ends by itself (the client closes it, or the server goes).
class StreamPageGenerator : public IPageGenerator {
public:
  StreamPageGenerator(StreamHub *hub, const char *list, int interval_ms);
  ~StreamPageGenerator() override;
  StreamPageGenerator(const StreamPageGenerator &) = delete;
  StreamPageGenerator &operator=(const StreamPageGenerator &) = delete;
  int IsNonBlocking() override { return 1; }
  int GetData(char *buf, int size) override;
  // Its next interval's end, or the next keep-alive comment's time.
  long long NextDataAt() override;

  int events_sent() const { return m_events; }

private:
  struct Held {
    int id, peak_h, peak;
  };
  void sample();
  const Held *held(int id) const;
  void with_held_meters(const char *text, ZUB_String *out) const;
  void queue_event(const char *text, long long now);

  StreamHub *m_hub;
  ZUB_String m_list;
  int m_interval;
  ZUB_String m_last;    // the text of the last event
  ZUB_String m_pending; // bytes not yet handed out
  int m_pending_pos = 0;
  long long m_last_eval = 0, m_last_out = 0;
  bool m_started = false;
  int m_events = 0;
  unsigned long long m_sampled_pass = 0; // meters are held up to this pass
  std::vector<Held> m_held;              // highest meters since the last event
};

#endif
