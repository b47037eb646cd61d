// The STATUS command through the real server loop on scripted connections:
// what it tells from loopback, its 403 from any other address, the clients
// connected now and the bounded record of refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/main.h"
#include "plugin/settingsreport.h"
#include "plugin/status.h"
#include "plugin/wwwserver.h"
#include "tests/fakehost.h"
#include "tests/scripted_connection.h"

namespace {

namespace fs = std::filesystem;

unsigned long addr(const char *dotted) {
  return (unsigned long)inet_addr(dotted);
}

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = text.find(sep, b)) != std::string::npos; b = e + 1)
    out.push_back(text.substr(b, e - b));
  if (b < text.size()) out.push_back(text.substr(b));
  return out;
}

class StatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_config_port = 8808;
    host.ini = {
        {"userpass", "me:secret"}, {"hostnames", "studio.lan:8808"}, {"allowcrosssite", "perhaps"}};
    ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
    wendal_status_reset();
    root = (fs::temp_directory_path() / ("wendal_status_" + std::to_string(getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root + "/index.html") << "<html></html>";
    snprintf(g_wwwroot, sizeof(g_wwwroot), "%s", root.c_str());
  }
  void TearDown() override { fs::remove_all(root); }

  // Sends request on a new connection from `from` and runs the server until
  // it is quiet (bounded). The connection stays open unless close is set.
  std::string exchange(const std::string &request, const char *from = "127.0.0.1",
                       bool close = false) {
    clients.emplace_back();
    Client &client = clients.back();
    ScriptedConnection *c = new ScriptedConnection(8192, 8192, &client.deleted, &client.final_wire);
    client.con = c;
    c->incoming = request;
    c->peer_closes = close;
    c->remote = addr(from);
    server.attachConnection(c, 8808);
    run();
    return client.received();
  }
  void run() {
    for (int pass = 0; pass < 20; pass++)
      server.run();
  }
  std::string auth() { return "Authorization: Basic bWU6c2VjcmV0\r\n"; } // me:secret
  // The status lines (without "STATUS\t") of a request from loopback.
  std::vector<std::string> status(const char *from = "127.0.0.1") {
    const std::string reply = exchange("GET /_/STATUS HTTP/1.1\r\n" + auth() + "\r\n", from);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
    std::vector<std::string> out;
    for (const std::string &line : split(reply.substr(reply.find("\r\n\r\n") + 4), '\n')) {
      EXPECT_EQ(0u, line.find("STATUS\t")) << line;
      out.push_back(line.substr(7));
    }
    return out;
  }
  static std::vector<std::string> of_kind(const std::vector<std::string> &lines,
                                          const std::string &kind) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
      if (l.compare(0, kind.size() + 1, kind + "\t") == 0) out.push_back(l.substr(kind.size() + 1));
    return out;
  }

  FakeHost host{3};
  std::string root;
  // One client connection: what it got, kept when the server deletes it.
  struct Client {
    ScriptedConnection *con = nullptr; // owned by the server
    int deleted = 0;
    std::string final_wire;
    std::string received() const { return deleted ? final_wire : con->wire; }
    void closes() {
      if (!deleted) con->peer_closes = true;
    }
  };
  std::deque<Client> clients;
  wwwServer server;
};

TEST_F(StatusTest, FromLoopbackItTellsTheSettingsInForceButNeverThePassword) {
  const std::vector<std::string> s = status();
  std::string all;
  for (const std::string &l : s)
    all += l + "\n";
  EXPECT_EQ(std::string::npos, all.find("secret")) << all;
  EXPECT_EQ((std::vector<std::string>{"8808\t-\tnot listening\tnot started"}),
            of_kind(s, "LISTEN"));
  EXPECT_EQ((std::vector<std::string>{root + "\tfolder\tindex.html\t-"}), of_kind(s, "WWWROOT"));
  EXPECT_EQ((std::vector<std::string>{"port\t8808", "userpass\tset", "cacheexpire\t3600",
                                      "hostnames\tstudio.lan", "allowcrosssite\t0"}),
            of_kind(s, "SETTING"));
  EXPECT_EQ((std::vector<std::string>{
                "hostnames entry \"studio.lan:8808\" reduced to \"studio.lan\": only the name is "
                "compared",
                "allowcrosssite=perhaps is neither 1/true/yes/on nor 0/false/no/off: read as off"}),
            of_kind(s, "WARNING"));
  const std::vector<std::string> addresses = of_kind(s, "ADDRESS");
  ASSERT_FALSE(addresses.empty());
  EXPECT_NE(std::string::npos, addresses.back().find("\tloopback")) << addresses.back();
  EXPECT_EQ((std::vector<std::string>{"none yet"}), of_kind(s, "REMOTE"));
  EXPECT_EQ(1u, of_kind(s, "NOW").size());
  EXPECT_TRUE(of_kind(s, "REFUSED").empty());
}

