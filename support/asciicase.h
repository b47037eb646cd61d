// Comparing text without regard to ASCII letter case. Only A-Z and a-z are
// folded, whatever the C library's locale, so that protocol words and file
// endings match the same way everywhere.
#ifndef ZUB_ASCIICASE_H
#define ZUB_ASCIICASE_H

inline int ZUB_ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// True when a and b are the same text, ignoring case.
bool ZUB_ascii_equal_nocase(const char *a, const char *b);

// True when the first n characters of text equal those of key, ignoring
// case. A text shorter than n (ending at its NUL) never matches.
bool ZUB_ascii_prefix_nocase(const char *text, const char *key, int n);

// True when text begins with prefix (the whole of it), ignoring case.
bool ZUB_ascii_starts_nocase(const char *text, const char *prefix);

#endif
