// The host's thread timers, driven with a made-up clock.
#include <gtest/gtest.h>

#include <vector>

#include "host/timers.h"

namespace {

using whost::Micros;
using whost::TimerQueue;

struct Fired {
  UINT_PTR id;
  Micros at;
};
std::vector<Fired> g_fired;
Micros g_now;
TimerQueue *g_queue;
UINT_PTR g_kill_on_fire;
int g_nested_fired;

void record(HWND, UINT msg, UINT_PTR id, DWORD) {
  EXPECT_EQ(0x0113u, msg);
  g_fired.push_back(Fired{id, g_now});
}
void killer(HWND, UINT, UINT_PTR id, DWORD) {
  g_fired.push_back(Fired{id, g_now});
  g_queue->kill(nullptr, g_kill_on_fire);
}
void nester(HWND, UINT, UINT_PTR id, DWORD) {
  g_fired.push_back(Fired{id, g_now});
  g_nested_fired += g_queue->run_due(g_now + 1000000); // a nested loop fires nothing
}

class Timers : public ::testing::Test {
protected:
  void SetUp() override {
    g_fired.clear();
    g_now = 1000000;
    g_queue = &q_;
    g_nested_fired = 0;
  }
  // Advances the clock in 1 ms steps, firing as an event loop would.
  void run_until(Micros t) {
    while (g_now < t) {
      g_now += 1000;
      q_.run_due(g_now);
    }
  }
  TimerQueue q_;
};

} // namespace

TEST_F(Timers, TwentyMillisecondsOnAGrid) {
  UINT_PTR id = q_.set(nullptr, 0, 20, record, g_now);
  ASSERT_NE(0u, id);
  EXPECT_EQ(20, q_.wait_ms(g_now));
  EXPECT_EQ(1, q_.wait_ms(g_now + 19500)); // rounded up, never early
  Micros due = 0;
  ASSERT_TRUE(q_.next_due(&due));
  EXPECT_EQ(g_now + 20000, due); // the exact slot, for a sleep to the microsecond
  run_until(g_now + 100000);
  ASSERT_EQ(5u, g_fired.size());
  for (size_t i = 0; i < g_fired.size(); ++i)
    EXPECT_EQ(1000000 + 20000 * (i + 1), g_fired[i].at);
}

TEST_F(Timers, LateLoopSkipsMissedTicksAndKeepsTheGrid) {
  q_.set(nullptr, 0, 20, record, g_now);
  g_now += 75000; // the loop was busy for 75 ms
  EXPECT_EQ(1, q_.run_due(g_now));
  EXPECT_EQ(0, q_.run_due(g_now));
  EXPECT_EQ(5, q_.wait_ms(g_now)); // next slot at 80 ms
  Micros due = 0;
  ASSERT_TRUE(q_.next_due(&due));
  EXPECT_EQ(1000000u + 80000u, due);
}

TEST_F(Timers, IdsAndReplacement) {
  UINT_PTR a = q_.set(nullptr, 0, 20, record, g_now);
  UINT_PTR b = q_.set(nullptr, 0, 50, record, g_now);
  EXPECT_NE(0u, a);
  EXPECT_NE(0u, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, q_.set(nullptr, a, 30, record, g_now)); // an existing id is reset
  EXPECT_EQ(2u, q_.count());
  HWND w = reinterpret_cast<HWND>(&g_now);
  EXPECT_EQ(7u, q_.set(w, 7, 20, record, g_now));        // with a window the id is the caller's
  EXPECT_EQ(0u, q_.set(nullptr, 0, 20, nullptr, g_now)); // no callback, nothing armed
  EXPECT_EQ(3u, q_.count());
  EXPECT_TRUE(q_.kill(w, 7));
  EXPECT_FALSE(q_.kill(w, 7));
  EXPECT_FALSE(q_.kill(nullptr, 0)); // killing timer 0 is harmless
  EXPECT_TRUE(q_.kill(nullptr, a));
  EXPECT_TRUE(q_.kill(nullptr, b));
  EXPECT_EQ(-1, q_.wait_ms(g_now));
}

TEST_F(Timers, PeriodsBelowTenMillisecondsAreRaised) {
  q_.set(nullptr, 0, 1, record, g_now);
  EXPECT_EQ(10, q_.wait_ms(g_now));
}

// Timers due in one run fire earliest first, and those due at the same time
// in the order they were set, whatever their order in the queue.
TEST_F(Timers, DueTimersFireEarliestFirstTiesInTheOrderSet) {
  UINT_PTR late = q_.set(nullptr, 0, 40, record, g_now);   // due at 40 ms
  UINT_PTR early = q_.set(nullptr, 0, 20, record, g_now);  // due at 20 ms
  UINT_PTR tie_a = q_.set(nullptr, 0, 30, record, g_now);  // due at 30 ms
  UINT_PTR tie_b = q_.set(nullptr, 0, 30, record, g_now);  // due at 30 ms, set later
  UINT_PTR early2 = q_.set(nullptr, 0, 20, record, g_now); // due at 20 ms, set later
  g_now += 45000;                                          // one late run finds all five due
  EXPECT_EQ(5, q_.run_due(g_now));
  const UINT_PTR want[] = {early, early2, tie_a, tie_b, late};
  ASSERT_EQ(5u, g_fired.size());
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(want[i], g_fired[i].id) << "position " << i;
}

TEST_F(Timers, CallbackMayKillAnotherDueTimer) {
  UINT_PTR a = q_.set(nullptr, 0, 20, killer, g_now);
  g_kill_on_fire = q_.set(nullptr, 0, 20, record, g_now);
  run_until(g_now + 20000);
  ASSERT_EQ(1u, g_fired.size()); // the second, due at the same time, never ran
  EXPECT_EQ(a, g_fired[0].id);
  g_kill_on_fire = a;
  run_until(g_now + 20000); // and it may kill itself
  EXPECT_EQ(2u, g_fired.size());
  EXPECT_EQ(0u, q_.count());
}

TEST_F(Timers, NeverReentrant) {
  q_.set(nullptr, 0, 20, nester, g_now);
  q_.set(nullptr, 0, 10, record, g_now);
  run_until(g_now + 20000);
  EXPECT_EQ(0, g_nested_fired);
  EXPECT_EQ(3u, g_fired.size()); // 10 ms at 10 and 20, the nester at 20
}