TEST_F(StatusTest, AnsweredOnlyToLoopback) {
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n";
  // Any address of 127/8 is this machine.
  EXPECT_FALSE(of_kind(status("127.0.0.2"), "SETTING").empty());
  EXPECT_EQ(
      0u, exchange("GET /_/STATUS HTTP/1.1\r\n" + auth() + "\r\n", "192.168.1.7").find(forbidden));
  // Hidden in a list of commands, too; the other commands run alone.
  EXPECT_EQ(
      0u,
      exchange("GET /_/NTRACK;STATUS HTTP/1.1\r\n" + auth() + "\r\n", "10.1.2.3").find(forbidden));
  const std::string ntrack = exchange("GET /_/NTRACK HTTP/1.1\r\n" + auth() + "\r\n", "10.1.2.3");
  EXPECT_NE(std::string::npos, ntrack.find("\r\n\r\nNTRACK\t3\n")) << ntrack;

  const std::vector<std::string> s = status();
  EXPECT_EQ((std::vector<std::string>{"seen"}), of_kind(s, "REMOTE"));
  const std::vector<std::string> refused = of_kind(s, "REFUSED");
  ASSERT_EQ(2u, refused.size());
  EXPECT_NE(std::string::npos,
            refused[0].find("\t192.168.1.7\tstatus asked from another machine\t-"))
      << refused[0];
}

