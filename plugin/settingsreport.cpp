/*
 * Turns the raw text of settings into usable values, and notes in a report what has no effect or
 * is read differently from how it looks. The port, cacheexpire and userpass checks only add
 * warnings; the flag and host name readers also produce the value to use. Both trim blanks first
 * and work on the text between two pointers. The web root check stands apart: it asks the file
 * system and returns a state instead of adding warnings.
 */
#include "plugin/settingsreport.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "support/asciicase.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The text without the blanks around it, into out (cut to fit).
void trim_into(const char *b, const char *e, char *out, size_t out_size) {
  while (b < e && is_blank(*b))
    b++;
  while (e > b && is_blank(e[-1]))
    e--;
  size_t n = (size_t)(e - b);
  // Needs out_size of at least 1: with 0 the subtraction would wrap round.
  if (n >= out_size) n = out_size - 1;
  memcpy(out, b, n);
  out[n] = 0;
}

// An optional sign and decimal digits, blanks around them allowed.
bool whole_number(const char *text) {
  const char *p = text;
  while (is_blank(*p))
    p++;
  if (*p == '+' || *p == '-') p++;
  const char *digits = p;
  while (*p >= '0' && *p <= '9')
    p++;
  // A sign alone or blanks alone have no digits and are no number.
  if (p == digits) return false;
  while (is_blank(*p))
    p++;
  return *p == 0;
}

bool any_of(const char *word, const char *const *list, int n) {
  for (int i = 0; i < n; i++)
    if (ZUB_ascii_equal_nocase(word, list[i])) return true;
  return false;
}

} // namespace

void WendalSettingsReport::add(const char *format, ...) {
  // Once the report is full, further warnings are dropped and the earliest ones stay.
  if (m_count >= kMaxWarnings) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(m_lines[m_count], kWarningSize, format, ap);
  va_end(ap);
  m_count++;
}

bool wendal_port_in_range(int port) {
  return port >= 0 && port <= 65535;
}

void wendal_check_port(const char *text, int value, WendalSettingsReport *report) {
  // Empty text means the key is not set, so there is nothing to warn about.
  if (!text || !text[0]) return;
  if (!whole_number(text)) {
    if (value == 0)
      report->add("port=%.64s is not a number: read as 0, which lets the system choose the port",
                  text);
    else
      report->add("port=%.64s is not a number: read as %d", text, value);
  }
  // Tests the value, not the text, so "70000" passes as a number and is reported here.
  if (!wendal_port_in_range(value))
    report->add("port=%.64s is outside 0-65535: nothing listens", text);
}

void wendal_check_cacheexpire(const char *text, int value, WendalSettingsReport *report) {
  if (!text || !text[0] || whole_number(text)) return;
  report->add("cacheexpire=%.64s is not a number: read as %d%s", text, value,
              value ? "" : " (files are not cached)");
}

void wendal_check_userpass(const char *userpass, WendalSettingsReport *report) {
  if (!userpass || !userpass[0] || strchr(userpass, ':')) return;
  report->add("userpass has no ':' between user name and password: no browser can log in");
}

int wendal_read_flag(const char *key, const char *text, WendalSettingsReport *report) {
  static const char *const kOn[] = {"1", "true", "yes", "on"};
  static const char *const kOff[] = {"0", "false", "no", "off"};
  // A longer word is cut to 63 characters, which cannot make it equal to a listed one.
  char word[64];
  trim_into(text ? text : "", text ? text + strlen(text) : "", word, sizeof(word));
  if (!word[0] || any_of(word, kOff, 4)) return 0;
  if (any_of(word, kOn, 4)) return 1;
  report->add("%s=%.64s is neither 1/true/yes/on nor 0/false/no/off: read as off", key, word);
  return 0;
}

