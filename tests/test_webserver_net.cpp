// The server loop on real loopback sockets: listeners, accepted connections
// and a test onConnection. Every wait is a bounded number of passes.
#include "tovlib/webserver.h"

#include "support/fileread.h"
#include "tests/file_reply.h"
#include "tests/loopback_client.h"
#include "tests/test_server.h"
#include "tovlib/clock.h"
#include "tovlib/connection.h"
#include "tovlib/readiness.h"
#include "tovlib/util.h"

#include <stdio.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A string generator that counts its deletion.
class CountedText : public TOV_StringPageGenerator {
public:
  explicit CountedText(int *deleted) : deleted_(deleted) {}
  ~CountedText() override { ++*deleted_; }

private:
  int *deleted_;
};

class ServerNet : public ::testing::Test {
protected:
  void SetUp() override {
    ignore_sigpipe();
    ASSERT_EQ(0, TOV::open_socketlib());
    server.reset(new TestServer);
    port = listen_on_free_port(*server);
    ASSERT_NE(0, port);
  }
  void TearDown() override { server.reset(); }

  // Passes, reading every client after each, until done() holds.
  bool pump(const std::vector<LoopbackClient *> &clients, const std::function<bool()> &done,
            int max_passes = 3000) {
    for (int i = 0; i < max_passes; i++) {
      if (done()) return true;
      server->pass();
      for (LoopbackClient *c : clients)
        c->poll_read();
      if (i > 50) usleep(300); // let the kernel catch up when it is slow
    }
    return done();
  }

  std::unique_ptr<TestServer> server;
  int port = 0;
};

// A connection on one end of a socket pair that counts the runs the server
// gives it; everything else is the real connection's.
class CountingConnection : public TOV_IConnection {
public:
  explicit CountingConnection(int fd) : inner_(nullptr, 8192, 8192) {
    inner_.connect(fd, nullptr);
    inner_.set_half_close(true);
  }
  int runs = 0;
  int receiving_runs = 0; // runs that may read the socket

  void connect(const char *h, int p) override { inner_.connect(h, p); }
  void connect(int s, struct sockaddr_in *a) override { inner_.connect(s, a); }
  void run(int ms, int mr, int *bs, int *br) override {
    runs++;
    if (mr != 0) receiving_runs++;
    inner_.run(ms, mr, bs, br);
  }
  int get_state() override { return inner_.get_state(); }
  const char *get_errstr() override { return inner_.get_errstr(); }
  void close(int quick) override { inner_.close(quick); }
  void flush_send() override { inner_.flush_send(); }
  int send_bytes_in_queue() override { return inner_.send_bytes_in_queue(); }
  int send_bytes_available() override { return inner_.send_bytes_available(); }
  int send(const void *d, int n) override { return inner_.send(d, n); }
  int send_bytes(const void *d, int n) override { return inner_.send_bytes(d, n); }
  int send_string(const char *l) override { return inner_.send_string(l); }
  int recv_bytes_available() override { return inner_.recv_bytes_available(); }
  int recv_bytes(void *d, int n) override { return inner_.recv_bytes(d, n); }
  int recv_lines_available() override { return inner_.recv_lines_available(); }
  int recv_line(char *l, int n) override { return inner_.recv_line(l, n); }
  int peek_bytes(void *d, int n) override { return inner_.peek_bytes(d, n); }
  unsigned long get_interface() override { return inner_.get_interface(); }
  unsigned long get_remote() override { return inner_.get_remote(); }
  unsigned short get_remote_port() override { return inner_.get_remote_port(); }
  void set_interface(int a) override { inner_.set_interface(a); }
  int recv_ended() override { return inner_.recv_ended(); }
  int get_socket() override { return inner_.get_socket(); }
  int send_blocked() override { return inner_.send_blocked(); }

private:
  TOV_Connection inner_;
};

const char kReq[] = "GET /a HTTP/1.1\r\n\r\n";
const char kHello[] = "HTTP/1.1 200 OK\r\nContent-length: 5\r\nConnection: keep-alive\r\n\r\nhello";

std::string ok_header(size_t len, bool keepalive = true) {
  return "HTTP/1.1 200 OK\r\nContent-length: " + std::to_string(len) + "\r\n" +
         (keepalive ? "Connection: keep-alive\r\n" : "") + "\r\n";
}

} // namespace

