// The lines --verbose prints from successive STATUS replies: clients that
// come and go, each refusal once (identical ones counted, not merged), and
// nothing of the host's own requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/statuswatch.h"

namespace {

using Lines = std::vector<std::string>;

std::string client(const char *ip, const char *since, const char *browser) {
  return std::string("STATUS\tCLIENT\t") + ip + "\t" + since + "\t3\t" + since + "\t" + browser +
         "\n";
}
std::string refused(const char *ip, const char *reason, const char *name = "-") {
  return std::string("STATUS\tREFUSED\t1700000000\t") + ip + "\t" + reason + "\t" + name + "\n";
}
std::string count(int n) {
  return "STATUS\tREFUSALS\t" + std::to_string(n) + "\n";
}
const char kHead[] = "STATUS\tLISTEN\t8808\t8808\tlistening\t-\nSTATUS\tNOW\t1700000000\n";

TEST(StatusFeed, ClientsComeAndGoAndTheHostsOwnAreNotShown) {
  whost::StatusFeed feed;
  const std::string own = client("127.0.0.1", "1700000000", "wendal-host");
  const std::string phone = client("192.168.1.30", "1700000001", "Safari on iPhone");
  const std::string script = client("192.168.1.30", "1700000002", "curl");
  EXPECT_EQ(Lines{}, feed.update(kHead + own + count(0)));
  EXPECT_EQ((Lines{"client 192.168.1.30 (Safari on iPhone) connected"}),
            feed.update(kHead + own + phone + count(0)));
  EXPECT_EQ(Lines{}, feed.update(kHead + phone + own + count(0)));
  EXPECT_EQ((Lines{"client 192.168.1.30 (curl) connected",
                   "client 192.168.1.30 (Safari on iPhone) left"}),
            feed.update(kHead + script + count(0)));
  // The same browser back at the same address later is a new client.
  EXPECT_EQ((Lines{"client 192.168.1.30 (Safari on iPhone) connected"}),
            feed.update(kHead + script + client("192.168.1.30", "1700000009", "Safari on iPhone") +
                        count(0)));
}

TEST(StatusFeed, EachRefusalOnceByTheCount) {
  whost::StatusFeed feed;
  const std::string pw = refused("192.168.1.9", "wrong user name or password");
  const std::string name = refused("10.0.0.1", "Host name not allowed", "studio.lan");
  const std::string limit = refused("-", "connection limit");
  const std::string pw_line = "refused 192.168.1.9: wrong user name or password";
  const struct {
    std::string body;
    Lines want;
  } steps[] = {
      {kHead + count(0), {}},
      {kHead + count(1) + pw, {pw_line}},
      {kHead + count(1) + pw, {}},
      // Two more of the very same text: both are new.
      {kHead + count(3) + pw + pw + pw, {pw_line, pw_line}},
      {kHead + count(5) + pw + pw + pw + name + limit,
       {"refused 10.0.0.1: Host name not allowed (add studio.lan to hostnames)",
        "refused a client: connection limit"}},
      // More came than the reply lists (the table keeps the last 32): the
      // listed ones are shown.
      {kHead + count(105) + limit + limit,
       {"refused a client: connection limit", "refused a client: connection limit"}},
      // A reply without the count (another plug-in) shows no refusals.
      {kHead + pw, {}},
      // A plug-in started again counts from 0.
      {kHead + count(1) + name,
       {"refused 10.0.0.1: Host name not allowed (add studio.lan to hostnames)"}},
  };
  int i = 0;
  for (const auto &s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(s.want, feed.update(s.body));
  }
}

TEST(StatusFeed, ControlCharactersAreNotPassedToTheTerminal) {
  whost::StatusFeed feed;
  const Lines got =
      feed.update(std::string(kHead) + client("10.0.0.2", "1", "a\x1b[2Jb") + count(0));
  EXPECT_EQ((Lines{"client 10.0.0.2 (a?[2Jb) connected"}), got);
}

} // namespace
