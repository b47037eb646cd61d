#include "plugin/stream.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/commandlist.h"
#include "plugin/hostfuncs.h"

namespace {

const int kNoPeak = -120000; // what a listing says for a meter the host does not give

bool starts_with(const char *s, const char *prefix) {
  return !strncmp(s, prefix, strlen(prefix));
}

// The end of the command that starts at p.
const char *command_end(const char *p) {
  while (*p && *p != ';')
    p++;
  return p;
}

// The integer that ends a line's field at [p, end), or nothing.
bool read_int(const char *p, const char *end, int *value) {
  if (p >= end) return false;
  char digits[16];
  size_t n = (size_t)(end - p);
  if (n >= sizeof(digits)) return false;
  memcpy(digits, p, n);
  digits[n] = 0;
  char *stop = nullptr;
  long v = strtol(digits, &stop, 10);
  if (stop == digits || *stop || v < INT_MIN || v > INT_MAX) return false;
  *value = (int)v;
  return true;
}

void append_int(std::string *out, int v) {
  char digits[16];
  const int n = snprintf(digits, sizeof(digits), "%d", v);
  if (n > 0) out->append(digits, (size_t)n);
}

void append_span(ZUB_String *out, const char *p, const char *end) {
  if (end > p) out->Append(p, (int)(end - p)); // a maxlen of 0 would mean the whole text
}

} // namespace

bool wendal_stream_request(const char *commands, int *interval_ms, const char **list) {
  while (*commands == ';')
    commands++;
  if (!starts_with(commands, "WATCH/")) return false;
  const char *p = commands + 6;
  long long ms = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if (ms <= kStreamMaxIntervalMs) ms = ms * 10 + (*p - '0');
  if (ms < kStreamMinIntervalMs) ms = kStreamMinIntervalMs;
  if (ms > kStreamMaxIntervalMs) ms = kStreamMaxIntervalMs;
  *interval_ms = (int)ms;
  *list = command_end(p);
  return true;
}

bool wendal_commands_read_only(const char *list) {
  const char *p = list;
  for (;;) {
    const char *end = command_end(p);
    if (!wendal_command_reads(p, (size_t)(end - p))) return false;
    if (!*end) return true;
    p = end + 1;
  }
}

// ---- StreamHub ------------------------------------------------------------

const char *StreamHub::text(const char *list) {
  const long long now = m_clock();
  Text *slot = nullptr;
  for (std::unique_ptr<Text> &p : m_texts) {
    Text &t = *p;
    if (!strcmp(t.list.Get(), list)) {
      if (current(t.at)) return t.reply.Get();
      slot = &t;
      break;
    }
    // A text nobody asked for during the last tick is free for another list.
    if (!slot && (t.at == kStreamNever || now - t.at >= 2 * kStreamMinIntervalMs || now < t.at))
      slot = &t;
  }
  if (!slot) {
    m_texts.emplace_back(new Text);
    slot = m_texts.back().get();
  }
  if (strcmp(slot->list.Get(), list)) slot->list.Set(list);
  slot->reply.Set("");
  slot->at = now;
  m_evaluations++;
  CommandListPos pos(list);
  CommandListLimits limits;
  limits.bound = kStreamTextBound;
  limits.clock = m_clock;
  limits.before_host = before_host;
  wendal_run_command_list(&slot->reply, &pos, limits);
  return slot->reply.Get();
}

void StreamHub::pass_work() {
  if (!m_channels.empty()) {
    const long long now = m_clock();
    for (std::unique_ptr<Channel> &c : m_channels)
      if (now >= c->next_eval) evaluate(*c, now);
  }
  if (m_watched.empty()) return;
  // A track whose every watching channel offered all its streams the text
  // of this pass, meters and all, needs no sample of it: their held meters
  // count from the next pass on.
  for (std::unique_ptr<Channel> &c : m_channels) {
    if (c->covered != m_pass) continue;
    for (int id : c->tracks) {
      Track &t = m_tracks[(size_t)id];
      if (t.covered_at != m_pass) t.covered_at = m_pass, t.covered_by = 0;
      t.covered_by++;
    }
  }
  for (int id : m_watched) {
    Track &t = m_tracks[(size_t)id];
    if (t.covered_at == m_pass && t.covered_by >= t.watchers) continue;
    MediaTrack *track = CSurf_TrackFromID(id, false);
    if (!track) continue;
    const int *h = (const int *)GetSetMediaTrackInfo(track, "I_PEAKINFO_H", nullptr);
    const int *v = (const int *)GetSetMediaTrackInfo(track, "I_PEAKINFO", nullptr);
    Sample &s = t.history[m_pass % kHistory];
    s.pass = m_pass;
    s.peak_h = h ? *h : kNoPeak;
    s.peak = v ? *v : kNoPeak;
  }
}

