// Server-sent event streams of command replies. A command URL whose first
// command is "WATCH/<ms>" keeps its connection open: the reply text of the
// rest of the list goes out as an event at once, then again whenever it
// changes, at most once per interval, with a comment line after a second of
// silence so that the page can tell a still session from a stalled host.
#ifndef WENDAL_STREAM_H
#define WENDAL_STREAM_H

#include <memory>
#include <string>
#include <utility>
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

class StreamPageGenerator;

// What every stream of this server shares. Streams of one list and interval
// form a channel, which the hub evaluates at most once per interval, at the
// start of a pass, for all of them: a stream whose text changed gets its
// event and its connection is woken; the others sleep on (until their
// keep-alive comment is due). The reply text of a list is evaluated at most
// once per pass however many channels ask for it, and each watched meter is
// read once per pass.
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

  // The server's pass hook. The meters of each watched track are read once
  // into a short history, so that a stream that sleeps until its next event
  // still carries the highest peak of every pass since its last one; then
  // every channel whose interval has ended offers its streams their text.
  void new_pass() {
    m_pass++;
    if (busy()) pass_work();
  }
  // The hub's passes: those in which new_pass() ran. A server that calls it
  // only while busy_flag is set leaves the count alone in between; nothing
  // compares passes then, since no stream or watched track is left.
  unsigned long long pass() const { return m_pass; }
  // When set, kept equal to whether the hub has per-pass work (channels or
  // watched tracks): the server calls new_pass() only then.
  bool *busy_flag = nullptr;
  void watch(int id);
  void unwatch(int id);
  // The highest meters of track id over the passes after `after` up to this
  // one (-120000 where the host gives none); false when none were read.
  bool held_since(int id, unsigned long long after, int *peak_h, int *peak) const;

  int evaluations() const { return m_evaluations; } // lists run since creation
  int channels() const { return (int)m_channels.size(); }

private:
  friend class StreamPageGenerator;
  bool busy() const { return !m_channels.empty() || !m_watched.empty(); }
  void tell_busy() {
    if (busy_flag) *busy_flag = busy();
  }
  void pass_work(); // the channels' evaluations and the meters of this pass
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
    // Watchers that took this pass's meters from their text (see new_pass).
    unsigned long long covered_at = 0;
    int covered_by = 0;
  };
  // The streams of one list and interval, evaluated together.
  struct Channel {
    std::string list;
    int interval = 0;
    // In step: offered together at each evaluation, they share the time and
    // pass of their last offer and the text of their last event.
    std::vector<StreamPageGenerator *> steady;
    long long last_eval = 0;
    unsigned long long sampled_pass = 0;
    std::string last;
    // Out of step (joined since the last evaluation, or had bytes left at a
    // change), each with its own.
    std::vector<StreamPageGenerator *> loose;
    long long next_eval = 0;        // when the next of them is due
    unsigned long long covered = 0; // the pass in which all of them were offered
    std::vector<int> tracks;        // watched for it, read from tracks_of
    std::string tracks_of;
  };
  // A stream's first event has been queued with the text raw: it joins its
  // channel (made when there is none), and leaves it when it goes.
  void join(StreamPageGenerator *s, const char *raw);
  void leave(StreamPageGenerator *s);
  void evaluate(Channel &c, long long now);
  void rewatch(Channel &c, const char *raw);
  // raw with each meter raised to the highest held since the pass `after`.
  void with_held_meters(const char *raw, unsigned long long after, std::string *out) const;

  // new_pass() reads these three in every pass it runs: together, first.
  unsigned long long m_pass = 1;
  std::vector<std::unique_ptr<Channel>> m_channels;
  std::vector<int> m_watched; // ids of the tracks with a watcher: read at every pass
  std::vector<std::unique_ptr<Text>> m_texts;
  std::vector<Track> m_tracks; // by track id
  StreamClock m_clock;
  int m_evaluations = 0;
};

// The body of one stream: a generator that has nothing most of the time and
// never ends by itself (the client closes it, or the server goes). Its
// first event is made when it is first asked; the hub queues the later ones.
class StreamPageGenerator : public IPageGenerator {
public:
  // wake: the connection's handle; empty, the generator is asked at its
  // interval's end instead of being woken.
  StreamPageGenerator(StreamHub *hub, const char *list, int interval_ms, WS_Wake wake = WS_Wake());
  ~StreamPageGenerator() override;
  StreamPageGenerator(const StreamPageGenerator &) = delete;
  StreamPageGenerator &operator=(const StreamPageGenerator &) = delete;
  int IsNonBlocking() override { return 1; }
  int GetData(char *buf, int size) override;
  // The next keep-alive comment's time (and, without a wake handle, its
  // next interval's end, if sooner).
  long long NextDataAt() override;

  int events_sent() const { return m_events; }

private:
  friend class StreamHub;
  bool has_pending() const { return m_pending_pos < m_pending.GetLength(); }
  // Its interval has ended and it has handed out all it had.
  bool due(long long now) const {
    return m_started && !has_pending() && now >= last_eval() + m_interval - kStreamIntervalSlackMs;
  }
  long long last_eval() const; // of the last offer, its own or its channel's
  // An event of text made now; the connection is woken for it.
  void event(const char *text, long long now);
  void queue_event(const char *text, long long now);

  StreamHub *m_hub;
  std::string m_list;
  int m_interval;
  WS_Wake m_wake;
  StreamHub::Channel *m_channel = nullptr;
  bool m_steady = false; // in step with its channel, which then holds the three below
  std::string m_last;    // the text of the last event
  long long m_last_eval = 0;
  unsigned long long m_sampled_pass = 0; // meters are held from the pass after this
  ZUB_String m_pending;                  // bytes not yet handed out
  int m_pending_pos = 0;
  long long m_last_out = 0;
  bool m_started = false;
  int m_events = 0;
};

#endif
