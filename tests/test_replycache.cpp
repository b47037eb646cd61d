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

namespace {

// Everything a body reads of it, as the server reads: PeekData and SkipData
// in steps of `step` bytes, or GetData into a buffer of that size.
std::string drained(IPageGenerator &body, int step, bool peek) {
  std::string out;
  std::string buf((size_t)step, 0);
  for (int guard = 0; guard < 100000; guard++) {
    const char *data = nullptr;
    const int n = peek ? body.PeekData(&data, step) : body.GetData(&buf[0], step);
    if (n <= 0) break;
    out.append(peek ? data : buf.data(), (size_t)n);
    if (peek) body.SkipData(n);
  }
  return out;
}

} // namespace

// A body sending a kept reply serves and counts it as a string generator
// holding a copy of it does.
TEST(ReplyCache, KeptReplyBodyServesAsACopyWould) {
  const std::string texts[] = {"", "x", "NTRACK\t3\n", std::string(10000, 'y') + "end"};
  for (const std::string &text : texts)
    for (int step : {1, 7, 4096})
      for (bool peek : {false, true}) {
        SCOPED_TRACE(std::to_string(text.size()) + " by " + std::to_string(step) +
                     (peek ? " peeked" : " got"));
        SharedReply *reply = SharedReply::make(text.c_str(), (int)text.size());
        ASSERT_NE(nullptr, reply);
        SharedReplyPage shared(reply);
        reply->release(); // the body's count alone keeps it
        TOV_StringPageGenerator copy;
        copy.text.Set(text.c_str());
        EXPECT_EQ(copy.HeldBytes(), shared.HeldBytes());
        EXPECT_EQ(drained(copy, step, peek), drained(shared, step, peek));
        const char *data = nullptr;
        char byte = 0;
        EXPECT_EQ(0, shared.PeekData(&data, step));
        EXPECT_EQ(0, shared.GetData(&byte, 1));
        EXPECT_EQ(copy.HeldBytes(), shared.HeldBytes());
      }
}

// Bodies hold the reply they were given: clearing the cache, a later pass
// that keeps another reply for the same list, and the cache's end leave it
// whole (the address checker sees a block freed too soon). A block that no
// body holds takes the next pass's reply in place, whatever its length.
TEST(ReplyCache, BodiesOutliveTheCacheThatKeptTheirReply) {
  ZUB_String first, second;
  first.Set("TRANSPORT\t1\t12.500000\t0\n");
  second.Set("TRANSPORT\t0\t0.000000\t0\n");
  auto *cache = new CommandReplyCache;
  cache->store(1, "TRANSPORT", first);
  SharedReply *kept = cache->find(1, "TRANSPORT");
  ASSERT_NE(nullptr, kept);
  auto *a = new SharedReplyPage(kept);
  auto *b = new SharedReplyPage(kept);
  cache->clear();
  cache->store(2, "TRANSPORT", second);
  ASSERT_NE(nullptr, cache->find(2, "TRANSPORT"));
  EXPECT_STREQ(second.Get(), cache->find(2, "TRANSPORT")->Get());
  delete cache;
  EXPECT_EQ(first.Get(), drained(*a, 5, true));
  delete a;
  EXPECT_EQ(first.Get(), drained(*b, 4096, false));
  delete b;

  CommandReplyCache reused;
  const std::string replies[] = {"short\n", std::string(300, 'm') + "\n", "", "s\n",
                                 std::string(70000, 'l')};
  unsigned long long pass = 10;
  for (const std::string &r : replies) {
    SCOPED_TRACE(r.size());
    ZUB_String text;
    text.Set(r.c_str());
    reused.store(++pass, "NTRACK", text);
    const SharedReply *found = reused.find(pass, "NTRACK");
    if (r.size() > CommandReplyCache::MAX_REPLY_BYTES) {
      EXPECT_EQ(nullptr, found);
      continue;
    }
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(r, std::string(found->Get(), (size_t)found->GetLength()));
  }
}