// A channel's interval has ended, or one of its streams is due. The steady
// streams share one text with meters held since their last offer: when it
// has not changed, nothing of them is touched; when it has, each gets its
// event and its connection is woken (one with bytes left of its last event
// goes out of step until they have gone). A stream out of step is offered
// the text with its own held meters at the first evaluation of the steady
// ones after its own interval's end (its first change after it joined may so
// wait up to an interval longer), and falls in step when it then has their
// text.
void StreamHub::evaluate(Channel &c, long long now) {
  const long long step = c.interval - kStreamIntervalSlackMs;
  const char *raw = nullptr;
  auto run_list = [&]() {
    if (!raw) {
      raw = text(c.list.c_str());
      rewatch(c, raw);
    }
    return raw;
  };
  bool steady_offered = false;
  if (!c.steady.empty() && now >= c.last_eval + step) {
    std::string held;
    with_held_meters(run_list(), c.sampled_pass, &held);
    if (held != c.last) {
      for (size_t i = 0; i < c.steady.size();) {
        StreamPageGenerator *s = c.steady[i];
        if (!s->has_pending()) {
          i++;
          continue;
        }
        s->m_steady = false;
        s->m_last = c.last;
        s->m_last_eval = c.last_eval;
        s->m_sampled_pass = c.sampled_pass;
        c.loose.push_back(s);
        c.steady[i] = c.steady.back();
        c.steady.pop_back();
      }
      c.last.swap(held);
      for (StreamPageGenerator *s : c.steady)
        s->event(c.last.c_str(), now);
    }
    c.last_eval = now;
    c.sampled_pass = m_pass;
    steady_offered = true;
  }
  for (size_t i = 0; i < c.loose.size();) {
    StreamPageGenerator *s = c.loose[i];
    if ((steady_offered || c.steady.empty()) && s->due(now)) {
      std::string held;
      with_held_meters(run_list(), s->m_sampled_pass, &held);
      s->m_last_eval = now;
      s->m_sampled_pass = m_pass;
      if (held != s->m_last) {
        s->m_last.swap(held);
        s->event(s->m_last.c_str(), now);
      }
      if (c.steady.empty()) {
        c.last = s->m_last;
        c.last_eval = now;
        c.sampled_pass = m_pass;
        steady_offered = true;
      }
      if (s->m_last == c.last) {
        s->m_steady = true;
        c.steady.push_back(s);
        c.loose[i] = c.loose.back();
        c.loose.pop_back();
        continue;
      }
    }
    i++;
  }
  // Streams out of step wait for the steady ones' next evaluation; with
  // none in step, the first of them to be due sets the pace.
  c.next_eval = c.steady.empty() ? LLONG_MAX : c.last_eval + step;
  if (c.steady.empty())
    for (const StreamPageGenerator *s : c.loose)
      if (s->m_last_eval + step < c.next_eval) c.next_eval = s->m_last_eval + step;
  if (steady_offered && c.loose.empty()) c.covered = m_pass;
}

// The tracks a channel's text names are watched from the text on (the
// history of their meters is kept at every pass); read again only when the
// text differs from the one they were read from.
void StreamHub::rewatch(Channel &c, const char *raw) {
  if (c.tracks_of == raw) return;
  c.tracks_of = raw;
  std::vector<int> old;
  old.swap(c.tracks);
  const char *line = raw;
  while (*line) {
    if (starts_with(line, "TRACK\t") || starts_with(line, "GET/TRACK/")) {
      const int id = atoi(line + (line[0] == 'T' ? 6 : 10));
      bool known = false;
      for (int t : c.tracks)
        known = known || t == id;
      if (!known && c.tracks.size() < (size_t)kStreamMaxTracksSampled) {
        c.tracks.push_back(id);
        watch(id);
      }
    }
    const char *eol = strchr(line, '\n');
    if (!eol) break;
    line = eol + 1;
  }
  for (int id : old)
    unwatch(id);
}