TEST_F(ServerNet, KeepAliveReuseServesTheWaitingRequestInTheSamePass) {
  server->handler = [](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->set_reply_size(0);
    serv->send_reply();
    return nullptr;
  };
  LoopbackClient c;
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_TRUE(c.send_all("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(pump({&c}, [&] { return server->calls.size() >= 1; }));
  // The first reply went out in the pass that read its request, and the
  // connection, reused in that pass, took the second request in it too.
  ASSERT_EQ(2u, server->calls.size());
  EXPECT_EQ("/2", server->calls[1].file);
  EXPECT_EQ(server->calls[0].pass, server->calls[1].pass);
  const std::string reply = ok_header(0);
  ASSERT_TRUE(pump({&c}, [&] { return c.received.size() >= 2 * reply.size(); }));
  EXPECT_EQ(reply + reply, c.received);
  EXPECT_EQ(1, server->connections());
  EXPECT_EQ(port, server->calls[1].port);
}

// Eight busy clients keep far more pipelined requests waiting than a pass
// (40 units: eight requests) serves. A kept-alive client that asks again
// now and then is answered in the first pass after its request arrives, and
// new clients are admitted and answered without waiting for the busy ones
// to finish; the busy ones go on, each within a few passes.
TEST_F(ServerNet, WokenClientGoesAheadOfWorkLeftOver) {
  server->setPassBudget(40, 0);
  server->handler = [](TOV_HTTPServ *serv) -> IPageGenerator * { return serve_text(serv, "x"); };
  std::string burst;
  for (int i = 0; i < 60; i++)
    burst += "GET /busy HTTP/1.1\r\n\r\n";
  LoopbackClient legit;
  ASSERT_TRUE(legit.connect_to(port));
  ASSERT_TRUE(legit.send_all("GET /legit HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(pump({&legit}, [&] { return server->calls.size() == 1; }));
  std::vector<std::unique_ptr<LoopbackClient>> busy;
  for (int i = 0; i < 8; i++) {
    busy.emplace_back(new LoopbackClient);
    ASSERT_TRUE(busy.back()->connect_to(port));
    ASSERT_TRUE(busy.back()->send_all(burst));
  }
  std::vector<LoopbackClient *> all;
  for (auto &c : busy)
    all.push_back(c.get());
  // Some passes of busy work: far more is left over than a pass serves.
  ASSERT_TRUE(pump(all, [&] { return server->calls.size() > 8 * 8; }));
  ASSERT_LT(server->calls.size(), 8 * 60u);
  const std::string one = ok_header(1) + "x";
  for (int round = 0; round < 5; round++) {
    const size_t before = legit.received.size();
    ASSERT_TRUE(legit.send_all("GET /legit HTTP/1.1\r\n\r\n"));
    usleep(2000); // the request is in the socket when the pass asks
    const int pass = server->passes + 1;
    ASSERT_TRUE(pump(
        all,
        [&] {
          for (const Call &c : server->calls)
            if (c.file == "/legit" && c.pass >= pass) return true;
          return false;
        },
        50));
    int answered_in = 0;
    for (const Call &c : server->calls)
      if (c.file == "/legit" && c.pass >= pass) answered_in = c.pass;
    EXPECT_EQ(pass, answered_in) << "round " << round;
    for (int i = 0; i < 20 && legit.received.size() < before + one.size(); i++) {
      usleep(500);
      legit.poll_read();
    }
    EXPECT_EQ(before + one.size(), legit.received.size()) << "round " << round;
  }
  // The busy ones still get all their replies.
  const size_t want = 60 * one.size();
  ASSERT_TRUE(pump(all, [&] {
    for (auto &c : busy)
      if (c->received.size() < want) return false;
    return true;
  }));
}

// Every slot taken (two) by kept-alive connections between requests: the
// longest idle one sends its next request just as a new client comes. Its
// request is in the socket, not yet read: its slot is not taken, the other
// idle one's is, and the request is answered.
TEST_F(ServerNet, SlotOfAConnectionWithNewsIsNotTaken) {
  server->setMaxConnections(2);
  LoopbackClient first, second, newcomer;
  const std::string one = ok_header(5) + "hello";
  for (LoopbackClient *c : {&first, &second}) {
    ASSERT_TRUE(c->connect_to(port));
    ASSERT_TRUE(c->send_all(kReq));
    ASSERT_TRUE(pump({c}, [&] { return c->received.size() >= one.size(); }));
  }
  ASSERT_EQ(2, server->connections());
  ASSERT_TRUE(first.send_all(kReq));
  ASSERT_TRUE(newcomer.connect_to(port));
  ASSERT_TRUE(newcomer.send_all(kReq));
  ASSERT_TRUE(pump(
      {&first, &second, &newcomer},
      [&] {
        return first.received.size() >= 2 * one.size() && newcomer.received.size() >= one.size() &&
               second.eof();
      },
      200));
  EXPECT_EQ(one + one, first.received);
  EXPECT_EQ(one, newcomer.received);
  EXPECT_FALSE(first.eof());
}

TEST_F(ServerNet, PipelinedRequestsAnsweredInOrder) {
  int n = 0;
  server->handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    std::string body = std::string(3000 + 1000 * n, (char)('a' + n));
    n++;
    return serve_text(serv, body);
  };
  LoopbackClient c;
  ASSERT_TRUE(c.connect_to(port));
  std::string reqs;
  for (int i = 0; i < 5; i++)
    reqs += "GET /p" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(c.send_all(reqs));
  std::string expect;
  for (int i = 0; i < 5; i++) {
    std::string body(3000 + 1000 * i, (char)('a' + i));
    expect += ok_header(body.size()) + body;
  }
  ASSERT_TRUE(pump({&c}, [&] { return c.received.size() >= expect.size(); }));
  EXPECT_EQ(expect, c.received);
  ASSERT_EQ(5u, server->calls.size());
  for (int i = 0; i < 5; i++)
    EXPECT_EQ("/p" + std::to_string(i), server->calls[i].file);
}

TEST_F(ServerNet, Http10ClosedAfterTheSendBufferDrains) {
  const std::string body(30000, 'x'); // several rings' worth
  server->handler = [&](TOV_HTTPServ *serv) { return serve_text(serv, body); };
  LoopbackClient c;
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_TRUE(c.send_all("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(pump({&c}, [&] { return c.eof(); }));
  EXPECT_FALSE(c.reset());
  EXPECT_EQ(ok_header(body.size(), false) + body, c.received);
  EXPECT_EQ(0, server->connections());
}

// A client that sends its request and then shuts down its sending side
// (as nc -N does) still gets the reply; the connection then closes. One that
// half-closes before its request is complete is closed without a reply.
TEST_F(ServerNet, HalfClosedClientGetsItsReplyThenTheClose) {
  LoopbackClient c;
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_TRUE(c.send_all(kReq));
  ASSERT_EQ(0, shutdown(c.fd(), SHUT_WR));
  ASSERT_TRUE(pump({&c}, [&] { return c.eof(); }));
  EXPECT_FALSE(c.reset());
  // The reply may announce keep-alive when the close is seen only after
  // the request was handled; the connection closes either way.
  if (c.received != ok_header(5, true) + "hello") {
    EXPECT_EQ(ok_header(5, false) + "hello", c.received);
  }
  EXPECT_EQ(0, server->connections());

  LoopbackClient partial;
  ASSERT_TRUE(partial.connect_to(port));
  ASSERT_TRUE(partial.send_all("GET /b HTTP/1.1\r\nHost: a\r\n"));
  ASSERT_EQ(0, shutdown(partial.fd(), SHUT_WR));
  ASSERT_TRUE(pump({&partial}, [&] { return partial.eof(); }));
  EXPECT_EQ("", partial.received);
  EXPECT_EQ(1u, server->calls.size());
}

// A GET that announces a body is answered and the connection closed after
// the reply: the body is never read as a request of its own.
TEST_F(ServerNet, BodyOfAGetIsNeverReadAsARequest) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
  const std::string heads[] = {
      "Content-Length: " + std::to_string(smuggled.size()) + "\r\n",
      "Transfer-Encoding: chunked\r\n",
  };
  for (const std::string &head : heads) {
    SCOPED_TRACE(head);
    server->calls.clear();
    LoopbackClient c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send_all("GET /a HTTP/1.1\r\n" + head + "\r\n" + smuggled));
    ASSERT_TRUE(pump({&c}, [&] { return c.eof(); }));
    EXPECT_EQ(ok_header(5, false) + "hello", c.received);
    EXPECT_EQ(std::vector<std::string>{"/a"}, server->files());
    EXPECT_EQ(0, server->connections());
  }
}

TEST_F(ServerNet, BodyLargerThanTheSendRingOnAKeptConnection) {
  std::string body;
  for (int i = 0; i < 100000; i++)
    body += (char)('A' + i % 53);
  server->handler = [&](TOV_HTTPServ *serv) { return serve_text(serv, body); };
  LoopbackClient c;
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_TRUE(c.send_all(kReq));
  const std::string expect = ok_header(body.size()) + body;
  ASSERT_TRUE(pump({&c}, [&] { return c.received.size() >= expect.size(); }));
  EXPECT_EQ(expect, c.received);
  // The connection stays for the next request.
  c.received.clear();
  ASSERT_TRUE(c.send_all(kReq));
  ASSERT_TRUE(pump({&c}, [&] { return c.received.size() >= expect.size(); }));
  EXPECT_EQ(expect, c.received);
  EXPECT_FALSE(c.eof());
  EXPECT_EQ(2u, server->calls.size());
}

TEST_F(ServerNet, TimeoutAt31WholeSecondsNotAt30) {
  g_now = 2000000;
  LoopbackClient c;
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_TRUE(c.send_all("GET / HTTP/1.1\r\nHost: a\r\n")); // never completed
  ASSERT_TRUE(pump({&c}, [&] { return server->connections() == 1; }));
  for (int i = 0; i < 5; i++)
    server->pass();
  g_now += 30;
  for (int i = 0; i < 5; i++)
    server->pass();
  c.poll_read();
  EXPECT_EQ(1, server->connections());
  EXPECT_FALSE(c.eof());
  g_now += 1;
  server->pass();
  EXPECT_EQ(0, server->connections());
  ASSERT_TRUE(pump({&c}, [&] { return c.eof(); }));
  EXPECT_EQ("", c.received); // dropped without a reply
  EXPECT_TRUE(server->calls.empty());
}

// A hundred silent connections hold every slot: a new client waits in the
// system's queue until one of them ends (the silent ones have had less than
// a second: the test's clock stands still). One kept alive and idle gives
// its slot to the next newcomer at once.
TEST_F(ServerNet, HundredOpenConnectionsAndNoListenerPolled) {
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  // One at a time: the system queues only a few unaccepted clients.
  for (int i = 0; i < 100; i++) {
    clients.emplace_back(new LoopbackClient);
    ASSERT_TRUE(clients.back()->connect_to(port));
    ASSERT_TRUE(pump({}, [&] { return server->connections() == i + 1; }));
  }
  LoopbackClient extra; // queued by the system, not accepted
  ASSERT_TRUE(extra.connect_to(port));
  ASSERT_TRUE(extra.send_all(kReq));
  for (int i = 0; i < 50; i++)
    server->pass();
  EXPECT_EQ(100, server->connections());
  EXPECT_TRUE(server->calls.empty());
  // Told once however many passes find it waiting; its address is not known.
  using Refusal = std::pair<unsigned long, int>;
  const std::vector<Refusal> limit = {{0ul, WebServerBaseClass::REFUSED_CONNECTION_LIMIT}};
  EXPECT_EQ(limit, server->refusals);
  // One connection ends: its place goes to the waiting client.
  clients[0]->disconnect();
  ASSERT_TRUE(pump({&extra}, [&] { return extra.received.size() >= strlen(kHello); }));
  EXPECT_EQ(kHello, extra.received);
  EXPECT_EQ(100, server->connections());
  // The next newcomer takes the slot of the one kept alive and idle between
  // requests, not one of the silent ones.
  LoopbackClient next;
  ASSERT_TRUE(next.connect_to(port));
  ASSERT_TRUE(next.send_all(kReq));
  std::vector<LoopbackClient *> watched = {&next, &extra, clients[1].get()};
  ASSERT_TRUE(pump(watched, [&] { return next.received.size() >= strlen(kHello); }));
  EXPECT_EQ(kHello, next.received);
  ASSERT_TRUE(pump(watched, [&] { return extra.eof(); }));
  EXPECT_FALSE(clients[1]->eof());
  EXPECT_EQ(100, server->connections());
  EXPECT_EQ(limit, server->refusals); // a slot taken over is no refusal
}

// The limit's refusal is told once per time the limit turns a client away:
// again after a client has been admitted since, and not while nobody waits.
TEST_F(ServerNet, ConnectionLimitRefusalOncePerEpisode) {
  server->setMaxConnections(1);
  LoopbackClient a, b, c;
  ASSERT_TRUE(a.connect_to(port)); // silent, and the test's clock stands still: never taken
  ASSERT_TRUE(pump({}, [&] { return server->connections() == 1; }));
  for (int i = 0; i < 20; i++)
    server->pass();
  EXPECT_TRUE(server->refusals.empty()); // full, but nobody waits
  ASSERT_TRUE(b.connect_to(port));
  ASSERT_TRUE(pump({}, [&] { return server->refusals.size() == 1; }));
  for (int i = 0; i < 20; i++)
    server->pass();
  EXPECT_EQ(1u, server->refusals.size());
  a.disconnect(); // b gets the slot
  ASSERT_TRUE(b.send_all(kReq));
  ASSERT_TRUE(pump({&b}, [&] { return b.received.size() >= strlen(kHello); }));
  EXPECT_EQ(1u, server->refusals.size());
  // b is kept alive and idle, so c would take its slot: make b busy instead.
  b.disconnect();
  ASSERT_TRUE(pump({}, [&] { return server->connections() == 0; }));
  LoopbackClient d;
  ASSERT_TRUE(d.connect_to(port));
  ASSERT_TRUE(pump({}, [&] { return server->connections() == 1; }));
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_TRUE(pump({}, [&] { return server->refusals.size() == 2; }));
  EXPECT_EQ(WebServerBaseClass::REFUSED_CONNECTION_LIMIT, server->refusals[1].second);
}

TEST_F(ServerNet, ClientAtEitherListenerAcceptedInTheNextPass) {
  int second = listen_on_free_port(*server);
  ASSERT_NE(0, second);
  for (int i = 0; i < 3; i++)
    server->pass();
  LoopbackClient c, d;
  ASSERT_TRUE(c.connect_to(second));
  usleep(2000); // the handshake completes in the kernel
  server->pass();
  EXPECT_EQ(1, server->connections());
  ASSERT_TRUE(d.connect_to(port));
  usleep(2000);
  server->pass();
  EXPECT_EQ(2, server->connections());
  ASSERT_TRUE(c.send_all(kReq));
  ASSERT_TRUE(pump({&c}, [&] { return c.received.size() >= strlen(kHello); }));
  EXPECT_EQ(second, server->calls.at(0).port);
}

// A hundred clients and one more connect at once: the listen queue holds
// them all, one pass admits the hundred, and the last waits for a place.
TEST_F(ServerNet, BurstOfClientsAdmittedInOnePassUpToTheLimit) {
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 101; i++) {
    clients.emplace_back(new LoopbackClient);
    ASSERT_TRUE(clients.back()->connect_to(port)) << i;
    ASSERT_TRUE(clients.back()->send_all(kReq));
  }
  usleep(20000); // the handshakes complete in the kernel
  server->pass();
  EXPECT_EQ(100, server->connections());
  std::vector<LoopbackClient *> all;
  for (auto &c : clients)
    all.push_back(c.get());
  // The hundred admitted are answered; which one waits is the system's
  // choice (its accept queue), so the count of answers tells.
  auto answered = [&] {
    int n = 0;
    for (auto &c : clients)
      n += c->received == kHello ? 1 : 0;
    return n;
  };
  // Once all hundred are answered and idle, the waiting one takes the slot
  // of the one idle longest.
  ASSERT_TRUE(pump(all, [&] { return answered() == 101; }));
  for (int i = 0; i < 20; i++)
    server->pass();
  for (LoopbackClient *c : all)
    c->poll_read();
  int closed = 0;
  for (auto &c : clients)
    closed += c->eof() ? 1 : 0;
  EXPECT_EQ(1, closed);
  EXPECT_EQ(101, answered());
  EXPECT_EQ(100, server->connections());
  for (auto &c : clients) {
    if (c->received == kHello && !c->eof()) {
      c->disconnect(); // a place freed, nobody waits for it
      break;
    }
  }
  ASSERT_TRUE(pump(all, [&] { return server->connections() == 99; }));
  EXPECT_EQ(101u, server->calls.size());
}

TEST_F(ServerNet, AddListenPortTwiceReplacesTheListener) {
  ASSERT_EQ(0, server->addListenPort(port, loopback_addr()));
  int err = 9;
  EXPECT_EQ(port, server->getListenPort(0, &err));
  EXPECT_EQ(0, err);
  EXPECT_EQ(0, server->getListenPort(1)); // still one listener
  LoopbackClient c;
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_TRUE(c.send_all(kReq));
  ASSERT_TRUE(pump({&c}, [&] { return c.received.size() >= strlen(kHello); }));
  EXPECT_EQ(kHello, c.received);
}

TEST_F(ServerNet, PortTakenByAnotherSocketStaysRegisteredAsFailed) {
  int other = free_port();
  ASSERT_NE(0, other);
  RawListener taken(other, false, 1);
  ASSERT_GE(taken.fd, 0);
  EXPECT_EQ(-1, server->addListenPort(other, loopback_addr()));
  int err = 0;
  EXPECT_EQ(other, server->getListenPort(1, &err));
  EXPECT_EQ(1, err);
  for (int i = 0; i < 4; i++)
    server->pass(); // polling it yields nothing
  EXPECT_EQ(0, server->connections());
}

TEST_F(ServerNet, DestructionWithOpenConnectionsAndGenerators) {
  int generators = 0;
  const std::string body(2000000, 'd'); // far more than a few passes move
  server->handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    auto *g = new CountedText(&generators);
    g->text.Set(body.c_str());
    serv->set_reply_size((int)body.size());
    serv->send_reply();
    return g;
  };
  LoopbackClient busy1, busy2, idle;
  ASSERT_TRUE(busy1.connect_to(port));
  ASSERT_TRUE(busy2.connect_to(port));
  ASSERT_TRUE(idle.connect_to(port));
  ASSERT_TRUE(busy1.send_all(kReq));
  ASSERT_TRUE(busy2.send_all(kReq));
  // The clients do not read: their bodies stop in the socket buffers.
  ASSERT_TRUE(pump({}, [&] { return server->calls.size() == 2 && server->connections() == 3; }));
  for (int i = 0; i < 20; i++)
    server->pass();
  EXPECT_EQ(0, generators);
  server.reset();
  EXPECT_EQ(2, generators);
  for (LoopbackClient *c : {&busy1, &busy2, &idle}) {
    for (int i = 0; i < 2000 && !c->eof(); i++) {
      c->poll_read();
      if (!c->eof()) usleep(500);
    }
    EXPECT_TRUE(c->eof());
    EXPECT_LT(c->received.size(), body.size()); // unsent data was not waited for
  }
}

// ---- Readiness: which connections a pass runs ------------------------------

class ServerReadiness : public ServerNet {
protected:
  // A connection attached on one end of a socket pair; peer is the other.
  CountingConnection *attach() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
    peer = sv[1];
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    auto *c = new CountingConnection(sv[0]);
    server->attachConnection(c, 80);
    return c;
  }
  void TearDown() override {
    ServerNet::TearDown();
    if (peer >= 0) close(peer);
  }
  // What the peer has received so far, appended to got; false at its end.
  bool read_peer() {
    char buf[65536];
    for (;;) {
      ssize_t r = recv(peer, buf, sizeof(buf), 0);
      if (r > 0) {
        got.append(buf, (size_t)r);
        continue;
      }
      return r != 0;
    }
  }
  // Passes until the connection's runs stay the same over three passes (it
  // waits for its socket); false when that does not happen within the bound.
  bool settle(CountingConnection *c) {
    int same = 0, last = c->runs;
    for (int i = 0; i < 500 && same < 3; i++) {
      server->pass();
      same = c->runs == last ? same + 1 : 0;
      last = c->runs;
    }
    return same >= 3;
  }
  int peer = -1;
  std::string got;
};

