// The pace of wrong guesses per address, on a clock of the test's.
#include <gtest/gtest.h>

#include "plugin/guesslimit.h"

namespace {

long long s_now = 0;
long long test_clock() {
  return s_now;
}

class GuessLimitTest : public ::testing::Test {
protected:
  void SetUp() override { s_now = 1000000; }
  // How many of n guesses from address at the present time are answered.
  int answered(unsigned long address, int n) {
    int k = 0;
    for (int i = 0; i < n; i++)
      k += limiter.may_answer(address) ? 1 : 0;
    return k;
  }
  GuessLimiter limiter{test_clock};
};

const unsigned long kA = 0x0100007fUL, kB = 0x0a00000aUL;

TEST_F(GuessLimitTest, BurstThenOneEvery200ms) {
  EXPECT_EQ(10, answered(kA, 10));
  EXPECT_FALSE(limiter.may_answer(kA));
  EXPECT_EQ(10, answered(kB, 10)); // another address is not held up
  s_now += 199;
  EXPECT_FALSE(limiter.may_answer(kA));
  s_now += 1;
  EXPECT_TRUE(limiter.may_answer(kA));
  EXPECT_FALSE(limiter.may_answer(kA));
  s_now += 200;
  EXPECT_EQ(1, answered(kA, 5));
}

// 20 connections of one address asking on every 20 ms pass for 10 s: the
// burst, then five a second (renewals fall within that pace), not more.
TEST_F(GuessLimitTest, SustainedGuessingIsAboutFiveASecond) {
  int total = 0;
  for (int pass = 0; pass < 500; pass++, s_now += 20)
    total += answered(kA, 20);
  EXPECT_GE(total, 10 + 49);
  EXPECT_LE(total, 10 + 50);
}

TEST_F(GuessLimitTest, TheBurstRenewsAtTenAMinute) {
  EXPECT_EQ(10, answered(kA, 10));
  s_now += 6000;
  EXPECT_EQ(1, answered(kA, 5)); // one renewed
  s_now += 60000;
  EXPECT_EQ(10, answered(kA, 10));
  EXPECT_FALSE(limiter.may_answer(kA));
}

// The table is bounded: with every entry busy, further addresses share one
// entry; entries that constrain nothing any more are taken over.
TEST_F(GuessLimitTest, BoundedTable) {
  for (unsigned long a = 1; a <= GuessLimiter::kAddresses; a++)
    ASSERT_EQ(10, answered(a, 11)) << a;
  const unsigned long late1 = 0x10000, late2 = 0x10001;
  EXPECT_EQ(10, answered(late1, 10));
  EXPECT_FALSE(limiter.may_answer(late2)); // shares late1's spent burst
  s_now += 10 * 6000;                      // every burst renewed
  EXPECT_EQ(10, answered(late2, 10));
  EXPECT_EQ(10, answered(late1, 10));
  EXPECT_FALSE(limiter.may_answer(late1));
}

} // namespace