void StreamHub::join(StreamPageGenerator *s, const char *raw) {
  Channel *c = nullptr;
  for (std::unique_ptr<Channel> &k : m_channels)
    if (k->interval == s->m_interval && k->list == s->m_list) c = k.get();
  if (!c) {
    m_channels.emplace_back(new Channel);
    c = m_channels.back().get();
    c->list = s->m_list;
    c->interval = s->m_interval;
    c->next_eval = LLONG_MAX;
    tell_busy();
  }
  s->m_channel = c;
  rewatch(*c, raw);
  const long long now = s->m_last_eval;
  if (c->steady.empty()) {
    c->last = raw;
    c->last_eval = now;
    c->sampled_pass = s->m_sampled_pass;
  }
  if (c->last_eval == now && c->sampled_pass == s->m_sampled_pass && c->last == raw) {
    s->m_steady = true;
    c->steady.push_back(s);
  } else {
    s->m_last = raw;
    c->loose.push_back(s);
  }
  const long long due = now + s->m_interval - kStreamIntervalSlackMs;
  if (due < c->next_eval) c->next_eval = due;
}

void StreamHub::leave(StreamPageGenerator *s) {
  Channel *c = s->m_channel;
  if (!c) return;
  s->m_channel = nullptr;
  std::vector<StreamPageGenerator *> &in = s->m_steady ? c->steady : c->loose;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == s) {
      in[i] = in.back();
      in.pop_back();
      break;
    }
  }
  if (!c->steady.empty() || !c->loose.empty()) return;
  for (int id : c->tracks)
    unwatch(id);
  for (size_t i = 0; i < m_channels.size(); i++) {
    if (m_channels[i].get() == c) {
      m_channels[i].swap(m_channels.back());
      m_channels.pop_back();
      tell_busy();
      break;
    }
  }
}

// The meters of a TRACK line (its last two fields) and of a GET line of a
// meter are raised to the highest held since the pass `after`; the rest of
// the text is kept as it is.
void StreamHub::with_held_meters(const char *text, unsigned long long after,
                                 std::string *out) const {
  const char *line = text;
  while (*line) {
    const char *eol = strchr(line, '\n');
    const char *end = eol ? eol : line + strlen(line);
    const char *value = nullptr; // start of the meter text that is rewritten
    int id = -1, which = 0;      // which: 1 a TRACK line, 2 "_H" value, 3 peak value
    if (starts_with(line, "TRACK\t")) {
      id = atoi(line + 6);
      const char *last = end;
      int tabs = 0;
      while (last > line && tabs < 2)
        if (*--last == '\t') tabs++;
      if (tabs == 2) value = last + 1, which = 1;
    } else if (starts_with(line, "GET/TRACK/")) {
      const char *p = line + 10;
      id = atoi(p);
      while (p < end && *p != '/')
        p++;
      while (p < end && *p == '/')
        p++;
      if (starts_with(p, "I_PEAKINFO_H"))
        value = p + 12, which = 2;
      else if (starts_with(p, "I_PEAKINFO"))
        value = p + 10, which = 3;
    }
    int held_h = 0, held = 0;
    if (!value || !held_since(id, after, &held_h, &held)) {
      out->append(line, (size_t)(end - line));
    } else if (which == 1) {
      const char *tab = strchr(value, '\t');
      int peak_h, peak;
      if (tab && tab < end && read_int(value, tab, &peak_h) && read_int(tab + 1, end, &peak) &&
          (held_h > peak_h || held > peak)) {
        out->append(line, (size_t)(value - line));
        append_int(out, peak_h > held_h ? peak_h : held_h);
        out->push_back('\t');
        append_int(out, peak > held ? peak : held);
      } else {
        out->append(line, (size_t)(end - line));
      }
    } else {
      int v;
      const int held_v = which == 2 ? held_h : held;
      if (read_int(value, end, &v) && held_v > v) {
        out->append(line, (size_t)(value - line));
        append_int(out, held_v);
      } else {
        out->append(line, (size_t)(end - line));
      }
    }
    if (eol) out->push_back('\n');
    line = eol ? eol + 1 : end;
  }
}

void StreamHub::watch(int id) {
  if (id < 0 || id >= kStreamMaxTracksSampled) return;
  if ((size_t)id >= m_tracks.size()) m_tracks.resize((size_t)id + 1);
  Track &t = m_tracks[(size_t)id];
  if (t.history.empty()) t.history.resize(kHistory);
  if (t.watchers++ == 0) {
    m_watched.push_back(id);
    tell_busy();
  }
}