TEST_F(ServerReadiness, IdleConnectionIsNotRunAndAReadableOneIs) {
  CountingConnection *c = attach();
  ASSERT_TRUE(c);
  server->pass();
  EXPECT_GT(c->runs, 0); // a new connection is run at once
  ASSERT_TRUE(settle(c));
  int before = c->runs;
  for (int i = 0; i < 20; i++)
    server->pass();
  EXPECT_EQ(before, c->runs);
  // The request arrives: the next pass runs it, and the reply follows.
  ASSERT_EQ((ssize_t)strlen(kReq), send(peer, kReq, strlen(kReq), 0));
  server->pass();
  EXPECT_GT(c->runs, before);
  ASSERT_TRUE(pump({}, [&] {
    read_peer();
    return got.size() >= strlen(kHello);
  }));
  EXPECT_EQ(kHello, got);
  // Kept alive and idle again: passed over once more.
  ASSERT_TRUE(settle(c));
  before = c->runs;
  for (int i = 0; i < 20; i++)
    server->pass();
  EXPECT_EQ(before, c->runs);
  EXPECT_EQ(1, server->connections());
}

// A non-blocking body that has nothing now and says when it may: its
// connection sleeps until then (passes in between do not run it), wakes on
// time, and still wakes at once when its client goes.
class SleepingBody : public IPageGenerator {
public:
  int IsNonBlocking() override { return 1; }
  int GetData(char *buf, int size) override {
    calls++;
    if (g_now * 1000 < due || size < 1) return 0;
    due = g_now * 1000 + 5000; // the next piece in 5 s
    buf[0] = 'x';
    return 1;
  }
  long long NextDataAt() override { return due; }
  long long due = 0;
  int calls = 0;
};

