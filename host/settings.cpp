/*
 * Looks up strings and integers by section and key in INI-style text files, and lists the section
 * names or the keys of a section when either argument is null. Each lookup with a usable buffer
 * reads and parses the file afresh, so nothing is shared between calls and an edit shows at the
 * next one. A file that cannot be opened counts as empty, which leads to the default.
 */
#include "host/settings.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

namespace whost {
namespace {

// Settings files are small; anything beyond this is not a settings file.
const long kMaxFileBytes = 1 << 20;

bool read_file(const char *path, std::string &out) {
  if (!path) return false;
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    // Stops reading but still returns true: the part read so far, at most one buffer beyond the
    // limit, is parsed.
    if (out.size() > static_cast<size_t>(kMaxFileBytes)) break;
  }
  fclose(f);
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(const char *b, const char *e) {
  while (b < e && is_blank(*b))
    ++b;
  while (e > b && is_blank(e[-1]))
    --e;
  return std::string(b, e);
}

struct Entry {
  std::string key, value;
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
};

std::vector<Section> parse(const std::string &text) {
  std::vector<Section> sections;
  const char *p = text.data(), *end = p + text.size();
  while (p < end) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', end - p));
    if (!eol) eol = end;
    const char *b = p;
    while (b < eol && is_blank(*b))
      ++b;
    if (b < eol && *b == '[') {
      const char *close = static_cast<const char *>(memchr(b, ']', eol - b));
      // Without a closing bracket the name runs to the end of the line.
      sections.push_back(Section{trim(b + 1, close ? close : eol), {}});
    } else if (b < eol && *b != ';' && !sections.empty()) {
      // The first equals sign splits the line, so "a = b=c" has the value "b=c".
      const char *eq = static_cast<const char *>(memchr(b, '=', eol - b));
      if (eq) {
        std::string value = trim(eq + 1, eol);
        // One matching pair of quotes is removed after trimming, which keeps blanks written inside
        // it. The size check leaves a lone quote as it is.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
          value = value.substr(1, value.size() - 2);
        sections.back().entries.push_back(Entry{trim(b, eq), value});
      }
    }
    p = eol + 1;
  }
  return sections;
}

DWORD copy_text(const std::string &s, LPSTR out, DWORD out_size) {
  // Needs out_size of at least 1, since 0 - 1 would wrap to a huge size; profile_get_string checks
  // this first.
  size_t n = s.size() < out_size - 1 ? s.size() : out_size - 1;
  memcpy(out, s.data(), n);
  out[n] = 0;
  return static_cast<DWORD>(n);
}

// Each name ends in a NUL and one more closes the list: "a" and "bc" take 6 bytes and return 5. A
// list that is cut still ends in two NULs: with 5 bytes, "a" and "b" are left and the result is 3.
DWORD copy_list(const std::vector<std::string> &names, LPSTR out, DWORD out_size) {
  std::string all;
  for (const std::string &n : names) {
    all += n;
    all += '\0';
  }
  if (all.size() + 1 <= out_size) {
    memcpy(out, all.data(), all.size());
    out[all.size()] = 0;
    return static_cast<DWORD>(all.size());
  }
  if (out_size < 2) {
    out[0] = 0;
    return 0;
  }
  memcpy(out, all.data(), out_size - 2);
  out[out_size - 2] = 0;
  out[out_size - 1] = 0;
  return out_size - 2;
}

} // namespace

DWORD profile_get_string(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD out_size,
                         LPCSTR file) {
  if (!out || out_size == 0) return 0;
  std::string text;
  std::vector<Section> sections;
  if (read_file(file, text)) sections = parse(text);

  if (!section) {
    std::vector<std::string> names;
    for (const Section &s : sections)
      names.push_back(s.name);
    return copy_list(names, out, out_size);
  }
  const Section *found = nullptr;
  for (const Section &s : sections)
    if (strcasecmp(s.name.c_str(), section) == 0) {
      found = &s;
      break;
    }
  if (!key) {
    std::vector<std::string> names;
    if (found)
      for (const Entry &e : found->entries)
        names.push_back(e.key);
    return copy_list(names, out, out_size);
  }
  if (found)
    for (const Entry &e : found->entries)
      if (strcasecmp(e.key.c_str(), key) == 0) return copy_text(e.value, out, out_size);

  std::string d = def ? def : "";
  while (!d.empty() && d.back() == ' ')
    d.pop_back();
  return copy_text(d, out, out_size);
}

UINT profile_get_int(LPCSTR section, LPCSTR key, INT def, LPCSTR file) {
  char buf[30];
  if (!section || !key) return static_cast<UINT>(def);
  // The empty default makes a missing key and an empty value look alike: both have length 0 and
  // give def.
  if (profile_get_string(section, key, "", buf, sizeof buf, file) == 0)
    return static_cast<UINT>(def);
  const char *p = buf;
  while (*p == ' ' || *p == '\t')
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  UINT v = 0;
  // Stops at the first other character, so "12px" gives 12, and "abc" gives 0 rather than def.
  for (; *p >= '0' && *p <= '9'; ++p)
    v = v * 10u + static_cast<UINT>(*p - '0');
  // Negated in unsigned arithmetic, which wraps: "-5" gives the value that reads as -5 once
  // converted to a signed INT.
  return negative ? 0u - v : v;
}

} // namespace whost
