#include "plugin/devicenames.h"

#include <cstring>

#include "support/asciicase.h"

namespace {

// The n bytes at p equal word without regard to ASCII case.
bool same_word(const char *p, size_t n, const char *word) {
  return strlen(word) == n && ZUB_ascii_prefix_nocase(p, word, (int)n);
}

// The bytes of a superscript 1, 2 or 3 in code page 1252 (and Latin-1),
// which is also the last byte of their UTF-8 form.
bool superscript_byte(unsigned char c) {
  return c == 0xB9 || c == 0xB2 || c == 0xB3;
}

// A port number: one digit, or a superscript 1, 2 or 3 in UTF-8 or as the
// single byte of the ANSI code page (a name opened through the narrow
// interface).
bool port_digit(const char *p, size_t n) {
  const unsigned char c = (unsigned char)p[0];
  if (n == 1) return (c >= '0' && c <= '9') || superscript_byte(c);
  return n == 2 && c == 0xC2 && superscript_byte((unsigned char)p[1]);
}

} // namespace

bool wendal_names_device(const char *path) {
  if (!path) return false;
  const char *name = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  size_t n = strcspn(name, ".:");
  while (n > 0 && name[n - 1] == ' ')
    n--;
  static const char *const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char *word : kNames)
    if (same_word(name, n, word)) return true;
  return n >= 4 && (same_word(name, 3, "COM") || same_word(name, 3, "LPT")) &&
         port_digit(name + 3, n - 3);
}