TEST_F(ServerReadiness, ABodyWithNothingNowSleepsUntilItsTime) {
  SleepingBody *body = new SleepingBody;
  server->handler = [body](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->send_reply(); // no length: the body runs until the connection ends
    return body;
  };
  CountingConnection *c = attach();
  ASSERT_TRUE(c);
  ASSERT_EQ((ssize_t)strlen(kReq), send(peer, kReq, strlen(kReq), 0));
  ASSERT_TRUE(pump({}, [&] {
    read_peer();
    return !got.empty() && got.back() == 'x';
  }));
  ASSERT_TRUE(settle(c));
  const int runs = c->runs, calls = body->calls;
  for (int i = 0; i < 40; i++)
    server->pass(); // the clock stands: its time has not come
  EXPECT_EQ(runs, c->runs);
  EXPECT_EQ(calls, body->calls);
  g_now += 5;
  server->pass();
  EXPECT_GT(body->calls, calls);
  ASSERT_TRUE(pump({}, [&] {
    read_peer();
    return std::count(got.begin(), got.end(), 'x') == 2;
  }));
  // The client goes while the body sleeps: the connection ends in a pass.
  close(peer);
  peer = -1;
  ASSERT_TRUE(pump(
      {}, [&] { return server->connections() == 0; }, 50));
}

