// Start, stop and the timer pump of the web service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/main.h"
#include "plugin/service.h"
#include "tests/fakehost.h"

namespace {

typedef std::vector<std::string> Calls;

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_server = nullptr;
    g_timer = 0;
  }
  FakeHost host{2};
};

TEST_F(ServiceTest, StartArmsA20msThreadTimer) {
  wendal_service_start();
  EXPECT_EQ(Calls{"SetTimer(0,0,20,proc)"}, host.calls);
  EXPECT_EQ(host.timer_id, g_timer);
  EXPECT_EQ(&TimerProc, host.timer_proc);
}

TEST_F(ServiceTest, StopKillsTheTimerAndKeepsItsIdentifier) {
  wendal_service_start();
  host.calls.clear();
  wendal_service_stop();
  EXPECT_EQ(Calls{"KillTimer(0,77)"}, host.calls);
  EXPECT_EQ(nullptr, g_server);
  EXPECT_EQ(77u, g_timer);
}

TEST_F(ServiceTest, StopWithoutStartKillsTimerZero) {
  wendal_service_stop();
  EXPECT_EQ(Calls{"KillTimer(0,0)"}, host.calls);
  EXPECT_EQ(nullptr, g_server);
}

TEST_F(ServiceTest, TickWithoutServerDoesNothing) {
  TimerProc(nullptr, 0, 0, 0);
  EXPECT_EQ(Calls{}, host.calls);
}

} // namespace
