#include "plugin/replycache.h"

#include <gtest/gtest.h>

#include <string>

// Which lists may share their reply: only those that read, and not the clock
// (a word of a command, not a part of one).
TEST(ReplyCache, KeepsOnlyListsThatReadAndNotTheClock) {
  const struct {
    const char *list;
    bool keep;
  } cases[] = {
      {"TRANSPORT;NTRACK;TRACK", true},
      {"GET/TRACK/1/I_PEAKINFO;TRACK/1-4", true},
      {"", true},
      {"CLOCK", false},
      {"NTRACK;CLOCK", false},
      {"CLOCK;NTRACK", false},
      {"GET/TRACK/1/CLOCKS", true}, // no CLOCK command, a name that holds it
      {"SET/TRACK/1/MUTE/1;NTRACK", false},
      {"40044", false},
      {"UNTIL/5;NTRACK", false},
      {"STATUS", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.keep, CommandReplyCache::may_keep(c.list)) << c.list;
}

// A reply is found for its own list in its own pass only; clear forgets
// every one, a full cache gives up its oldest, and a reply past the bound
// is not kept.
TEST(ReplyCache, FindsTheReplyOfItsListAndPassOnly) {
  CommandReplyCache cache;
  ZUB_String a, b;
  a.Set("NTRACK\t3\n");
  b.Set("TRANSPORT\t0\t0.000000\t0\n");
  cache.store(7, "NTRACK", a);
  cache.store(7, "TRANSPORT", b);
  ASSERT_NE(nullptr, cache.find(7, "NTRACK"));
  EXPECT_STREQ("NTRACK\t3\n", cache.find(7, "NTRACK")->Get());
  EXPECT_STREQ(b.Get(), cache.find(7, "TRANSPORT")->Get());
  EXPECT_EQ(nullptr, cache.find(7, "NTRACK;"));
  EXPECT_EQ(nullptr, cache.find(8, "NTRACK")); // another pass
  cache.store(8, "TRANSPORT", b);
  EXPECT_EQ(nullptr, cache.find(8, "NTRACK")); // the new pass dropped the old ones
  cache.clear();
  EXPECT_EQ(nullptr, cache.find(8, "TRANSPORT"));

  for (int i = 0; i <= CommandReplyCache::ENTRIES; i++)
    cache.store(9, ("GET/TRACK/" + std::to_string(i)).c_str(), a);
  EXPECT_EQ(nullptr, cache.find(9, "GET/TRACK/0"));
  for (int i = 1; i <= CommandReplyCache::ENTRIES; i++)
    EXPECT_NE(nullptr, cache.find(9, ("GET/TRACK/" + std::to_string(i)).c_str())) << i;

  ZUB_String big;
  big.Set(std::string(CommandReplyCache::MAX_REPLY_BYTES + 1, 'x').c_str());
  cache.store(9, "TRACK", big);
  EXPECT_EQ(nullptr, cache.find(9, "TRACK"));
}