TEST_F(ServerReadiness, IdleConnectionIsRunWhenItsTimeoutIsDue) {
  g_now = 3000000;
  CountingConnection *c = attach();
  ASSERT_TRUE(c);
  ASSERT_TRUE(settle(c));
  const int before = c->runs;
  g_now += 30;
  server->pass();
  EXPECT_EQ(before, c->runs); // not due yet
  EXPECT_EQ(1, server->connections());
  g_now += 1;
  server->pass();
  EXPECT_EQ(0, server->connections()); // run, and closed without a reply
  EXPECT_FALSE(read_peer());
  EXPECT_EQ("", got);
}

// A request answered at once on a kept-alive connection costs one read: the
// pass reads it, answers, and leaves the connection to wait for its socket
// (a second read would only be told to try later, and its registration
// stays as it is); later passes do not run it until the next request comes.
TEST_F(ServerReadiness, AnsweredRequestIsReadOnce) {
  CountingConnection *c = attach();
  ASSERT_TRUE(c);
  ASSERT_TRUE(settle(c));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    got.clear();
    const int reads = c->receiving_runs;
    ASSERT_EQ((ssize_t)strlen(kReq), send(peer, kReq, strlen(kReq), 0));
    server->pass();
    ASSERT_TRUE(read_peer());
    EXPECT_EQ(kHello, got); // answered in the pass that read it
    EXPECT_EQ(reads + 1, c->receiving_runs);
    // It waits to be readable, as it did before the request: no change of
    // what its socket is registered for.
    EXPECT_TRUE(server->instance(0)->m_waiting);
    EXPECT_EQ(TOV_Readiness::READ, server->instance(0)->m_interests);
    const int runs = c->runs;
    for (int i = 0; i < 5; i++)
      server->pass();
    EXPECT_EQ(runs, c->runs);
  }
}

