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
#include "tests/loopback_client.h"

namespace {

typedef std::vector<std::string> Calls;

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
  RawListener taken(0, true);
  ASSERT_GE(taken.fd, 0);
  g_config_port = taken.port;
  wendal_service_start();
  ASSERT_NE(nullptr, g_server);
  int error = 0;
  EXPECT_EQ(taken.port, g_server->getListenPort(0, &error));
  EXPECT_NE(0, error);
  EXPECT_EQ(Calls{"SetTimer(0,0,20,proc)"}, host.calls);
  TimerProc(nullptr, 0, 0, 0); // a tick finds nothing to do
}

TEST_F(ServiceTest, TicksServeRequests) {
  wendal_service_start();
  const int client = raw_client((unsigned short)g_config_port);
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
  const int client = raw_client((unsigned short)g_config_port);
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
