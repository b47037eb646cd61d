// Command lists: order, the reply bound and deadlines that stop a list with a
// line of their own, and the server's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/commandlist.h"
#include "plugin/main.h"
#include "tests/fakehost.h"

namespace {

long long g_now = 5000;
long long test_clock() {
  return g_now;
}

class CommandListTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = 5000;
    ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
    host.take_calls();
  }
  void TearDown() override { WendalPluginEntry(nullptr, nullptr); }
  std::string run(const char *list, int bound = 1 << 20) {
    ZUB_String reply;
    wendal_run_command_list(&reply, list, bound, test_clock);
    return reply.Get();
  }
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
  EXPECT_EQ(listing + "NOTRUN\tbound\t3\n", run("TRACK;1030;;SET/TRACK/1/P_NAME/X;NTRACK", 1));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ("Track 1", host.tracks[1].name);
  // Reaching the bound with the last command leaves nothing unsaid.
  EXPECT_EQ(listing, run("TRACK;;", 1));
}

TEST_F(CommandListTest, CommandsBehindAPassedDeadlineAreNotRun) {
  struct Case {
    const char *list;
    const char *reply;
    std::vector<std::string> sent;
  } cases[] = {
      {"UNTIL/5000;1007", "", {"SendMessage(0x4242,273,1007,0)"}},
      {"UNTIL/4999;1007;SET/UNDO/x", "NOTRUN\tdeadline\t2\n", {}},
      {"1007;UNTIL/10;NTRACK;1008", "NOTRUN\tdeadline\t2\n", {"SendMessage(0x4242,273,1007,0)"}},
      {"NTRACK;UNTIL/abc;1008", "NTRACK\t2\nNOTRUN\tdeadline\t1\n", {}},
      {"UNTIL/1;", "", {}},
      {"UNTIL/99999999999999999999999;1009", "", {"SendMessage(0x4242,273,1009,0)"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.reply, run(c.list)) << c.list;
    EXPECT_EQ(c.sent, sent()) << c.list;
  }
}

} // namespace
