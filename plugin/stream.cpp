#include "plugin/stream.h"

#include <climits>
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

bool is_reading(const char *cmd, size_t n) {
  auto is = [&](const char *word) { return n == strlen(word) && !strncmp(cmd, word, n); };
  auto begins = [&](const char *prefix) {
    return n >= strlen(prefix) && !strncmp(cmd, prefix, strlen(prefix));
  };
  return n == 0 || is("TRANSPORT") || is("NTRACK") || is("TRACK") || is("CLOCK") ||
         begins("TRACK/") || begins("GET/");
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

void append_int(ZUB_String *out, int v) {
  out->AppendFormatted(16, "%d", v);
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
    if (!is_reading(p, (size_t)(end - p))) return false;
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

void StreamHub::read_meters() {
  for (size_t id = 0; id < m_tracks.size(); id++) {
    Track &t = m_tracks[id];
    if (!t.watchers) continue;
    MediaTrack *track = CSurf_TrackFromID((int)id, false);
    if (!track) continue;
    const int *h = (const int *)GetSetMediaTrackInfo(track, "I_PEAKINFO_H", nullptr);
    const int *v = (const int *)GetSetMediaTrackInfo(track, "I_PEAKINFO", nullptr);
    Sample &s = t.history[m_pass % kHistory];
    s.pass = m_pass;
    s.peak_h = h ? *h : kNoPeak;
    s.peak = v ? *v : kNoPeak;
  }
}

void StreamHub::watch(int id) {
  if (id < 0 || id >= kStreamMaxTracksSampled) return;
  if ((size_t)id >= m_tracks.size()) m_tracks.resize((size_t)id + 1);
  Track &t = m_tracks[(size_t)id];
  if (t.history.empty()) t.history.resize(kHistory);
  if (t.watchers++ == 0) m_watched++;
}

void StreamHub::unwatch(int id) {
  if (id < 0 || (size_t)id >= m_tracks.size()) return;
  Track &t = m_tracks[(size_t)id];
  if (t.watchers > 0 && --t.watchers == 0) m_watched--;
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

StreamPageGenerator::StreamPageGenerator(StreamHub *hub, const char *list, int interval_ms)
    : m_hub(hub), m_interval(interval_ms) {
  m_list.Set(list);
}

const StreamPageGenerator::Held *StreamPageGenerator::held(int id) const {
  for (const Held &h : m_held)
    if (h.id == id) return &h;
  return nullptr;
}

StreamPageGenerator::~StreamPageGenerator() {
  for (const Held &h : m_held)
    m_hub->unwatch(h.id);
}

long long StreamPageGenerator::NextDataAt() {
  if (!m_started || m_pending_pos < m_pending.GetLength()) return -1;
  const long long event = m_last_eval + m_interval - kStreamIntervalSlackMs;
  const long long comment = m_last_out + kStreamKeepAliveMs;
  return event < comment ? event : comment;
}

// The meters of every track of the last text, from the hub's history of
// every pass since the last look, so that a peak between two events is
// carried by the next one even while the stream sleeps.
void StreamPageGenerator::sample() {
  const unsigned long long after = m_sampled_pass;
  m_sampled_pass = m_hub->pass();
  if (after >= m_sampled_pass) return;
  for (Held &h : m_held) {
    int peak_h, peak;
    if (m_hub->held_since(h.id, after, &peak_h, &peak)) {
      if (peak_h > h.peak_h) h.peak_h = peak_h;
      if (peak > h.peak) h.peak = peak;
    }
  }
}

// The text with each meter raised to the highest held since the last event:
// the last two fields of a TRACK line, the value of a GET line of a meter.
// Every track the text names is watched from now on.
void StreamPageGenerator::with_held_meters(const char *text, ZUB_String *out) const {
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
    const Held *h = value ? held(id) : nullptr;
    if (!h) {
      append_span(out, line, end);
    } else if (which == 1) {
      const char *tab = strchr(value, '\t');
      int peak_h, peak;
      if (tab && tab < end && read_int(value, tab, &peak_h) && read_int(tab + 1, end, &peak)) {
        append_span(out, line, value);
        append_int(out, peak_h > h->peak_h ? peak_h : h->peak_h);
        out->Append("\t");
        append_int(out, peak > h->peak ? peak : h->peak);
      } else {
        append_span(out, line, end);
      }
    } else {
      int v;
      const int held_v = which == 2 ? h->peak_h : h->peak;
      if (read_int(value, end, &v)) {
        append_span(out, line, value);
        append_int(out, v > held_v ? v : held_v);
      } else {
        append_span(out, line, end);
      }
    }
    if (eol) out->Append("\n");
    line = eol ? eol + 1 : end;
  }
}

// One event: the clock in its id line (apart from the compared text), then
// each line of the text behind "data: ".
void StreamPageGenerator::queue_event(const char *text, long long now) {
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
  const long long now = m_hub->now();
  if (m_pending_pos >= m_pending.GetLength()) {
    m_pending.Set("");
    m_pending_pos = 0;
    sample();
    if (!m_started || now - m_last_eval >= m_interval - kStreamIntervalSlackMs) {
      m_last_eval = now;
      const char *raw = m_hub->text(m_list.Get());
      ZUB_String text;
      with_held_meters(raw, &text);
      if (!m_started || strcmp(text.Get(), m_last.Get())) {
        queue_event(text.Get(), now);
        m_last.Set(text.Get());
        m_started = true;
      }
      // Held meters count again from each evaluation on: a peak already sent
      // (or, with the text unchanged, in the last event) is not repeated in
      // the next one. The tracks of the text are watched; the hub keeps their
      // meters of every pass from now on.
      std::vector<Held> old;
      old.swap(m_held);
      const char *line = raw;
      while (*line) {
        if (starts_with(line, "TRACK\t") || starts_with(line, "GET/TRACK/")) {
          const int id = atoi(line + (line[0] == 'T' ? 6 : 10));
          if (!held(id) && m_held.size() < (size_t)kStreamMaxTracksSampled) {
            m_held.push_back({id, INT_MIN, INT_MIN});
            m_hub->watch(id);
          }
        }
        const char *eol = strchr(line, '\n');
        if (!eol) break;
        line = eol + 1;
      }
      for (const Held &h : old)
        m_hub->unwatch(h.id);
      m_sampled_pass = m_hub->pass(); // this pass's meters are in the text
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
