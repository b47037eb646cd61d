#include "plugin/commands.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mirko/winapi.h"
#include "plugin/hostfuncs.h"
#include "plugin/main.h"
#include "plugin/trackattr.h"
#include "support/fixedfmt.h"

namespace {

enum {
  kCommandSize = 1024, // a command is at most 1023 characters
  kScratchSize = 1024,
  kTrackNameSize = 512, // names are copied with at most 511 characters
  kTrackLineBound = 256,
  kRecordAction = 1013, // runs through the host's record function, not as a message
};

const int kNoPeak = -120000; // hundredths of a dB, for a meter the host does not give

bool in_int_range(long long v) {
  return v >= INT_MIN && v <= INT_MAX;
}

// The track the id text names, or null for one outside the int range.
MediaTrack *track_of(const char *id_text) {
  const long long id = wendal_read_number(id_text);
  return in_int_range(id) ? CSurf_TrackFromID((int)id, false) : nullptr;
}

bool starts_with(const char *s, const char *prefix) {
  return !strncmp(s, prefix, strlen(prefix));
}

// The id text of "SET/TRACK/..." and "GET/TRACK/...", then the attribute name
// after the first run of "/" behind it (or the end).
char *skip_to_attribute(char *id_text) {
  char *p = id_text;
  while (*p && *p != '/')
    p++;
  while (*p == '/')
    p++;
  return p;
}

// The host function that SET/TRACK/n/<name>/<int> calls, or null.
CSurf_OnTrackIntChange_t int_change_of(const char *name) {
  if (!strcmp(name, "MUTE")) return CSurf_OnMuteChange;
  if (!strcmp(name, "SOLO")) return CSurf_OnSoloChange;
  if (!strcmp(name, "FX")) return CSurf_OnFXChange;
  if (!strcmp(name, "RECARM")) return CSurf_OnRecArmChange;
  if (!strcmp(name, "SEL")) return CSurf_OnSelectedChange;
  return nullptr;
}

void set_track(char *cmd, void *scratch) {
  char *id_text = cmd + 10; // past "SET/TRACK/"
  MediaTrack *track = track_of(id_text);
  if (!track) return;
  char *name = skip_to_attribute(id_text);
  char *slash = strchr(name, '/');
  if (!slash) return;
  *slash = 0;
  char *value = slash + 1;
  while (*value == '/')
    value++;

  // Values the host should never see (nan, the infinities, integers past
  // the int range) set nothing.
  if (!strcmp(name, "VOL") || !strcmp(name, "PAN")) {
    const size_t len = strlen(value);
    const bool relative = value[0] == '+' || value[0] == '-';
    const bool last_not_g = !(len && value[len - 1] == 'g');
    double v;
    if (!wendal_read_double(value, &v)) return;
    if (name[0] == 'V')
      CSurf_OnVolumeChangeEx(track, v, relative, last_not_g);
    else
      CSurf_OnPanChangeEx(track, v, relative, last_not_g);
  } else if (CSurf_OnTrackIntChange_t change = int_change_of(name)) {
    int v;
    if (wendal_read_int(value, &v)) change(track, v);
  } else {
    void *stored = stringToTypedRes(name, value, scratch);
    if (stored) GetSetMediaTrackInfo(track, name, stored);
  }
}

// Appends the command text itself, then the value's text: no tab between.
void get_track(ZUB_String *reply, char *cmd, char *scratch) {
  char *id_text = cmd + 10; // past "GET/TRACK/"
  MediaTrack *track = track_of(id_text);
  if (!track) return;
  const char *name = skip_to_attribute(id_text);
  const void *value = *name ? GetSetMediaTrackInfo(track, name, nullptr) : nullptr;
  typedResToString(value, name, scratch, kScratchSize);
  reply->Append(cmd);
  reply->Append(scratch);
  reply->Append("\n");
}

int peak_value(MediaTrack *track, const char *name) {
  const void *p = GetSetMediaTrackInfo(track, name, nullptr);
  if (!p) return kNoPeak;
  int v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// The lines of one listing, kept with their length; they go to the reply at
// once, each line put together from its pieces without a NUL between them.
class ListingText {
public:
  // Appends one line made of three pieces. Nothing when memory runs out.
  void add(const char *a, int na, const char *b, int nb, const char *c, int nc);
  // The text; empty when nothing was added.
  const char *text() const { return m_length ? (const char *)m_buf.Get() : ""; }

private:
  ZUB_HeapBuf m_buf{4096};
  int m_length = 0;
};

void ListingText::add(const char *a, int na, const char *b, int nb, const char *c, int nc) {
  char *p = (char *)m_buf.Resize(m_length + na + nb + nc + 1, false);
  if (!p) return;
  p += m_length;
  memcpy(p, a, (size_t)na);
  memcpy(p + na, b, (size_t)nb);
  memcpy(p + na + nb, c, (size_t)nc);
  p[na + nb + nc] = 0;
  m_length += na + nb + nc;
}

// Writes v as "%d" does, without a NUL; returns the count (at most 11).
int put_int(char *out, int v) {
  char digits[10];
  int n = 0;
  unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  int len = 0;
  if (v < 0) out[len++] = '-';
  while (n)
    out[len++] = digits[--n];
  return len;
}

// "head%d\n" for a short head such as "NTRACK\t", without the formatter:
// NTRACK is in nearly every poll, and its formatted append, the first of
// a pass, took a third of the list's time.
template <size_t N> void value_line(ZUB_String *reply, const char (&head)[N], int v) {
  static_assert(N <= 24, "a short head");
  char line[N + 11 + 1];
  memcpy(line, head, N - 1);
  int n = (int)N - 1;
  n += put_int(line + n, v);
  line[n++] = '\n';
  line[n] = 0;
  reply->Append(line);
}

// "TRANSPORT\t%d\t%f\t%d\n": at most 352 characters, well within the line's
// bound of 1024, so it is never cut.
void transport(ZUB_String *reply) {
  const int state = GetPlayState();
  const double position = (state & 1) ? GetPlayPosition() : GetCursorPosition();
  const int repeat = GetSetRepeat(-1);
  char line[16 + 11 + ZUB_FIXED_MAX + 11 + 4];
  int n = 0;
  memcpy(line, "TRANSPORT\t", 10);
  n = 10;
  n += put_int(line + n, state);
  line[n++] = '\t';
  n += ZUB_FormatFixed(line + n, position);
  line[n++] = '\t';
  n += put_int(line + n, repeat);
  line[n++] = '\n';
  line[n] = 0;
  reply->Append(line);
}

// One listing line, "TRACK\t%d\t%s\t%d\t%f\t%f\t%d\t%d\n". The line must stay
// whole with its newline whatever the name's length, on every build (a cut
// line would run into the next one, and the Windows runtime would drop it
// whole): so the other fields are written first, and only the name is
// shortened to keep the line within its bound. The fields alone never get
// near it, but if they did the line would keep them all with an empty name.
void add_track_line(ListingText &lines, int id, const char *name, int flags, double volume,
                    double pan, int peak_h, int peak) {
  char head[24] = "TRACK\t";
  int h = 6;
  h += put_int(head + h, id);
  head[h++] = '\t';

  // Each "%f" takes at most ZUB_FIXED_MAX characters; the rest of the tail
  // at most 40.
  char tail[2 * ZUB_FIXED_MAX + 48];
  int t = 0;
  tail[t++] = '\t';
  t += put_int(tail + t, flags);
  const double values[] = {volume, pan};
  for (double v : values) {
    tail[t++] = '\t';
    t += ZUB_FormatFixed(tail + t, v);
  }
  tail[t++] = '\t';
  t += put_int(tail + t, peak_h);
  tail[t++] = '\t';
  t += put_int(tail + t, peak);
  tail[t++] = '\n';

  const int room = kTrackLineBound - 1 - h - t;
  int name_length = (int)strlen(name);
  if (name_length > room) name_length = room > 0 ? room : 0;
  lines.add(head, h, name, name_length, tail, t);
}

void track_listing(ZUB_String *reply, const char *cmd, char *scratch) {
  // 64-bit bounds: "TRACK/0-2147483647" must not overflow the end + 1. A
  // number past the int range stays beyond it: a first id there lists
  // nothing, a last id there lists up to the last track.
  const long long count = (long long)GetNumTracks() + 1;
  long long first = 0, end = count;
  if (cmd[5] == '/') {
    const char *range = cmd + 6;
    first = wendal_read_number(range);
    const char *p = range;
    while (*p && *p != '-')
      p++;
    while (*p == '-')
      p++;
    end = *p ? wendal_read_number(p) + 1 : first + 1;
    if (first < 0) first = 0;
  }
  if (end > count) end = count;

  ListingText lines;
  for (long long i = first; i < end; i++) {
    const int id = (int)i;
    int flags = 0;
    MediaTrack *track = CSurf_TrackFromID(id, false);
    const char *name = GetTrackInfo((INT_PTR)id - 1, &flags);
    if (!name || !track) continue;

    lstrcpyn(scratch, id ? name : "MASTER", kTrackNameSize);
    // Tabs and line feeds would break the line's fields.
    for (char *c = scratch; *c; c++)
      if (*c == '\t' || *c == '\n') *c = ' ';

    double volume = 1.0, pan = 0.0;
    GetTrackUIVolPan(track, &volume, &pan);
    const int peak_h = peak_value(track, "I_PEAKINFO_H");
    const int peak = peak_value(track, "I_PEAKINFO");
    add_track_line(lines, id, scratch, flags, volume, pan, peak_h, peak);
  }
  reply->Append(lines.text());
}

} // namespace

void ProcessCommand(ZUB_String *reply, const char *command, int length) {
  char cmd[kCommandSize];
  // Aligned for the stored form of a double written by SET/TRACK.
  alignas(double) char scratch[kScratchSize];

  // The command is not terminated at length: copy at most length characters.
  // The copy starts out empty: a host that lends no bounded copy leaves a
  // stand-in that writes nothing, and the command is then no command at all.
  cmd[0] = 0;
  lstrcpyn(cmd, command, length >= kCommandSize - 1 ? kCommandSize : (length < 0 ? 1 : length + 1));

  const long long number = wendal_read_number(cmd);
  const int action = in_int_range(number) ? (int)number : 0;
  if (action) {
    if (action == kRecordAction)
      CSurf_OnRecord();
    else
      SendMessage(g_main_hwnd, WM_COMMAND, (WPARAM)(INT_PTR)action, 0);
    return;
  }

  if (starts_with(cmd, "SET/")) {
    const char *what = cmd + 4;
    if (starts_with(what, "UNDO/")) {
      CSurf_FlushUndo(true);
      Undo_OnStateChangeEx(cmd + 9, 9, -1);
    } else if (starts_with(what, "REPEAT/")) {
      int v;
      if (wendal_read_int(cmd + 11, &v)) GetSetRepeat(v < 0 ? 2 : v > 0 ? 1 : 0);
    } else if (starts_with(what, "TRACK/")) {
      set_track(cmd, scratch);
    }
  } else if (starts_with(cmd, "GET/")) {
    const char *what = cmd + 4;
    if (starts_with(what, "TRACK/")) {
      get_track(reply, cmd, scratch);
    } else if (!strcmp(what, "REPEAT")) {
      value_line(reply, "GET/REPEAT\t", GetSetRepeat(-1) ? 1 : 0);
    }
  } else if (!strcmp(cmd, "TRANSPORT")) {
    transport(reply);
  } else if (!strcmp(cmd, "NTRACK")) {
    value_line(reply, "NTRACK\t", GetNumTracks());
  } else if (!strcmp(cmd, "TRACK") || starts_with(cmd, "TRACK/")) {
    track_listing(reply, cmd, scratch);
  }
}

void AppendNotRun(ZUB_String *reply, const char *reason, int first) {
  reply->AppendFormatted(64, "NOTRUN\t%.16s\t%d\n", reason, first);
}
