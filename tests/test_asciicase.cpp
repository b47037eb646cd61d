// The shared ASCII case-insensitive comparisons.
#include "support/asciicase.h"

#include <gtest/gtest.h>

namespace {

// The last case, '@' (0x40) and '`' (0x60), sits just below 'A' and 'a' and differs by the same
// 0x20, so it catches a letter range that starts one too low.
TEST(AsciiCase, EqualFoldsOnlyAsciiLetters) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"", "", true},          {"Host", "hOST", true}, {".PNG", ".png", true}, {"abc", "ab", false},
      {"ab", "abc", false},    {"a[", "A{", false}, // '[' and '{' sit 32 apart like letters, but
                                                    // are no letters
      {"\xc4", "\xe4", false},                      // Latin-1 A and a umlaut stay apart
      {"@", "`", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.equal, ZUB_ascii_equal_nocase(c.a, c.b)) << c.a << " / " << c.b;
}

// With 7, only "Connect" and "connect" are compared and the differing tails do not matter. With 0
// nothing is compared, which counts as a match.
TEST(AsciiCase, PrefixComparesExactlyNCharacters) {
  EXPECT_TRUE(ZUB_ascii_prefix_nocase("CONNECTION: close", "Connection:", 11));
  EXPECT_TRUE(ZUB_ascii_prefix_nocase("Connection", "connectXYZ", 7));
  EXPECT_FALSE(ZUB_ascii_prefix_nocase("Conn", "Connection:", 11)); // text ends first
  EXPECT_FALSE(ZUB_ascii_prefix_nocase("Connexion:", "Connection:", 11));
  EXPECT_TRUE(ZUB_ascii_prefix_nocase("anything", "other", 0));
}

// The prefix's own end stops the comparison: "basic" matches with nothing after it, "Basi" runs
// out too early, and an empty prefix matches.
TEST(AsciiCase, StartsTakesTheWholePrefix) {
  EXPECT_TRUE(ZUB_ascii_starts_nocase("BASIC dXNlcg==", "Basic"));
  EXPECT_TRUE(ZUB_ascii_starts_nocase("basic", "Basic"));
  EXPECT_FALSE(ZUB_ascii_starts_nocase("Basi", "Basic"));
  EXPECT_FALSE(ZUB_ascii_starts_nocase("Bearer x", "Basic"));
  EXPECT_TRUE(ZUB_ascii_starts_nocase("x", ""));
}

} // namespace