// A reply built over passes, one step a pass.
class StepsBody : public TOV_StringPageGenerator {
public:
  explicit StepsBody(int steps) : steps_(steps) {}
  void Build(TOV_HTTPServ *serv, WS_PassBudget *) override {
    if (--steps_ > 0) return;
    text.Set("hello");
    serv->set_reply_size(5);
    serv->send_reply();
  }

private:
  int steps_;
};

// A complete request whose answer waits (the handler puts it off, or the
// reply is built over passes) is not read again while its socket has
// nothing: the passes that ask the handler again, or build on, run the
// connection without a read. The reply then arrives whole, and bytes that
// do arrive meanwhile (the next request) are read and answered after it.
TEST_F(ServerReadiness, RequestWaitingForItsAnswerIsNotReadAgain) {
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "built over passes" : "put off by the handler");
    server.reset(new TestServer);
    got.clear();
    int asked = 0;
    server->handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      ++asked;
      if (built) return asked == 1 ? new StepsBody(6) : serve_text(serv, "hello");
      return asked < 6 || asked == 7 ? nullptr : serve_text(serv, "hello");
    };
    CountingConnection *c = attach();
    ASSERT_TRUE(c);
    ASSERT_TRUE(settle(c));
    ASSERT_EQ((ssize_t)strlen(kReq), send(peer, kReq, strlen(kReq), 0));
    server->pass(); // read, and not answered yet
    ASSERT_EQ(1, asked);
    const int reads = c->receiving_runs, runs = c->runs;
    for (int i = 0; i < 4; i++)
      server->pass();
    EXPECT_EQ(built ? 1 : 5, asked);
    EXPECT_EQ(runs + 4, c->runs); // run on every pass, and never read
    EXPECT_EQ(reads, c->receiving_runs);
    // The next request comes before the answer: it is read, and waits.
    ASSERT_EQ((ssize_t)strlen(kReq), send(peer, kReq, strlen(kReq), 0));
    ASSERT_TRUE(pump({}, [&] {
      read_peer();
      return got.size() >= 2 * strlen(kHello);
    }));
    EXPECT_EQ(std::string(kHello) + kHello, got);
    EXPECT_GT(c->receiving_runs, reads);
    close(peer);
    peer = -1;
  }
}

