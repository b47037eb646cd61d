// TOV_Listen over loopback: non-blocking accepts, their order, a port that
// is taken, and address reuse.
#include "tovlib/listen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "tests/loopback_client.h"
#include "tovlib/connection.h"
#include "tovlib/util.h"

namespace {

const int kWaitMs = 5000;

// Asks l for a connection until one comes, bounded in count and time.
TOV_IConnection *wait_connect(TOV_IListen &l) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; i++) {
    if (TOV_IConnection *c = l.get_connect(8192, 8192)) return c;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return nullptr;
}

// A listener on a port that was free, on addr (loopback by default),
// retried a few times in case another test took the port in between.
std::unique_ptr<TOV_Listen> listen_on_free_port(unsigned long addr = loopback_addr()) {
  for (int i = 0; i < 5; i++) {
    std::unique_ptr<TOV_Listen> l(new TOV_Listen((unsigned short)free_port(), addr));
    if (!l->is_error()) return l;
  }
  return nullptr;
}

// The descriptors open in this process below a bound.
std::vector<int> open_fds() {
  std::vector<int> fds;
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  return fds;
}

} // namespace

// A host that starts a child process must not hand it our sockets: the
// listener, an accepted connection and an outgoing one are all close-on-exec.
TEST(Listen, SocketsAreNotInheritedByChildProcesses) {
  const std::vector<int> before = open_fds();
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  TOV_Connection out(nullptr, 1024, 1024);
  char addr[16];
  TOV::addr_to_ipstr(loopback_addr(), addr, sizeof addr);
  out.connect(addr, l->port());
  for (int i = 0; i < 100 && out.get_state() != CONN_CONNECTED; i++) {
    out.run(-1, -1, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_ptr<TOV_IConnection> in(wait_connect(*l));
  ASSERT_TRUE(in);
  std::vector<int> added;
  for (int fd : open_fds())
    if (std::find(before.begin(), before.end(), fd) == before.end()) added.push_back(fd);
  EXPECT_EQ(3u, added.size()) << "listener, outgoing and accepted socket";
  for (int fd : added)
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
}

TEST(Listen, GetConnectNeverWaitsAndLaterAccepts) {
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  EXPECT_EQ(0, l->is_error());
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(nullptr, l->get_connect(8192, 8192)) << "nobody waits";
  int client = raw_client((unsigned short)l->port());
  ASSERT_GE(client, 0);
  std::unique_ptr<TOV_IConnection> c(wait_connect(*l));
  ASSERT_TRUE(c);
  EXPECT_EQ(CONN_CONNECTED, c->get_state());
  EXPECT_EQ(loopback_addr(), c->get_remote());
  EXPECT_EQ(0, c->get_remote_port());
  EXPECT_EQ(8192, c->send_bytes_available());
  EXPECT_EQ(0, c->recv_bytes_available());
  EXPECT_EQ(nullptr, l->get_connect(8192, 8192));

  // The accepted socket is non-blocking: running with nothing to read returns.
  c->run(-1, -1, nullptr, nullptr);
  EXPECT_EQ(CONN_CONNECTED, c->get_state());
  ASSERT_EQ(0, c->send_string("hello"));
  c->run(-1, -1, nullptr, nullptr);
  char buf[8] = {0};
  EXPECT_EQ(5, recv(client, buf, sizeof(buf), 0));
  EXPECT_STREQ("hello", buf);
  ::close(client);
}

// A reply goes out in more than one send (its header, then its body): the
// small-segment delay would hold the last piece until the client's delayed
// acknowledgement, tens of milliseconds later.
TEST(Listen, AcceptedSocketSendsSmallSegmentsAtOnce) {
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  int client = raw_client((unsigned short)l->port());
  ASSERT_GE(client, 0);
  std::unique_ptr<TOV_IConnection> c(wait_connect(*l));
  ASSERT_TRUE(c);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(0, getsockopt(c->get_socket(), IPPROTO_TCP, TCP_NODELAY, &on, &len));
  EXPECT_NE(0, on);
  ::close(client);
}

TEST(Listen, BufferSizesAreTheCallers) {
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  int client = raw_client((unsigned short)l->port());
  ASSERT_GE(client, 0);
  std::unique_ptr<TOV_IConnection> c;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!c && std::chrono::steady_clock::now() < end) {
    c.reset(l->get_connect(100, 7));
    if (!c) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(100, c->send_bytes_available());
  ::close(client);
}

TEST(Listen, WaitingClientsComeOutInOrder) {
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  int first = raw_client((unsigned short)l->port());
  int second = raw_client((unsigned short)l->port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(1, ::send(first, "1", 1, 0));
  ASSERT_EQ(1, ::send(second, "2", 1, 0));
  std::unique_ptr<TOV_IConnection> a(wait_connect(*l));
  std::unique_ptr<TOV_IConnection> b(wait_connect(*l));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  const char want[] = "12";
  TOV_IConnection *got[] = {a.get(), b.get()};
  for (int i = 0; i < 2; i++) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got[i]->recv_bytes_available() == 0 && std::chrono::steady_clock::now() < end) {
      got[i]->run(-1, -1, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    char byte = 0;
    ASSERT_EQ(1, got[i]->recv_bytes(&byte, 1));
    EXPECT_EQ(want[i], byte) << "connection " << i;
  }
  ::close(first);
  ::close(second);
}

// A hundred clients connect at once, before anything is accepted: the
// listen queue holds every one of them, and they come out one per call.
TEST(Listen, QueueHoldsABurstOfAHundredClients) {
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  std::vector<int> clients;
  for (int i = 0; i < 100; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)l->port());
    int r = connect(fd, (sockaddr *)&a, sizeof(a));
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    clients.push_back(fd);
  }
  // Every handshake completes within two seconds; a client the queue had
  // no room for would wait for its first retry (a second) and beyond.
  int connected = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  std::vector<bool> done(clients.size(), false);
  while (connected < 100 && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < clients.size(); i++) {
      if (done[i]) continue;
      pollfd p = {clients[i], POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      if (poll(&p, 1, 0) == 1 && getsockopt(clients[i], SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0) {
        done[i] = true;
        connected++;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(100, connected);
  int accepted = 0;
  for (int i = 0; i < 100; i++) {
    std::unique_ptr<TOV_IConnection> c(l->get_connect(8192, 8192));
    if (c) accepted++;
  }
  EXPECT_EQ(100, accepted);
  EXPECT_EQ(nullptr, l->get_connect(8192, 8192));
  for (int fd : clients)
    ::close(fd);
}

TEST(Listen, TakenPortIsAnErrorAndClosesNothing) {
  auto owner = listen_on_free_port();
  ASSERT_TRUE(owner);
  unsigned short port = (unsigned short)owner->port();
  {
    TOV_Listen second(port, loopback_addr());
    EXPECT_EQ(1, second.is_error());
    EXPECT_EQ(port, second.port());
    EXPECT_EQ(nullptr, second.get_connect(8192, 8192));
  }
  // The port's owner still listens after the failed one is gone.
  int client = raw_client(port);
  ASSERT_GE(client, 0);
  std::unique_ptr<TOV_IConnection> c(wait_connect(*owner));
  EXPECT_TRUE(c);
  ::close(client);
}

TEST(Listen, PortIsTheOneGiven) {
  // An address no interface of this machine has: binding fails (no port is
  // opened) and port() still reports what was given.
  const unsigned short ports[] = {1, 80, 8808, 32768, 65535};
  for (unsigned short p : ports) {
    TOV_Listen l(p, inet_addr("192.0.2.1"));
    EXPECT_EQ(p, l.port());
  }
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  EXPECT_GT(l->port(), 0);
}

TEST(Listen, EveryInterfaceAcceptsLoopback) {
  auto l = listen_on_free_port(0);
  ASSERT_TRUE(l);
  int client = raw_client((unsigned short)l->port());
  ASSERT_GE(client, 0);
  std::unique_ptr<TOV_IConnection> c(wait_connect(*l));
  ASSERT_TRUE(c);
  EXPECT_EQ(loopback_addr(), c->get_interface());
  ::close(client);
}

// The server end closes first, so its side of the exchange lingers on the
// port; address reuse lets a new listener take the port at once.
TEST(Listen, PortCanBeTakenAgainAfterServerClose) {
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  unsigned short port = (unsigned short)l->port();
  int client = raw_client(port);
  ASSERT_GE(client, 0);
  std::unique_ptr<TOV_IConnection> c(wait_connect(*l));
  ASSERT_TRUE(c);
  c->close(1);
  char byte;
  EXPECT_EQ(0, recv(client, &byte, 1, 0)) << "the client sees the close";
  ::close(client);
  l.reset();
  TOV_Listen again(port, loopback_addr());
  EXPECT_EQ(0, again.is_error());
}

// Without memory for a connection's buffers the client is turned away, its
// socket closed at once, and the listener goes on accepting.
TEST(Listen, ConnectionWithoutBuffersClosesTheClient) {
  auto l = listen_on_free_port();
  ASSERT_TRUE(l);
  for (int failing = 1; failing <= 3; failing++) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    const int fd = raw_client((unsigned short)l->port());
    ASSERT_GE(fd, 0);
    pollfd p = {l->get_socket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, kWaitMs));
    TOV_Connection::fail_buffer_allocation(failing);
    EXPECT_EQ(nullptr, l->get_connect(8192, 8192));
    TOV_Connection::fail_buffer_allocation(0);
    char c;
    EXPECT_EQ(0, recv(fd, &c, 1, 0)) << "the client sees its connection closed";
    ::close(fd);
  }
  const int fd = raw_client((unsigned short)l->port());
  ASSERT_GE(fd, 0);
  std::unique_ptr<TOV_IConnection> c(wait_connect(*l));
  ASSERT_TRUE(c);
  EXPECT_EQ(CONN_CONNECTED, c->get_state());
  ::close(fd);
}
