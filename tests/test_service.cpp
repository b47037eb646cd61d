// Start, stop and the timer pump of the web service, with a real listener on
// loopback and the fake host's timer functions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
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

// Each reason there is no listening socket is said in one line on standard
// output; the entry's answer does not change (start returns nothing), and a
// port that listens prints nothing.
TEST_F(ServiceTest, ListeningFailuresAreNamedOnStandardOutput) {
  RawListener taken(0, true);
  ASSERT_GE(taken.fd, 0);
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
  const int client = raw_client((unsigned short)g_config_port);
  ASSERT_GE(client, 0);
  const std::string request = "GET /nothing HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)request.size(), send(client, request.data(), request.size(), 0));
  const std::string expected = "HTTP/1.1 404 NOT FOUND\r\nServer:wendal_www/0.0\r\n"
                               "Content-length: 0\r\nConnection: keep-alive\r\n\r\n";
  EXPECT_EQ(expected, tick_and_read(host, client, expected.size()));
  close(client);
}

// The pass takes its reference to the module at its first command that may
// change something in the host, once however many run: ticks with nothing
// to do, ones that serve a file or a page that is not there, and reading
// commands take none.
TEST_F(ServiceTest, ModuleHeldOnlyByPassesThatMayChangeTheHost) {
  host.ini["port"] = std::to_string(g_config_port);
  ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
  const int before = wendal_service_module_holds();
  for (int i = 0; i < 5; i++)
    TimerProc(nullptr, 0, 0, 0);
  EXPECT_EQ(before, wendal_service_module_holds()) << "idle ticks";
  const int client = raw_client((unsigned short)g_config_port);
  ASSERT_GE(client, 0);
  const std::string missing = "GET /nothing HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)missing.size(), send(client, missing.data(), missing.size(), 0));
  ASSERT_NE(std::string::npos, tick_and_read(host, client, 1).find("404"));
  EXPECT_EQ(before, wendal_service_module_holds()) << "a page that is not there";
  const std::string reading =
      "GET /_/NTRACK;TRANSPORT;TRACK;GET/TRACK/0/I_PEAKINFO HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)reading.size(), send(client, reading.data(), reading.size(), 0));
  ASSERT_NE(std::string::npos, tick_and_read(host, client, 1).find("200 OK"));
  EXPECT_EQ(before, wendal_service_module_holds()) << "reading commands";
  const std::string command = "GET /_/NTRACK;40000;40001 HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)command.size(), send(client, command.data(), command.size(), 0));
  ASSERT_NE(std::string::npos, tick_and_read(host, client, 1).find("200 OK"));
  EXPECT_EQ(before + 1, wendal_service_module_holds()) << "two actions in one pass";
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

// A numeric command's message runs a message loop in which the host unloads
// the plug-in: the server is deleted only once its pass has returned, and
// the rest of the list does not run.
TEST_F(ServiceTest, UnloadInsideACommand) {
  host.ini["port"] = std::to_string(g_config_port);
  ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
  const int client = raw_client((unsigned short)g_config_port);
  ASSERT_GE(client, 0);
  const std::string request = "GET /_/NTRACK;40000;NTRACK HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)request.size(), send(client, request.data(), request.size(), 0));
  int unloads = 0;
  host.on_send_message = [&] {
    unloads++;
    EXPECT_EQ(0, WendalPluginEntry(host.module, nullptr));
  };
  host.calls.clear();
  std::string got;
  for (int tick = 0; tick < 200 && !unloads; tick++)
    got += tick_and_read(host, client, 1);
  host.on_send_message = nullptr;
  ASSERT_EQ(1, unloads);
  EXPECT_EQ(nullptr, g_server);
  // The reply holds what ran before the unload; then the connection ends.
  for (int i = 0; i < 50; i++) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[1024];
    const ssize_t n = recv(client, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  close(client);
  EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << got;
  const std::string body = "NTRACK\t2\nNOTRUN\tUNLOAD\t3\n";
  EXPECT_NE(std::string::npos, got.find("Content-length: 25\r\n")) << got;
  EXPECT_EQ(body, got.substr(got.size() - std::min(got.size(), body.size()))) << got;
  const std::vector<std::string> after(
      std::find(host.calls.begin(), host.calls.end(), "SendMessage(0x4242,273,40000,0)"),
      host.calls.end());
  EXPECT_EQ((Calls{"SendMessage(0x4242,273,40000,0)", "KillTimer(0,77)"}), after);
}

// A second load without an unload stops the first server: its timer is
// killed and its port is free for the second, which serves.
TEST_F(ServiceTest, SecondLoadStopsTheFirst) {
  host.ini["port"] = std::to_string(g_config_port);
  ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
  host.calls.clear();
  ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
  EXPECT_EQ(1, std::count(host.calls.begin(), host.calls.end(), "KillTimer(0,77)"));
  ASSERT_NE(nullptr, g_server);
  int error = -1;
  EXPECT_EQ(g_config_port, g_server->getListenPort(0, &error));
  EXPECT_EQ(0, error);
  const int client = raw_client((unsigned short)g_config_port);
  ASSERT_GE(client, 0);
  const std::string request = "GET /nothing HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)request.size(), send(client, request.data(), request.size(), 0));
  EXPECT_EQ(0u, tick_and_read(host, client, 20).find("HTTP/1.1 404 NOT FOUND\r\n"));
  close(client);
}

// A server whose handler throws once, as a failed allocation in the server
// core would.
class ThrowingServer : public wwwServer {
public:
  IPageGenerator *onConnection(TOV_HTTPServ *serv, int port) override {
    if (throws > 0) {
      throws--;
      throw std::bad_alloc();
    }
    return wwwServer::onConnection(serv, port);
  }
  int throws = 1;
};

// What a pass throws stays in the timer callback; the next pass runs, and
// the request whose handler threw is answered then.
TEST_F(ServiceTest, ThrowOutOfAPassStaysInTheTimer) {
  wendal_service_start();
  delete g_server;
  ThrowingServer *server = new ThrowingServer;
  g_server = server;
  ASSERT_EQ(0, server->addListenPort(g_config_port, 0));
  const int client = raw_client((unsigned short)g_config_port);
  ASSERT_GE(client, 0);
  const std::string request = "GET /nothing HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)request.size(), send(client, request.data(), request.size(), 0));
  const std::string expected = "HTTP/1.1 404 NOT FOUND\r\nServer:wendal_www/0.0\r\n"
                               "Content-length: 0\r\nConnection: keep-alive\r\n\r\n";
  std::string got;
  EXPECT_NO_THROW(got = tick_and_read(host, client, expected.size()));
  EXPECT_EQ(0, server->throws);
  EXPECT_EQ(expected, got);
  close(client);
}

TEST_F(ServiceTest, StopWithoutStartKillsTimerZero) {
  wendal_service_stop();
  EXPECT_EQ(Calls{"KillTimer(0,0)"}, host.calls);
  EXPECT_EQ(nullptr, g_server);
}

} // namespace