// The monotonic clock as the system gives it, counting its reads.
int g_clock_reads = 0;
long long counted_monotonic_us() {
  g_clock_reads++;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A pass with nothing to do but look at the time-outs reads the clock once,
// for its time bound and the time-outs alike (the server on its default
// clock); a waiting connection costs no read of its own.
TEST_F(ServerReadiness, IdlePassReadsTheClockOnce) {
  server->setClock(nullptr);
  server->setPassBudget(2048, 3000);
  TOV::set_clock_sources(counted_monotonic_us, nullptr);
  CountingConnection *c = attach();
  ASSERT_TRUE(c);
  ASSERT_TRUE(settle(c));
  const int runs = c->runs;
  g_clock_reads = 0;
  for (int i = 0; i < 10; i++)
    server->pass();
  const int reads = g_clock_reads;
  TOV::set_clock_sources(nullptr, nullptr);
  EXPECT_EQ(runs, c->runs);
  EXPECT_EQ(10, reads);
  EXPECT_EQ(1, server->connections());
}

// More requests than the receive ring holds, sent at once: each run reads at
// most a ring's worth, and what stays in the socket must bring the
// connection back on later passes without any new byte arriving.
TEST_F(ServerReadiness, BytesLeftInTheSocketAfterABoundedReadAreRunAgain) {
  CountingConnection *c = attach();
  ASSERT_TRUE(c);
  ASSERT_TRUE(settle(c));
  const std::string pad = "X-Pad: " + std::string(900, 'p') + "\r\n";
  std::string reqs;
  for (int i = 0; i < 40; i++)
    reqs += "GET /r" + std::to_string(i) + " HTTP/1.1\r\n" + pad + "\r\n";
  ASSERT_GT(reqs.size(), 4u * 8192);
  ASSERT_EQ((ssize_t)reqs.size(), send(peer, reqs.data(), reqs.size(), 0));
  std::string expect;
  for (int i = 0; i < 40; i++)
    expect += kHello;
  ASSERT_TRUE(pump({}, [&] {
    read_peer();
    return got.size() >= expect.size();
  }));
  EXPECT_EQ(expect, got);
  ASSERT_EQ(40u, server->calls.size());
  EXPECT_EQ("/r39", server->calls.back().file);
}

// A reply the client does not read: once the socket refuses bytes, the
// connection waits until it can take some, and its no-progress time-out
// still applies.
TEST_F(ServerReadiness, BlockedReplyWaitsForTheSocketAndStillTimesOut) {
  g_now = 4000000;
  const std::string body(4000000, 'b');
  server->handler = [&](TOV_HTTPServ *serv) { return serve_text(serv, body); };
  CountingConnection *c = attach();
  ASSERT_TRUE(c);
  ASSERT_EQ((ssize_t)strlen(kReq), send(peer, kReq, strlen(kReq), 0));
  ASSERT_TRUE(settle(c)); // the socket is full
  ASSERT_EQ(1u, server->calls.size());
  int before = c->runs;
  for (int i = 0; i < 20; i++)
    server->pass();
  EXPECT_EQ(before, c->runs);
  // The client reads: the socket takes bytes again, and the reply moves on.
  ASSERT_TRUE(read_peer());
  const size_t first = got.size();
  ASSERT_GT(first, 0u);
  server->pass();
  EXPECT_GT(c->runs, before);
  ASSERT_TRUE(settle(c));
  read_peer();
  EXPECT_GT(got.size(), first);
  ASSERT_TRUE(settle(c));
  // It stops reading for good: closed once 31 seconds pass without progress.
  g_now += 30;
  server->pass();
  EXPECT_EQ(1, server->connections());
  g_now += 1;
  server->pass();
  EXPECT_EQ(0, server->connections());
}

namespace {

// A file of n bytes that do not repeat with a short period, removed at the end.
class PatternFile {
public:
  explicit PatternFile(size_t n) : content(n, 0) {
    for (size_t i = 0; i < n; i++)
      content[i] = (char)(((unsigned)i * 2654435761u) >> 24);
    path = (std::filesystem::temp_directory_path() /
            ("wendal_net_" + std::to_string(getpid()) + "_" + std::to_string(n)))
               .string();
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
      fwrite(content.data(), 1, content.size(), f);
      fclose(f);
    }
  }
  ~PatternFile() { unlink(path.c_str()); }
  std::string content;
  std::string path;
};

// Waits (bounded) for at least n bytes without running the server.
bool wait_for_bytes(LoopbackClient &c, size_t n) {
  for (int i = 0; i < 2000 && c.received.size() < n; i++) {
    pollfd p = {c.fd(), POLLIN, 0};
    poll(&p, 1, 1);
    c.poll_read();
  }
  return c.received.size() >= n;
}

} // namespace