namespace {

// Half-open range into the caller's text, with no NUL at e, hence the explicit lengths wherever
// one is printed or copied.
struct Span {
  const char *b, *e;
};

Span trim_span(const char *b, const char *e) {
  while (b < e && is_blank(*b))
    b++;
  while (e > b && is_blank(e[-1]))
    e--;
  return Span{b, e};
}

const char *find(const char *b, const char *e, char c) {
  return (const char *)memchr(b, c, (size_t)(e - b));
}

// The host name within a hostnames entry: after any scheme and user, before
// any path, query and port.
Span entry_name(Span entry) {
  // The path goes before '@' and ':' are looked for, so that neither is found inside it. For
  // "joe@studio:8080/x" the steps leave "joe@studio:8080", then "studio:8080", then "studio".
  const char *b = entry.b, *e = entry.e;
  for (const char *p = b; p + 3 <= e; p++)
    if (!memcmp(p, "://", 3)) {
      b = p + 3;
      break;
    }
  for (const char *p = b; p < e; p++)
    if (*p == '/' || *p == '?' || *p == '#') {
      e = p;
      break;
    }
  const char *at = find(b, e, '@');
  if (at) b = at + 1;
  if (b < e && *b == '[') {
    // Colons inside brackets belong to the address: the end moves just past ']', which drops a
    // port but keeps the brackets.
    const char *close = find(b, e, ']');
    if (close) e = close + 1;
  } else {
    const char *colon = find(b, e, ':');
    // More than one colon: an IPv6 address without brackets, kept whole.
    if (colon && !find(colon + 1, e, ':')) e = colon;
  }
  return trim_span(b, e);
}

} // namespace

void wendal_clean_hostnames(const char *in, char *out, size_t out_size,
                            WendalSettingsReport *report) {
  // in must not overlap out, which is emptied before in is read.
  if (!out || !out_size) return;
  out[0] = 0;
  if (!in) return;
  bool reduced = false;
  size_t used = 0;
  for (const char *p = in;;) {
    const char *comma = strchr(p, ',');
    const char *end = comma ? comma : p + strlen(p);
    const Span entry = trim_span(p, end);
    const Span name = entry_name(entry);
    // The name lies within the entry, so equal pointers mean that nothing was cut. An empty entry
    // between two commas passes unreported.
    if (name.b != entry.b || name.e != entry.e) {
      reduced = true;
      const int en = (int)(entry.e - entry.b), nn = (int)(name.e - name.b);
      if (nn)
        report->add("hostnames entry \"%.*s\" reduced to \"%.*s\": only the name is compared",
                    en > 80 ? 80 : en, entry.b, nn > 80 ? 80 : nn, name.b);
      else
        report->add("hostnames entry \"%.*s\" names no host: left out", en > 80 ? 80 : en, entry.b);
    }
    const size_t len = (size_t)(name.e - name.b);
    // Counts the comma, and the strict comparison leaves room for the NUL. With out_size 8 and 3
    // bytes used, a name of 3 fits (7) and one of 4 is skipped whole (8).
    if (len && used + (used ? 1 : 0) + len < out_size) {
      if (used) out[used++] = ',';
      memcpy(out + used, name.b, len);
      used += len;
      out[used] = 0;
    }
    if (!comma) break;
    p = comma + 1;
  }
  // Nothing to reduce: the list stays as written.
  if (!reduced) snprintf(out, out_size, "%s", in);
}

namespace {

// Room for a root of 2047 characters plus the longest name joined here, "/actions.txt" with 12:
// 2059 and a NUL.
enum { kRootPathSize = 2048 + 16 };

// root followed by name, as the request handler joins them (no separator
// added or removed). False when it does not fit.
bool joined(char *out, const char *root, const char *name) {
  // snprintf returns the length the whole text would need, so a result equal to the size already
  // means a cut path.
  return snprintf(out, kRootPathSize, "%s%s", root, name) < kRootPathSize;
}

bool regular_file(const char *root, const char *name) {
  char path[kRootPathSize];
  struct stat st;
  return joined(path, root, name) && stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

} // namespace

WendalWwwrootState wendal_check_wwwroot(const char *root) {
  WendalWwwrootState state;
  if (!root || !root[0]) return state;
  char path[kRootPathSize];
  // Joining with an empty name makes a local copy, so the trimming below leaves the caller's root
  // alone.
  if (!joined(path, root, "")) return state;
  // stat of "dir/" fails on some systems where "dir" works.
  size_t n = strlen(path);
  // Stops at one character, so that a root of "/" stays.
  while (n > 1 && (path[n - 1] == '/' || path[n - 1] == '\\'))
    path[--n] = 0;
  struct stat st;
  if (stat(path, &st) != 0) return state;
  state.exists = true;
  state.folder = (st.st_mode & S_IFMT) == S_IFDIR;
  if (!state.folder) return state;
  state.index_html = regular_file(root, "/index.html");
  state.actions_txt = regular_file(root, "/actions.txt");
  return state;
}

const char *wendal_wwwroot_state_name(const WendalWwwrootState &state) {
  if (!state.exists) return "missing";
  return state.folder ? "folder" : "not a folder";
}
