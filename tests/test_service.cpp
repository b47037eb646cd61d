// Start, stop and the timer pump of the web service, with a real listener on
// loopback and the fake host's timer functions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/main.h"
#include "plugin/service.h"
#include "plugin/wwwserver.h"
#include "tests/fakehost.h"

namespace {

typedef std::vector<std::string> Calls;

// A loopback socket bound to a port of the system's choosing; listening
// when asked, so that the port is taken.
struct BoundSocket {
  explicit BoundSocket(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
      port = ntohs(a.sin_port);
    if (listening) listen(fd, 4);
  }
  ~BoundSocket() { close(fd); }
  int fd = -1;
  int port = -1;
};

int free_port() {
  return BoundSocket(false).port;
}

int connect_to(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&a, sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Ticks the timer until the client has received `want` bytes, or up to a
// bounded number of ticks.
std::string tick_and_read(FakeHost &host, int client, size_t want) {
  std::string got;
  for (int tick = 0; tick < 200 && got.size() < want; tick++) {
    host.timer_proc(nullptr, 0x113, host.timer_id, 0);
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    char buf[1024];
    const ssize_t n = recv(client, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_server = nullptr;
    g_timer = 0;
    g_config_userpass[0] = 0;
    g_wwwroot[0] = 0;
    g_config_port = free_port();
    ASSERT_GT(g_config_port, 0);
  }
  void TearDown() override { wendal_service_stop(); }
  FakeHost host{2};
};

TEST_F(ServiceTest, StartListensOnTheConfiguredPortAndArmsTheTimer) {
  wendal_service_start();
  ASSERT_NE(nullptr, g_server);
  int error = -1;
  EXPECT_EQ(g_config_port, g_server->getListenPort(0, &error));
  EXPECT_EQ(0, error);
  EXPECT_EQ(0, g_server->getListenPort(1)); // exactly one listener
  EXPECT_EQ(Calls{"SetTimer(0,0,20,proc)"}, host.calls);
  EXPECT_EQ(host.timer_id, g_timer);
  EXPECT_EQ(&TimerProc, host.timer_proc);
}

TEST_F(ServiceTest, PortAlreadyTakenStillStarts) {
  BoundSocket taken(true);
  g_config_port = taken.port;
  wendal_service_start();
  ASSERT_NE(nullptr, g_server);
  int error = 0;
  EXPECT_EQ(taken.port, g_server->getListenPort(0, &error));
  EXPECT_NE(0, error);
  EXPECT_EQ(Calls{"SetTimer(0,0,20,proc)"}, host.calls);
  TimerProc(nullptr, 0, 0, 0); // a tick finds nothing to do
}

// Each reason there is no listening socket is said in one line on standard
// output; the entry's answer does not change (start returns nothing), and a
// port that listens prints nothing.
TEST_F(ServiceTest, ListeningFailuresAreNamedOnStandardOutput) {
  BoundSocket taken(true);
  struct Case {
    const char *label;
    int port;
    std::string line;
  };
  const Case cases[] = {
      {"port taken by another socket", taken.port,
       "wendal_www: cannot listen on port " + std::to_string(taken.port) + ": address in use\n"},
      {"port above 65535", 70000, "wendal_www: cannot listen on port 70000: out of range\n"},
      {"negative port", -1, "wendal_www: cannot listen on port -1: out of range\n"},
      {"free port", free_port(), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    g_config_port = c.port;
    testing::internal::CaptureStdout();
    wendal_service_start();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.line, out);
    ASSERT_NE(nullptr, g_server);
    TimerProc(nullptr, 0, 0, 0); // ticks print nothing either
    wendal_service_stop();
  }
}

TEST_F(ServiceTest, TicksServeRequests) {
  wendal_service_start();
  const int client = connect_to(g_config_port);
  ASSERT_GE(client, 0);
  const std::string request = "GET /nothing HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)request.size(), send(client, request.data(), request.size(), 0));
  const std::string expected = "HTTP/1.1 404 NOT FOUND\r\nServer:wendal_www/0.0\r\n"
                               "Content-length: 0\r\nConnection: keep-alive\r\n\r\n";
  EXPECT_EQ(expected, tick_and_read(host, client, expected.size()));
  close(client);
}

// Unload while a browser holds a kept-alive connection: destroying the
// server closes it, and the client sees the end of the stream.
TEST_F(ServiceTest, StopClosesKeptAliveConnections) {
  wendal_service_start();
  const int client = connect_to(g_config_port);
  ASSERT_GE(client, 0);
  const std::string request = "GET /_/ HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)request.size(), send(client, request.data(), request.size(), 0));
  ASSERT_NE(std::string::npos, tick_and_read(host, client, 1).find("HTTP/1.1 200 OK"));
  // The empty command reply left its generator with the server: freed with it.
  ASSERT_NE(nullptr, g_server->command_generator);

  host.calls.clear();
  wendal_service_stop();
  EXPECT_EQ(Calls{"KillTimer(0,77)"}, host.calls);
  EXPECT_EQ(nullptr, g_server);
  EXPECT_EQ(77u, g_timer); // kept
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 2000));
  char c;
  EXPECT_GE(0, recv(client, &c, 1, 0));
  close(client);
  TimerProc(nullptr, 0, 0, 0); // a tick after stop does nothing
}

TEST_F(ServiceTest, StopWithoutStartKillsTimerZero) {
  wendal_service_stop();
  EXPECT_EQ(Calls{"KillTimer(0,0)"}, host.calls);
  EXPECT_EQ(nullptr, g_server);
}

} // namespace