TEST_F(StatusTest, RefusalsAreNamed) {
  exchange("GET / HTTP/1.1\r\n\r\n"); // the browser's first try: asked, not refused
  exchange("GET / HTTP/1.1\r\nAuthorization: Basic bWU6d3Jvbmc=\r\n\r\n", "192.168.1.9");
  exchange("GET / HTTP/1.1\r\n" + auth() + "Host: evil.example:8808\r\n\r\n", "192.168.1.9");
  exchange("GET /_/NTRACK HTTP/1.1\r\n" + auth() +
           "Host: 192.168.1.2:8808\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  const std::vector<std::string> refused = of_kind(status(), "REFUSED");
  ASSERT_EQ(3u, refused.size());
  const std::vector<std::string> want = {
      "192.168.1.9\twrong user name or password\t-",
      "192.168.1.9\tHost name not allowed\tevil.example",
      "127.0.0.1\tsent by a page of another site\t-",
  };
  for (size_t i = 0; i < 3; i++) {
    const std::vector<std::string> f = split(refused[i], '\t');
    ASSERT_EQ(4u, f.size()) << refused[i];
    EXPECT_GT(std::stoll(f[0]), 0);
    EXPECT_EQ(want[i], f[1] + "\t" + f[2] + "\t" + f[3]);
  }
}

TEST_F(StatusTest, RefusalsKeepTheLast32) {
  for (int i = 0; i < 40; i++)
    exchange("GET / HTTP/1.1\r\n" + auth() + "Host: name" + std::to_string(i) + ".example\r\n\r\n",
             "10.0.0.1");
  const std::vector<std::string> refused = of_kind(status(), "REFUSED");
  ASSERT_EQ((size_t)WENDAL_MAX_REFUSALS, refused.size());
  EXPECT_NE(std::string::npos, refused.front().find("\tname8.example")) << refused.front();
  EXPECT_NE(std::string::npos, refused.back().find("\tname39.example")) << refused.back();
  // The count goes on past the table: a reader that polls tells new ones by it.
  EXPECT_EQ((std::vector<std::string>{"40"}), of_kind(status(), "REFUSALS"));
}

// The server core turns a client away at the connection limit before it is
// accepted: its address is not known, and it is no sign of another machine.
TEST_F(StatusTest, ConnectionLimitIsARefusalWithoutAddress) {
  EXPECT_EQ((std::vector<std::string>{"0"}), of_kind(status(), "REFUSALS"));
  server.onRefused(0, WebServerBaseClass::REFUSED_CONNECTION_LIMIT);
  server.onRefused(0, 99); // a reason this server does not know is not recorded
  const std::vector<std::string> s = status();
  const std::vector<std::string> refused = of_kind(s, "REFUSED");
  ASSERT_EQ(1u, refused.size());
  EXPECT_EQ("-\tconnection limit\t-", refused[0].substr(refused[0].find('\t') + 1));
  EXPECT_EQ((std::vector<std::string>{"1"}), of_kind(s, "REFUSALS"));
  EXPECT_EQ((std::vector<std::string>{"none yet"}), of_kind(s, "REMOTE"));
}

TEST_F(StatusTest, ClientsConnectedNow) {
  const std::string phone_ua = "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) "
                               "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
                               "Mobile/15E148 Safari/604.1\r\n"
                               "X-Wendal-Remote: 1\r\n"; // as the remote page sends it
  exchange("GET /_/NTRACK HTTP/1.1\r\n" + auth() + phone_ua + "\r\n", "192.168.1.30");
  Client *phone = &clients.back();
  exchange("GET /_/NTRACK HTTP/1.1\r\n" + auth() + phone_ua + "\r\n", "192.168.1.30");
  exchange("GET /_/NTRACK HTTP/1.1\r\n" + auth() + "User-Agent: curl/8.5.0\r\n\r\n", "10.0.0.8");
  Client *script = &clients.back();

  std::vector<std::string> listed = of_kind(status(), "CLIENT");
  ASSERT_EQ(3u, listed.size()); // the status request's own client is one
  std::vector<std::string> f = split(listed[0], '\t');
  ASSERT_EQ(5u, f.size()) << listed[0];
  EXPECT_EQ("192.168.1.30", f[0]);
  EXPECT_EQ("2", f[2]);
  EXPECT_LE(std::stoll(f[1]), std::stoll(f[3]));
  EXPECT_EQ("Safari on iPhone", f[4]);
  EXPECT_EQ("10.0.0.8\t", listed[1].substr(0, 9));
  EXPECT_EQ("curl", split(listed[1], '\t')[4]);

  // Clients that have gone are no longer listed.
  script->closes();
  phone->closes();
  clients[1].closes();
  run();
  listed = of_kind(status(), "CLIENT");
  for (const std::string &c : listed)
    EXPECT_EQ("127.0.0.1\t", c.substr(0, 10));
}

// Requests of several browsers at one address, and of one browser at two,
// interleaved: each client counts its own, by the name its User-Agent gives
// (one too long to be remembered between requests among them).
TEST_F(StatusTest, InterleavedBrowsersAreToldApart) {
  const std::string firefox =
      "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
  const std::string safari = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
                             "(KHTML, like Gecko) Version/17.5 Safari/605.1.15";
  const std::string robot = "LongBot/1.0 " + std::string(600, 'x');
  const struct {
    const std::string *agent;
    const char *from;
  } requests[] = {
      {&firefox, "192.168.1.30"}, {&safari, "192.168.1.30"},  {&robot, "192.168.1.30"},
      {&firefox, "192.168.1.31"}, {&firefox, "192.168.1.30"}, {&robot, "192.168.1.30"},
      {&safari, "192.168.1.30"},  {&firefox, "192.168.1.30"},
  };
  for (const auto &r : requests)
    exchange("GET /_/NTRACK HTTP/1.1\r\n" + auth() + "User-Agent: " + *r.agent +
                 "\r\nX-Wendal-Remote: 1\r\n\r\n",
             r.from);
  std::vector<std::string> seen;
  for (const std::string &line : of_kind(status(), "CLIENT")) {
    const std::vector<std::string> f = split(line, '\t');
    ASSERT_EQ(5u, f.size()) << line;
    if (f[0] != "127.0.0.1") seen.push_back(f[0] + " " + f[4] + " " + f[2]);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(
      (std::vector<std::string>{"192.168.1.30 Firefox on Linux 3", "192.168.1.30 LongBot 2",
                                "192.168.1.30 Safari on Mac 2", "192.168.1.31 Firefox on Linux 1"}),
      seen);
}

TEST(BrowserName, FromUserAgents) {
  struct Case {
    const char *ua;
    const char *name;
  };
  const Case cases[] = {
      {"", "-"},
      {"curl/8.5.0", "curl"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0 Mobile Safari/537.36",
       "Chrome on Android"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0 Safari/537.36 Edg/120.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
       "Firefox on Linux"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "CriOS/120.0 Mobile/15E148 Safari/604.1",
       "Chrome on iPad"},
      {"Mozilla/5.0 (Linux; Android 13; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
       "SamsungBrowser/23.0 Chrome/115.0 Mobile Safari/537.36",
       "Samsung Internet on Android"},
      {"Evil\x01"
       "Bot/1.0",
       "Evil Bot"},
  };
  for (const Case &c : cases) {
    char out[40];
    wendal_browser_name(c.ua, out, sizeof(out));
    EXPECT_STREQ(c.name, out) << c.ua;
  }
}

} // namespace

// A client is kept by its own connections, not by its address: another
// program on this machine asking the status keeps no closed client listed.
TEST_F(StatusTest, AClientLeavesWhenItsOwnConnectionsClose) {
  exchange("GET /_/NTRACK HTTP/1.1\r\n" + auth() + "User-Agent: curl/8.5.0\r\n\r\n");
  Client *script = &clients.back();
  std::vector<std::string> listed = of_kind(status(), "CLIENT");
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ("curl", split(listed[0], '\t')[4]);
  script->closes();
  run();
  listed = of_kind(status(), "CLIENT"); // asked on connections of 127.0.0.1 still open
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("-", split(listed[0], '\t')[4]); // the status requests' own client, without a browser
}
