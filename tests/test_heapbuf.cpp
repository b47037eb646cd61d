// ZUB_HeapBuf: the size arithmetic of Resize, step by step.
#include "support/heapbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Runs scripts of Resize calls against a ZUB_HeapBuf and compares the allocated size, the logical
// size and the returned pointer after each call. The steps of a case share one buffer, so a step
// starts from the block and size that earlier steps left, and their order matters. Two further
// tests put known bytes in the block: one follows them through a larger and a smaller block, the
// other checks that a refused request leaves them in place.
struct Step {
  // True permits a smaller block but does not force one: 750 in a block of 1500 still keeps all
  // 1500.
  int newsize;
  bool shrink;
  int want_allocated; // the block's size afterwards
  int want_size;      // the logical size afterwards
  bool want_null;     // Resize's result is null
};

struct Case {
  const char *label;
  int granularity;
  int min_allocation;
  std::vector<Step> steps;
};

// Without page rounding, the slack is half the request but at least the granularity: 1000 gives
// 1000 + 500 = 1500. Shrinking that to 100 is allowed because 100 is below 750, half the block,
// and below 1500 - 4 * 128 = 988; the new block is 100 + 128 = 228.
const Case kCases[] = {
    // 11 needed plus 128 slack.
    {"granularity 128, 11 bytes", 128, 0, {{11, false, 139, 11, false}}},
    // slack 36863 -> 32768; 73727 + 32768 + 96 = 106591 -> 106496, minus 96.
    {"granularity 4096, 73727 bytes", 4096, 0, {{73727, false, 106400, 73727, false}}},
    // slack raised to 4096: 100 + 4096 + 96 = 4292 -> 4096, minus 96.
    {"granularity 4096, small size", 4096, 0, {{100, false, 4000, 100, false}}},
    // slack 10 MiB capped at 4 MiB: 20971520 + 4194304 + 96 -> 25165824, minus 96.
    {"granularity 4096, slack cap", 4096, 0, {{20971520, false, 25165728, 20971520, false}}},
    {"growth within the block keeps it, past it adds half again",
     128,
     0,
     {{11, false, 139, 11, false},
      {139, false, 139, 139, false},
      {140, false, 268, 140, false}, // slack max(70, 128)
      {1000, false, 1500, 1000, false}}},
    {"min_allocation is a floor", 16, 1000, {{10, false, 1000, 10, false}}},
    {"no shrink unless asked",
     128,
     0,
     {{1000, false, 1500, 1000, false}, {100, false, 1500, 100, false}}},
    {"shrink below half and four granules below the block",
     128,
     0,
     {{1000, false, 1500, 1000, false}, {100, true, 228, 100, false}}},
    {"shrink refused at half the block",
     128,
     0,
     {{1000, false, 1500, 1000, false}, {750, true, 1500, 750, false}}},
    {"shrink refused within four granules of the block",
     128,
     0,
     {{300, false, 450, 300, false}, {100, true, 450, 100, false}}}, // 100 >= 450 - 512
    {"shrink refused when not below the current size",
     128,
     0,
     {{1000, false, 1500, 1000, false},
      {100, false, 1500, 100, false},
      {200, true, 1500, 200, false}}},
    {"shrink to the same allocation keeps the block",
     128,
     1500,
     {{1000, false, 1500, 1000, false}, {10, true, 1500, 10, false}}},
    {"resize to the current size changes nothing",
     128,
     0,
     {{11, false, 139, 11, false}, {11, true, 139, 11, false}}},
    {"resize to 0 keeps the block and returns null",
     128,
     0,
     {{11, false, 139, 11, false}, {0, false, 139, 0, true}, {0, true, 139, 0, true}}},
    {"shrink to 0 takes a granule-sized block",
     128,
     0,
     {{1000, false, 1500, 1000, false}, {0, true, 128, 0, true}}},
    {"shrink to an empty allocation frees the block",
     0,
     0,
     {{10, false, 15, 10, false}, {0, true, 0, 0, true}}},
};

TEST(ZUB_HeapBuf, ResizeArithmetic) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    ZUB_HeapBuf hb(c.granularity);
    // Set before the first Resize so that the floor applies to the first block: 10 + 16 would be
    // 26, but the minimum makes it 1000.
    hb.SetMinAllocation(c.min_allocation);
    EXPECT_EQ(nullptr, hb.Get());
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step &s = c.steps[i];
      SCOPED_TRACE(testing::Message()
                   << "step " << i << ": Resize(" << s.newsize << ", " << s.shrink << ")");
      void *r = hb.Resize(s.newsize, s.shrink);
      EXPECT_EQ(s.want_allocated, hb.GetAllocated());
      EXPECT_EQ(s.want_size, hb.GetSize());
      // Null is the normal answer for size 0, even while a block is held: after 11 then 0,
      // GetAllocated stays 139.
      if (s.want_null) {
        EXPECT_EQ(nullptr, r);
      } else {
        EXPECT_NE(nullptr, r);
        EXPECT_EQ(hb.Get(), r);
      }
      // A block exists exactly when something is allocated.
      EXPECT_EQ(hb.GetAllocated() != 0, hb.Get() != nullptr);
    }
  }
}

// Growing and shrinking keep the bytes that stay within the new size.
TEST(ZUB_HeapBuf, ContentSurvivesNewBlocks) {
  ZUB_HeapBuf hb(128);
  unsigned char *p = (unsigned char *)hb.Resize(200, false);
  ASSERT_NE(nullptr, p);
  // Since 7 is odd, i * 7 + 1 takes 200 different byte values here, so a byte copied to the wrong
  // place shows.
  for (int i = 0; i < 200; i++)
    p[i] = (unsigned char)(i * 7 + 1);
  // p is taken again because growing from 328 bytes to 100000 + 50000 needs a larger block, and
  // the old pointer may no longer hold.
  p = (unsigned char *)hb.Resize(100000, false);
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(150000, hb.GetAllocated());
  for (int i = 0; i < 200; i++)
    ASSERT_EQ((unsigned char)(i * 7 + 1), p[i]) << "byte " << i;
  p = (unsigned char *)hb.Resize(50, true);
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(178, hb.GetAllocated());
  for (int i = 0; i < 50; i++)
    ASSERT_EQ((unsigned char)(i * 7 + 1), p[i]) << "byte " << i;
}

// Requests whose block cannot exist fail and leave block, size and
// allocation exactly as they were.
TEST(ZUB_HeapBuf, FailureChangesNothing) {
  // 2147483632 fits an int, but even the smallest slack of 128 makes 2147483760, above the limit
  // of 2147483647.
  struct {
    const char *label;
    int granularity;
    int newsize;
  } cases[] = {
      {"slack pushes the block past 2 GiB", 128, 0x7ffffff0},
      {"page rounding past 2 GiB", 4096, 0x7fffffff - 100},
      {"negative size", 128, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ZUB_HeapBuf hb(c.granularity);
    char *p = (char *)hb.Resize(11, false);
    ASSERT_NE(nullptr, p);
    // Eleven bytes include the terminator, which lets the last check read the block as a string.
    memcpy(p, "0123456789", 11);
    const int allocated = hb.GetAllocated();
    EXPECT_EQ(nullptr, hb.Resize(c.newsize, false));
    EXPECT_EQ(nullptr, hb.Resize(c.newsize, true));
    EXPECT_EQ(p, hb.Get());
    EXPECT_EQ(allocated, hb.GetAllocated());
    EXPECT_EQ(11, hb.GetSize());
    EXPECT_STREQ("0123456789", (const char *)hb.Get());
  }
}

} // namespace
