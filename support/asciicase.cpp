/*
 * Walks two texts in step, folding each byte before comparing; the functions differ in what ends
 * the walk.
 */
#include "support/asciicase.h"

bool ZUB_ascii_equal_nocase(const char *a, const char *b) {
  for (;; a++, b++) {
    const int ca = ZUB_ascii_lower((unsigned char)*a);
    if (ca != ZUB_ascii_lower((unsigned char)*b)) return false;
    // Both bytes are equal here, so both texts end together.
    if (!ca) return true;
  }
}

bool ZUB_ascii_prefix_nocase(const char *text, const char *key, int n) {
  for (int i = 0; i < n; i++) {
    if (ZUB_ascii_lower((unsigned char)text[i]) != ZUB_ascii_lower((unsigned char)key[i]))
      return false;
    // "ab" against "ab" with n = 3 stops here at i = 2, before reading past either NUL.
    if (!text[i]) return false;
  }
  return true;
}

// A text shorter than prefix fails at its own NUL; an empty prefix matches.
bool ZUB_ascii_starts_nocase(const char *text, const char *prefix) {
  for (; *prefix; text++, prefix++)
    if (ZUB_ascii_lower((unsigned char)*text) != ZUB_ascii_lower((unsigned char)*prefix))
      return false;
  return true;
}