// One pass that reads a complete request sends its whole reply: the client
// gets it without another pass, for a small text, a text of several rings
// and a file.
TEST_F(ServerNet, OnePassReadsTheRequestAndSendsTheReply) {
  PatternFile file(60000);
  const struct {
    const char *label;
    size_t text; // 0: the file
  } cases[] = {{"small text", 5}, {"text of several rings", 50000}, {"file", 0}};
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.label);
    const std::string text(k.text, 't');
    server->handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      if (!k.text) return serve_file(serv, file.path.c_str());
      return serve_text(serv, text);
    };
    clients.emplace_back(new LoopbackClient); // kept, so that the count only grows
    LoopbackClient &c = *clients.back();
    ASSERT_TRUE(c.connect_to(port));
    const int before = server->connections();
    ASSERT_TRUE(pump({&c}, [&] { return server->connections() > before; }));
    const size_t calls = server->calls.size();
    ASSERT_TRUE(c.send_all(kReq));
    usleep(20000); // the request is in the server's socket by now
    server->pass();
    ASSERT_EQ(calls + 1, server->calls.size());
    const std::string expect =
        k.text ? ok_header(text.size()) + text : ok_header(file.content.size()) + file.content;
    ASSERT_TRUE(wait_for_bytes(c, expect.size()));
    EXPECT_TRUE(c.received == expect);
  }
}

// File replies on a real socket, sizes around the ring and the block, four
// of each pipelined on one connection: identical bytes, in order.
TEST_F(ServerNet, FileRepliesIdenticalOnTheWire) {
  for (size_t size : {(size_t)0, (size_t)1, (size_t)8127, (size_t)8128, (size_t)65536,
                      (size_t)65537, (size_t)300000}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    PatternFile file(size);
    server->handler = [&](TOV_HTTPServ *serv) { return serve_file(serv, file.path.c_str()); };
    LoopbackClient c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send_all(std::string(kReq) + kReq + kReq + kReq));
    const std::string one = ok_header(size) + file.content;
    ASSERT_TRUE(pump({&c}, [&] { return c.received.size() >= 4 * one.size(); }));
    EXPECT_EQ(4 * one.size(), c.received.size());
    EXPECT_TRUE(c.received == one + one + one + one);
  }
}

// A client with a small receive buffer that reads a little at a time: the
// socket keeps refusing part of what it is offered, and the file still
// arrives whole, followed by the next reply.
TEST_F(ServerNet, SlowReaderGetsTheFileWhole) {
  PatternFile file(300000);
  int n = 0;
  server->handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    if (n++ == 0) return serve_file(serv, file.path.c_str());
    return serve_text(serv, "hello");
  };
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((unsigned short)port);
  ASSERT_EQ(0, connect(fd, (sockaddr *)&a, sizeof(a)));
  const std::string reqs = std::string(kReq) + kReq;
  ASSERT_EQ((ssize_t)reqs.size(), send(fd, reqs.data(), reqs.size(), MSG_NOSIGNAL));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string expect = ok_header(file.content.size()) + file.content + kHello;
  std::string got;
  char buf[1500];
  for (int i = 0; i < 20000 && got.size() < expect.size(); i++) {
    server->pass();
    const ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r > 0) got.append(buf, (size_t)r);
    if (r == 0) break;
    if (i % 8 == 7) usleep(200);
  }
  close(fd);
  EXPECT_EQ(expect.size(), got.size());
  EXPECT_TRUE(got == expect);
  EXPECT_EQ(2, n);
}