void StreamHub::unwatch(int id) {
  if (id < 0 || (size_t)id >= m_tracks.size()) return;
  Track &t = m_tracks[(size_t)id];
  if (t.watchers > 0 && --t.watchers == 0) {
    for (size_t i = 0; i < m_watched.size(); i++) {
      if (m_watched[i] == id) {
        m_watched[i] = m_watched.back();
        m_watched.pop_back();
        tell_busy();
        break;
      }
    }
  }
}

bool StreamHub::held_since(int id, unsigned long long after, int *peak_h, int *peak) const {
  if (id < 0 || (size_t)id >= m_tracks.size()) return false;
  const Track &t = m_tracks[(size_t)id];
  if (t.history.empty()) return false;
  unsigned long long first = after + 1;
  if (m_pass >= kHistory && first < m_pass - kHistory + 1) first = m_pass - kHistory + 1;
  bool found = false;
  for (unsigned long long p = first; p <= m_pass; p++) {
    const Sample &s = t.history[p % kHistory];
    if (s.pass != p) continue;
    if (!found || s.peak_h > *peak_h) *peak_h = s.peak_h;
    if (!found || s.peak > *peak) *peak = s.peak;
    found = true;
  }
  return found;
}

// ---- StreamPageGenerator --------------------------------------------------

StreamPageGenerator::StreamPageGenerator(StreamHub *hub, const char *list, int interval_ms,
                                         WS_Wake wake)
    : m_hub(hub), m_list(list), m_interval(interval_ms), m_wake(wake) {}

StreamPageGenerator::~StreamPageGenerator() {
  m_hub->leave(this);
}

long long StreamPageGenerator::last_eval() const {
  return m_steady && m_channel ? m_channel->last_eval : m_last_eval;
}

long long StreamPageGenerator::NextDataAt() {
  if (!m_started || has_pending()) return -1;
  const long long comment = m_last_out + kStreamKeepAliveMs;
  if (m_wake && m_channel) return comment; // the hub wakes it for its next event
  const long long event = last_eval() + m_interval - kStreamIntervalSlackMs;
  return event < comment ? event : comment;
}

void StreamPageGenerator::event(const char *text, long long now) {
  queue_event(text, now);
  m_last_out = now;
  if (m_wake) m_wake();
}

// One event: the clock in its id line (apart from the compared text), then
// each line of the text behind "data: ".
void StreamPageGenerator::queue_event(const char *text, long long now) {
  if (m_pending_pos >= m_pending.GetLength()) {
    m_pending.Set("");
    m_pending_pos = 0;
  }
  if (!m_started) m_pending.AppendFormatted(32, "retry: %d\n", (int)kStreamRetryMs);
  m_pending.AppendFormatted(40, "id: %lld\n", now);
  const char *line = text;
  do {
    const char *eol = strchr(line, '\n');
    const char *end = eol ? eol : line + strlen(line);
    if (!eol && end == line && line != text) break; // the text's final newline
    m_pending.Append("data: ");
    append_span(&m_pending, line, end);
    m_pending.Append("\n");
    line = eol ? eol + 1 : end;
  } while (*line);
  m_pending.Append("\n");
  m_events++;
}

int StreamPageGenerator::GetData(char *buf, int size) {
  if (size <= 0) return 0;
  if (m_pending_pos >= m_pending.GetLength()) {
    m_pending.Set("");
    m_pending_pos = 0;
    const long long now = m_hub->now();
    if (!m_started) {
      // The first event at once, from the reply text of this pass as it is.
      const char *raw = m_hub->text(m_list.c_str());
      queue_event(raw, now);
      m_started = true;
      m_last_eval = now;
      m_sampled_pass = m_hub->pass();
      m_hub->join(this, raw);
    } else if (m_channel && due(now)) {
      // Asked at its interval's end before its channel was evaluated (no
      // pass hook ran, or it had bytes left then).
      m_hub->evaluate(*m_channel, now);
    }
    if (m_pending.GetLength() == 0 && now - m_last_out >= kStreamKeepAliveMs)
      m_pending.Set(":\n\n");
    if (m_pending.GetLength() == 0) return 0;
    m_last_out = now;
  }
  int n = m_pending.GetLength() - m_pending_pos;
  if (n > size) n = size;
  memcpy(buf, m_pending.Get() + m_pending_pos, (size_t)n);
  m_pending_pos += n;
  return n;
}
