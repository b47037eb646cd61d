// Command lists: order, the reply bound and deadlines that stop a list with a
// line of their own, and the server's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/commandlist.h"
#include "plugin/main.h"
#include "tests/fakehost.h"
#include "tovlib/webserver.h"

namespace {

// The time that test_clock reports. It moves only when a test sets it, so a deadline passes
// exactly where the test wants it to.
long long g_now = 5000;
long long test_clock() {
  return g_now;
}

class CommandListTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = 5000;
    ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
    // Drops the calls made while loading, so that sent() sees only what a list caused.
    host.take_calls();
  }
  void TearDown() override { WendalPluginEntry(nullptr, nullptr); }
  // Runs the list in one pass. No budget is set, so the call must return true and leave pos at the
  // closing NUL, even when a bound or deadline kept commands from running.
  std::string run(const char *list, int bound = 1 << 20) {
    ZUB_String reply;
    CommandListPos pos(list);
    CommandListLimits limits;
    limits.bound = bound;
    limits.clock = test_clock;
    EXPECT_TRUE(wendal_run_command_list(&reply, &pos, limits));
    EXPECT_EQ('\0', *pos.p);
    return reply.Get();
  }
  // Keeps the calls that show a command took effect and drops lookups such as CSurf_TrackFromID.
  // It also empties the record, so each use covers only the time since the last one.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const std::string &c : host.take_calls())
      if (c.rfind("SendMessage", 0) == 0 || c.rfind("Undo_", 0) == 0 ||
          (c.rfind("GetSetMediaTrackInfo", 0) == 0 && c.find("P_NAME") != std::string::npos))
        out.push_back(c);
    return out;
  }
  FakeHost host{2};
};

TEST_F(CommandListTest, RunsInOrderSkippingEmptyCommands) {
  EXPECT_EQ("NTRACK\t2\nGET/REPEAT\t0\n", run(";;NTRACK;;GET/REPEAT;"));
  EXPECT_EQ("CLOCK\t5000\nNTRACK\t2\n", run("CLOCK;NTRACK"));
  EXPECT_EQ("", run("CLOCKS;CLOCK/1"));
}

TEST_F(CommandListTest, TheRestPastTheBoundIsNotRunAndSaidSo) {
  const std::string listing = run("TRACK");
  ASSERT_FALSE(listing.empty());
  // The number in the NOTRUN line is the place of the first command not run, counted from 1: TRACK
  // is 1, so 1030 is 2.
  EXPECT_EQ(listing + "NOTRUN\tSIZE\t2\n", run("TRACK;1030;;SET/TRACK/1/P_NAME/X;NTRACK", 1));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ("Track 1", host.tracks[1].name);
  // Reaching the bound with the last command leaves nothing unsaid.
  EXPECT_EQ(listing, run("TRACK;;", 1));
}

TEST_F(CommandListTest, CommandsBehindAPassedDeadlineAreNotRun) {
  // A deadline equal to the clock still lets commands run, and one that is no number counts as
  // passed. A later UNTIL replaces an earlier one, and UNTIL itself takes a number in the count.
  struct Case {
    const char *list;
    const char *reply;
    std::vector<std::string> sent;
  } cases[] = {
      {"UNTIL/5000;1007", "", {"SendMessage(0x4242,273,1007,0)"}},
      {"UNTIL/4999;1007;SET/UNDO/x", "NOTRUN\tDEADLINE\t2\n", {}},
      {"1007;UNTIL/10;NTRACK;1008", "NOTRUN\tDEADLINE\t3\n", {"SendMessage(0x4242,273,1007,0)"}},
      {"NTRACK;UNTIL/abc;1008", "NTRACK\t2\nNOTRUN\tDEADLINE\t3\n", {}},
      {"UNTIL/4000;;UNTIL/6000;1010", "", {"SendMessage(0x4242,273,1010,0)"}},
      {"UNTIL/1;", "", {}},
      {"UNTIL/99999999999999999999999;1009", "", {"SendMessage(0x4242,273,1009,0)"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.reply, run(c.list)) << c.list;
    EXPECT_EQ(c.sent, sent()) << c.list;
  }
}

// A list that runs over several passes keeps its numbers and its deadline:
// a deadline that passes between two passes stops it there.
TEST_F(CommandListTest, DeadlineKeptAcrossPasses) {
  const char *list = "UNTIL/5100;1001;1002;1003;1004";
  ZUB_String reply;
  CommandListPos pos(list);
  WS_PassBudget budget;
  // UNTIL uses up one of the two, so the first pass ends behind 1001 and the third command, 1002,
  // is the one reported.
  budget.set(2, 0); // two commands a pass
  CommandListLimits limits;
  limits.bound = 1 << 20;
  limits.clock = test_clock;
  limits.budget = &budget;
  budget.start(0);
  EXPECT_FALSE(wendal_run_command_list(&reply, &pos, limits));
  budget.finish();
  EXPECT_EQ(std::vector<std::string>{"SendMessage(0x4242,273,1001,0)"}, sent());
  g_now = 5101;
  budget.start(0);
  // True although three commands never ran: a list stopped by its deadline is finished.
  EXPECT_TRUE(wendal_run_command_list(&reply, &pos, limits));
  budget.finish();
  EXPECT_TRUE(sent().empty());
  EXPECT_STREQ("NOTRUN\tDEADLINE\t3\n", reply.Get());
}

} // namespace
