// The server loop with scripted connections and listeners: admission,
// service walk, body pump and framing, time-out, keep-alive reuse, ownership.
#include "tovlib/webserver.h"

#include "support/fileread.h"
#include "tests/file_reply.h"
#include "tests/scripted_connection.h"
#include "tests/test_server.h"
#include "tovlib/clock.h"
#include "tovlib/listen.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// A body of fixed bytes handed out in pieces, counting its calls and its
// deletion. `nonblocking_zeros` first answers that many calls with 0.
class CountingGenerator : public IPageGenerator {
public:
  CountingGenerator(std::string body, int *deleted = nullptr, bool nonblocking = false)
      : body_(std::move(body)), deleted_(deleted), nonblocking_(nonblocking) {}
  ~CountingGenerator() override {
    if (deleted_) ++*deleted_;
  }
  int IsNonBlocking() override { return nonblocking_ ? 1 : 0; }
  int GetData(char *buf, int size) override {
    calls++;
    if (largest_ask) *largest_ask = std::max(*largest_ask, size);
    if (nonblocking_zeros > 0) {
      nonblocking_zeros--;
      return 0;
    }
    int n = (int)std::min(body_.size() - pos_, (size_t)size);
    if (n <= 0) return nonblocking_ ? -1 : 0;
    memcpy(buf, body_.data() + pos_, (size_t)n);
    pos_ += (size_t)n;
    return n;
  }
  int calls = 0;
  int *largest_ask = nullptr; // the largest size asked for, kept outside

  int nonblocking_zeros = 0;

private:
  std::string body_;
  size_t pos_ = 0;
  int *deleted_;
  bool nonblocking_;
};

class FakeListen : public TOV_IListen {
public:
  FakeListen(int port, int *deleted = nullptr, std::vector<int> *order = nullptr)
      : port_(port), deleted_(deleted), order_(order) {}
  ~FakeListen() override {
    if (deleted_) ++*deleted_;
    for (TOV_IConnection *c : waiting)
      delete c;
  }
  TOV_IConnection *get_connect(int sendbufsize, int recvbufsize) override {
    polls++;
    if (order_) order_->push_back(port_);
    asked_send = sendbufsize;
    asked_recv = recvbufsize;
    if (waiting.empty()) return nullptr;
    TOV_IConnection *c = waiting.front();
    waiting.pop_front();
    return c;
  }
  int port() override { return port_; }
  int is_error() override { return 0; }
  int get_socket() override { return socket; }
  std::deque<TOV_IConnection *> waiting;
  int polls = 0;
  int socket = -1; // registered with the server's readiness set when set
  int asked_send = 0, asked_recv = 0;

private:
  int port_;
  int *deleted_;
  std::vector<int> *order_; // the ports of the listeners asked, in order
};

const char kReq[] = "GET /a HTTP/1.1\r\n\r\n";
const char kHello[] = "HTTP/1.1 200 OK\r\nContent-length: 5\r\nConnection: keep-alive\r\n\r\nhello";

} // namespace

// ---- WS_ItemList ----------------------------------------------------------

TEST(ItemList, AddGetDelKeepOrderAcrossSteps) {
  WS_ItemList list;
  EXPECT_EQ(nullptr, list.Get(0));
  list.Del(0); // nothing to delete: harmless
  std::vector<int> items(100);
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(&items[i], list.Add(&items[i]));
  EXPECT_EQ(100, list.GetSize());
  EXPECT_EQ(nullptr, list.Get(-1));
  EXPECT_EQ(nullptr, list.Get(100));
  // Delete down through the multiples of 32, where the array shrinks.
  for (int k = 0; k < 70; k++)
    list.Del(10);
  ASSERT_EQ(30, list.GetSize());
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(&items[i], list.Get(i));
  for (int i = 10; i < 30; i++)
    EXPECT_EQ(&items[i + 70], list.Get(i));
  list.Del(30); // out of range
  EXPECT_EQ(30, list.GetSize());
  for (int i = 0; i < 40; i++)
    list.Add(&items[i]);
  EXPECT_EQ(70, list.GetSize());
  EXPECT_EQ(&items[39], list.Get(69));
}

// ---- Admission ------------------------------------------------------------

TEST(ServerAdmission, EveryListenerPolledOnEachPassTheFirstInTurn) {
  TestServer s;
  std::vector<int> order;
  auto *a = new FakeListen(81, nullptr, &order);
  auto *b = new FakeListen(82, nullptr, &order);
  s.add_listener(a);
  s.add_listener(b);
  for (int i = 0; i < 3; i++)
    s.pass();
  // Nobody waits: each listener is asked once per pass, the first in turn.
  EXPECT_EQ((std::vector<int>{81, 82, 82, 81, 81, 82}), order);
  EXPECT_EQ(8192, a->asked_send);
  EXPECT_EQ(8192, a->asked_recv);
  // Clients waiting at both: all of them accepted in one pass, each with its
  // port, and the complete requests served in it.
  auto *ca = new ScriptedConnection;
  ca->incoming = kReq;
  auto *cb = new ScriptedConnection;
  cb->incoming = kReq;
  a->waiting.push_back(new ScriptedConnection); // a silent one first
  a->waiting.push_back(ca);
  b->waiting.push_back(cb);
  order.clear();
  s.pass(); // b first (rotation 3): cb, nothing more; then a: both, nothing more
  EXPECT_EQ((std::vector<int>{82, 82, 81, 81, 81}), order);
  EXPECT_EQ(3, s.connections());
  ASSERT_EQ(2u, s.calls.size());
  EXPECT_EQ(82, s.calls[0].port);
  EXPECT_EQ(81, s.calls[1].port);
  EXPECT_EQ(4, s.calls[1].pass);
}

TEST(ServerAdmission, RotationWrapsToZeroAtItsLargestValue) {
  // INT_MAX mod 3 is 1; the next pass starts again at 0, never at a
  // negative position.
  TestServer s;
  std::vector<int> order;
  for (int i = 0; i < 3; i++)
    s.add_listener(new FakeListen(80 + i, nullptr, &order));
  s.set_rotation(INT_MAX);
  s.pass();
  EXPECT_EQ((std::vector<int>{81, 82, 80}), order);
  order.clear();
  s.pass();
  s.pass();
  EXPECT_EQ((std::vector<int>{80, 81, 82, 81, 82, 80}), order);
}

// A listener in the readiness set is asked only in a pass whose query
// reported its socket; the first one asked moves on in the passes between
// all the same, so the order is the one of listeners polled on every pass.
TEST(ServerAdmission, ListenerInTheReadinessSetAskedOnlyWhenReported) {
  TestServer s;
  std::vector<int> order;
  int a_pair[2], b_pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a_pair));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b_pair));
  auto *a = new FakeListen(81, nullptr, &order);
  auto *b = new FakeListen(82, nullptr, &order);
  a->socket = a_pair[0];
  b->socket = b_pair[0];
  s.add_listener(a);
  s.add_listener(b);
  for (int i = 0; i < 3; i++)
    s.pass();
  EXPECT_TRUE(order.empty());             // nothing reported: neither is asked
  ASSERT_EQ(1, write(a_pair[1], "x", 1)); // the socket reads as a waiting client
  s.pass(); // the fourth pass: b would be first, but only a was reported
  EXPECT_EQ((std::vector<int>{81}), order);
  ASSERT_EQ(1, write(b_pair[1], "x", 1));
  order.clear();
  s.pass(); // both reported, a first in turn
  EXPECT_EQ((std::vector<int>{81, 82}), order);
  order.clear();
  s.pass();
  EXPECT_EQ((std::vector<int>{82, 81}), order);
  EXPECT_EQ(0, s.connections());
  for (int fd : {a_pair[0], a_pair[1], b_pair[0], b_pair[1]})
    close(fd);
}

TEST(ServerAdmission, BurstAdmittedInOnePassUpToTheLimit) {
  const struct {
    int limit, waiting, open;
  } cases[] = {
      {100, 100, 0}, // all of them, and one more poll finds nobody
      {100, 150, 0}, // the limit stops admission: no poll beyond it
      {100, 30, 90}, // ten places left
      {1, 3, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.waiting << " " << c.open);
    TestServer s;
    s.setMaxConnections(c.limit);
    auto *l = new FakeListen(80);
    s.add_listener(l);
    for (int i = 0; i < c.open; i++)
      s.attachConnection(new ScriptedConnection, 80);
    for (int i = 0; i < c.waiting; i++) {
      auto *w = new ScriptedConnection;
      w->incoming = kReq;
      l->waiting.push_back(w);
    }
    s.pass();
    const int admitted = std::min(c.waiting, c.limit - c.open);
    EXPECT_EQ(c.open + admitted, s.connections());
    EXPECT_EQ(admitted, (int)s.calls.size()); // each served in the pass that admitted it
    EXPECT_EQ(admitted + (admitted < c.limit - c.open ? 1 : 0), l->polls);
    EXPECT_EQ((size_t)(c.waiting - admitted), l->waiting.size());
    s.pass(); // at the limit nobody is asked; below it, the poll finds nobody
    EXPECT_EQ(c.open + admitted, s.connections());
  }
}

// At the limit the listener is asked only when a slot may be taken: here
// every connection is new and silent, so not before one of them ends or a
// second has passed; then the oldest gives its slot.
TEST(ServerAdmission, NoPollAtTheConnectionLimitUntilASlotMayBeTaken) {
  std::vector<int> deleted(100); // outlives the server, whose connections count on it
  TestServer s;
  auto *l = new FakeListen(80);
  s.add_listener(l);
  for (int i = 0; i < 100; i++)
    s.attachConnection(new ScriptedConnection(8192, 8192, &deleted[(size_t)i]), 80);
  l->waiting.push_back(new ScriptedConnection);
  for (int i = 0; i < 5; i++)
    s.pass();
  EXPECT_EQ(0, l->polls);
  EXPECT_EQ(100, s.connections());
  s.instance(0)->m_serv.get_con()->close(1); // one connection ends
  s.pass(); // it is removed in this pass; the listener waits for the next
  EXPECT_EQ(99, s.connections());
  EXPECT_EQ(0, l->polls);
  s.pass();
  EXPECT_EQ(1, l->polls);
  EXPECT_EQ(100, s.connections());
  s.pass();
  EXPECT_EQ(1, l->polls);
  g_now += 1; // every connection has had a second for its first request
  auto *late = new ScriptedConnection;
  late->incoming = kReq;
  l->waiting.push_back(late);
  s.pass();
  EXPECT_EQ(3, l->polls); // the newcomer, then nobody
  EXPECT_EQ(100, s.connections());
  EXPECT_EQ(1, deleted[1]); // the oldest left
  for (int i = 2; i < 100; i++)
    EXPECT_EQ(0, deleted[(size_t)i]) << i;
  ASSERT_EQ(1u, s.calls.size()); // the newcomer is served in the pass that admitted it
  EXPECT_EQ(kHello, late->wire);
}

TEST(ServerAdmission, SetMaxConnections) {
  TestServer s;
  auto *l = new FakeListen(80);
  s.add_listener(l);
  s.setMaxConnections(1);
  for (int i = 0; i < 3; i++)
    l->waiting.push_back(new ScriptedConnection);
  for (int i = 0; i < 3; i++)
    s.pass();
  EXPECT_EQ(1, s.connections());
  EXPECT_EQ(1, l->polls);
}

TEST(ServerAdmission, ListenPortsByIndex) {
  TestServer s;
  int err = 77;
  EXPECT_EQ(0, s.getListenPort(0, &err));
  EXPECT_EQ(77, err); // untouched out of range
  int deleted = 0;
  s.add_listener(new FakeListen(81, &deleted));
  s.add_listener(new FakeListen(82, &deleted));
  s.add_listener(new FakeListen(81, &deleted));
  EXPECT_EQ(82, s.getListenPort(1, &err));
  EXPECT_EQ(0, err);
  EXPECT_EQ(0, s.getListenPort(3));
  s.removeListenPort(81); // the first of the two
  EXPECT_EQ(1, deleted);
  EXPECT_EQ(82, s.getListenPort(0));
  EXPECT_EQ(81, s.getListenPort(1));
  s.removeListenPort(99);
  s.removeListenIdx(5);
  EXPECT_EQ(1, deleted);
  s.removeListenIdx(0);
  EXPECT_EQ(2, deleted);
  EXPECT_EQ(81, s.getListenPort(0));
  EXPECT_EQ(-1, s.addListenPort(70000));
  EXPECT_EQ(-1, s.addListenPort(-1));
  EXPECT_EQ(0, s.getListenPort(1)); // nothing was added
}

// ---- Service and reuse ----------------------------------------------------

TEST(ServerService, KeepAliveReuseServesTheWaitingRequestInTheSamePass) {
  TestServer s;
  int deleted = 0;
  s.handler = [](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->set_reply_size(0);
    serv->send_reply();
    return nullptr;
  };
  auto *c = new ScriptedConnection(8192, 8192, &deleted);
  c->incoming = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n";
  s.attachConnection(c, 80);
  // Each reply goes out in the pass that completes its request; the
  // connection is then reused and its next request read at once.
  s.pass();
  ASSERT_EQ(3u, s.calls.size());
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ("/" + std::to_string(i + 1), s.calls[i].file);
    EXPECT_EQ(1, s.calls[i].pass);
  }
  const std::string empty_reply =
      "HTTP/1.1 200 OK\r\nContent-length: 0\r\nConnection: keep-alive\r\n\r\n";
  EXPECT_EQ(empty_reply + empty_reply + empty_reply, c->wire);
  EXPECT_EQ("", c->queued());
  EXPECT_EQ(0, deleted);
  EXPECT_EQ(1, s.connections());
  s.pass(); // nothing more was asked
  EXPECT_EQ(3u, s.calls.size());
  EXPECT_EQ(empty_reply + empty_reply + empty_reply, c->wire);
}

// Reuse keeps the instance and its exchange (no allocation per request),
// yet each request gets its own generator, deleted when its body is done.
TEST(ServerService, KeepAliveReuseKeepsTheInstanceAndItsExchange) {
  TestServer s;
  int gens_deleted = 0;
  std::vector<TOV_HTTPServ *> servs;
  std::vector<int> deleted_at_call;
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    servs.push_back(serv);
    deleted_at_call.push_back(gens_deleted);
    serv->set_reply_size(5);
    serv->send_reply();
    return new CountingGenerator("hello", &gens_deleted);
  };
  auto *c = new ScriptedConnection(8192, 8192);
  for (int i = 0; i < 3; i++)
    c->incoming += kReq;
  s.attachConnection(c, 80);
  WS_conInst *first = s.instance(0);
  for (int i = 0; i < 20 && s.calls.size() < 3; i++)
    s.pass();
  ASSERT_EQ(3u, servs.size());
  EXPECT_EQ(servs[0], servs[1]);
  EXPECT_EQ(servs[0], servs[2]);
  EXPECT_EQ(first, s.instance(0));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), deleted_at_call);
  for (int i = 0; i < 5; i++)
    s.pass();
  EXPECT_EQ(3, gens_deleted);
  EXPECT_EQ(std::string(kHello) + kHello + kHello, c->wire);
}

TEST(ServerService, PipelinedBodiesInOrder) {
  TestServer s;
  int gens_deleted = 0;
  int n = 0;
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    std::string body = std::string(600, (char)('a' + n++));
    serv->set_reply_size((int)body.size());
    serv->send_reply();
    return new CountingGenerator(body, &gens_deleted);
  };
  // A slow reader: at each reuse the ring is nearly full, and the next
  // header has to wait for room.
  auto *c = new ScriptedConnection(512, 8192);
  c->drain_per_run = 1;
  for (int i = 0; i < 4; i++)
    c->incoming += kReq;
  s.attachConnection(c, 80);
  for (int i = 0; i < 10000 && gens_deleted < 4; i++)
    s.pass();
  ASSERT_EQ(4, gens_deleted);
  c->drain_per_run = -1;
  for (int i = 0; i < 10; i++)
    s.pass();
  std::string expect;
  for (int i = 0; i < 4; i++) {
    expect += "HTTP/1.1 200 OK\r\nContent-length: 600\r\nConnection: keep-alive\r\n\r\n";
    expect += std::string(600, (char)('a' + i));
  }
  EXPECT_EQ(expect, c->wire);
  EXPECT_EQ(4u, s.calls.size()); // asked once each, though headers waited for room
}

TEST(ServerService, Http10ClosesAfterTheSendBufferDrains) {
  TestServer s;
  int deleted = 0;
  std::string wire;
  auto *c = new ScriptedConnection(8192, 8192, &deleted, &wire);
  c->incoming = "GET / HTTP/1.0\r\n\r\n";
  c->drain_per_run = 0;
  s.attachConnection(c, 80);
  for (int i = 0; i < 5; i++)
    s.pass();
  EXPECT_EQ(0, deleted); // reply still in the ring
  EXPECT_EQ(1, s.connections());
  c->drain_per_run = -1;
  s.pass();
  EXPECT_EQ(1, deleted);
  EXPECT_EQ(0, s.connections());
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-length: 5\r\n\r\nhello", wire);
}

TEST(ServerService, NoBodyOnAClosingConnectionClosesOnceTheHeaderHasLeft) {
  TestServer s;
  s.handler = [](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->set_reply_size(0);
    serv->send_reply();
    return nullptr;
  };
  int deleted = 0;
  std::string wire;
  auto *c = new ScriptedConnection(8192, 8192, &deleted, &wire);
  c->incoming = "GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
  c->drain_per_run = 10;
  s.attachConnection(c, 80);
  const std::string header = "HTTP/1.1 200 OK\r\nContent-length: 0\r\n\r\n";
  s.pass(); // request read, header queued and its first 10 bytes sent
  EXPECT_EQ(header.substr(0, 10), c->wire);
  s.pass(); // 10 more: one transmit per pass, nothing new was queued
  EXPECT_EQ(header.substr(0, 20), c->wire);
  EXPECT_EQ(0, deleted);
  for (int i = 0; i < 20 && !deleted; i++)
    s.pass();
  EXPECT_EQ(1, deleted);
  EXPECT_EQ(header, wire);
  EXPECT_EQ(1u, s.calls.size()); // the next request is never read
}

TEST(ServerService, ChunksBoundedByRingAnd16384) {
  for (int ring : {8192, 65536}) {
    SCOPED_TRACE("ring " + std::to_string(ring));
    TestServer s;
    int largest = 0;
    const std::string body(100000, 'q');
    s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      serv->set_reply_size((int)body.size());
      serv->send_reply();
      auto *gen = new CountingGenerator(body);
      gen->largest_ask = &largest;
      return gen;
    };
    auto *c = new ScriptedConnection(ring, 8192);
    c->incoming = kReq;
    s.attachConnection(c, 80);
    for (int i = 0; i < 200 && c->wire.size() < body.size(); i++)
      s.pass();
    EXPECT_EQ(std::min(ring, 16384), largest);
    EXPECT_EQ(body, c->wire.substr(c->wire.size() - body.size()));
  }
}

TEST(ServerService, NonBlockingZeroWaitsBlockingZeroEnds) {
  TestServer s;
  CountingGenerator *gen = nullptr;
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->set_reply_size(5);
    serv->send_reply();
    gen = new CountingGenerator("hello", nullptr, true);
    gen->nonblocking_zeros = 3;
    return gen;
  };
  auto *c = new ScriptedConnection;
  c->incoming = std::string(kReq) + kReq;
  s.attachConnection(c, 80);
  s.pass();                                    // request, header and a zero
  EXPECT_TRUE(s.instance(0)->due_next_pass()); // asked again whatever the socket says
  s.pass();                                    // zero
  s.pass();                                    // zero
  EXPECT_EQ(1u, s.calls.size());
  EXPECT_EQ(3, gen->calls);
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-length: 5\r\nConnection: keep-alive\r\n\r\n";
  EXPECT_EQ(header, c->wire); // the header has gone, the body waits
  s.pass();                   // the body, complete by length: reused, second request handled
  EXPECT_EQ(2u, s.calls.size());
  EXPECT_EQ(header + "hello" + header, c->wire);
  EXPECT_EQ(1, gen->calls); // the second request's generator, asked once
}

TEST(ServerService, PeerCloseAndErrorDeleteTheInstance) {
  TestServer s;
  int deleted = 0, gens = 0;
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->set_reply_size(50000);
    serv->send_reply();
    return new CountingGenerator(std::string(50000, 'z'), &gens);
  };
  auto *a = new ScriptedConnection(8192, 8192, &deleted);
  a->incoming = kReq;
  a->drain_per_run = 0; // a client that does not read
  auto *b = new ScriptedConnection(8192, 8192, &deleted);
  b->incoming = kReq;
  s.attachConnection(a, 80);
  s.attachConnection(b, 80);
  for (int i = 0; i < 5; i++)
    s.pass();
  EXPECT_EQ(2, s.connections());
  g_now += 30; // the reader that stalled is not yet timed out
  s.pass();
  EXPECT_EQ(2, s.connections());
  a->force_state(CONN_CLOSED);
  b->force_state(CONN_ERROR);
  s.pass();
  EXPECT_EQ(0, s.connections());
  EXPECT_EQ(2, deleted);
  EXPECT_EQ(2, gens);
}

TEST(ServerService, MalformedRequestClosedWithoutReply) {
  TestServer s;
  int deleted = 0;
  auto *c = new ScriptedConnection(8192, 8192, &deleted);
  c->incoming = "POST / HTTP/1.1\r\n\r\n";
  s.attachConnection(c, 80);
  s.pass();
  EXPECT_EQ(1, deleted);
  EXPECT_TRUE(s.calls.empty());
}

TEST(ServerService, PassStartedInsideAPassDoesNothing) {
  // A handler's call into the host may run a nested message loop (a modal
  // dialog) that fires the timer again: the inner pass must not touch the
  // connections that the outer one is walking.
  TestServer s;
  int depth = 0, deepest = 0;
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    depth++;
    deepest = std::max(deepest, depth);
    for (int i = 0; i < 3; i++)
      s.pass(); // the nested loop ticks
    serv->set_reply_size(0);
    serv->send_reply();
    depth--;
    return nullptr;
  };
  auto *l = new FakeListen(80);
  s.add_listener(l);
  int deleted = 0;
  for (int i = 0; i < 3; i++) {
    auto *c = new ScriptedConnection(8192, 8192, &deleted);
    c->incoming = kReq;
    s.attachConnection(c, 80);
  }
  auto *closing = new ScriptedConnection(8192, 8192, &deleted);
  closing->peer_closes = true;
  s.attachConnection(closing, 80);
  l->waiting.push_back(new ScriptedConnection);
  s.pass();
  EXPECT_EQ(1, deepest);
  EXPECT_EQ(3u, s.calls.size()); // each request once, from the outer pass
  EXPECT_EQ(2, l->polls);        // the outer pass's, until nobody waited; the inner ones none
  EXPECT_EQ(1, deleted);         // the closed one, by the outer pass
  for (int i = 0; i < 3; i++)
    s.pass();
  EXPECT_EQ(1, deepest);
  EXPECT_EQ(3u, s.calls.size());
  EXPECT_EQ(5, l->polls);
  EXPECT_EQ(4, s.connections()); // three kept alive and the admitted one
}

// ---- Schedule within a pass ----------------------------------------------

// A reply is built and handed to the socket in the pass that completes its
// request, whatever the body (none, small, several rings' worth) and however
// the request arrived; a connection that is not kept closes in that pass.
TEST(ServerSchedule, ReplyLeavesInThePassThatCompletesItsRequest) {
  const struct {
    const char *label;
    const char *request;
    int arrive_per_run; // bytes of the request per run of the connection
    int body;           // -1: no generator
  } cases[] = {
      {"small body", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", -1, 5},
      {"no generator", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", -1, -1},
      {"body of several rings", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", -1, 30000},
      {"request in pieces", "GET /a HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", 3, 5},
      {"request in pieces, large body", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 5, 40000},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\nHost: x\r\n\r\n", 4, 700},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.label);
    int deleted = 0;
    std::string last_wire; // outlives the server, whose connection writes it
    TestServer s;
    const std::string body(k.body > 0 ? (size_t)k.body : 0, 'r');
    s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      serv->set_reply_size((int)body.size());
      serv->send_reply();
      if (k.body < 0) return nullptr;
      auto *g = new TOV_StringPageGenerator;
      g->text.Set(body.c_str());
      return g;
    };
    auto *c = new ScriptedConnection(8192, 8192, &deleted, &last_wire);
    c->incoming = k.request;
    c->arrive_per_run = k.arrive_per_run;
    s.attachConnection(c, 80);
    const bool keep = strstr(k.request, "HTTP/1.0") == nullptr;
    const std::string want = "HTTP/1.1 200 OK\r\nContent-length: " + std::to_string(body.size()) +
                             "\r\n" + (keep ? "Connection: keep-alive\r\n" : "") + "\r\n" + body;
    for (int i = 0; i < 100 && s.calls.empty(); i++) {
      s.pass();
      if (s.calls.empty()) {
        EXPECT_EQ("", c->wire); // nothing before the request is complete
      }
    }
    ASSERT_EQ(1u, s.calls.size());
    EXPECT_EQ(s.passes, s.calls[0].pass);
    if (keep) {
      EXPECT_EQ(want, c->wire);
      EXPECT_EQ("", c->queued());
      EXPECT_EQ(0, deleted);
    } else {
      EXPECT_EQ(1, deleted);
      EXPECT_EQ(want, last_wire);
      EXPECT_EQ(0, s.connections());
    }
  }
}

// Pipelined requests follow one another within a turn, up to the
// connection's share: MAX_REQUESTS_PER_PASS requests; then the connection
// behind it has its turn, and the busy one goes on in the same pass while
// the pass has budget left (here, all of its requests in the first pass).
TEST(ServerSchedule, PipelinedRequestsTakeABoundedShareOfEachPass) {
  const int share = WebServerBaseClass::MAX_REQUESTS_PER_PASS;
  const int total = 3 * share + 4;
  TestServer s;
  auto *busy = new ScriptedConnection(8192, 8192);
  for (int i = 0; i < total; i++)
    busy->incoming += "GET /b" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  s.attachConnection(busy, 80);
  auto *other = new ScriptedConnection(8192, 8192);
  s.attachConnection(other, 81);
  std::vector<size_t> busy_per_pass, other_per_pass;
  std::vector<bool> due;
  for (int p = 0; p < 6; p++) {
    other->incoming = kReq;
    const size_t before = s.calls.size();
    s.pass();
    size_t b = 0, o = 0;
    for (size_t i = before; i < s.calls.size(); i++)
      (s.calls[i].port == 80 ? b : o)++;
    busy_per_pass.push_back(b);
    other_per_pass.push_back(o);
    bool yielded = false;
    for (int i = 0; i < s.connections(); i++)
      if (s.instance(i)->m_serv.get_con() == busy) yielded = s.instance(i)->due_next_pass();
    due.push_back(yielded);
  }
  const size_t sh = (size_t)share;
  EXPECT_EQ((std::vector<size_t>{(size_t)total, 0, 0, 0, 0, 0}), busy_per_pass);
  EXPECT_EQ((std::vector<size_t>{1, 1, 1, 1, 1, 1}), other_per_pass);
  EXPECT_EQ((std::vector<bool>{false, false, false, false, false, false}), due);
  ASSERT_GT(s.calls.size(), sh);
  EXPECT_EQ(81, s.calls[sh].port); // right after the busy one's first share
  for (int i = 0; i < s.connections(); i++) {
    EXPECT_FALSE(s.instance(i)->waits_for_send()); // every reply has gone
  }
  std::string expect;
  for (int i = 0; i < total; i++)
    expect += kHello;
  EXPECT_EQ(expect, busy->wire);
  int n = 0;
  for (const Call &call : s.calls) {
    if (call.port == 80) {
      EXPECT_EQ("/b" + std::to_string(n++), call.file);
    }
  }
}

// The body bytes of one pass are bounded too, across the requests of the
// pass: a kept-alive connection moves at most MAX_BODY_BYTES_PER_PASS body
// bytes, then waits for the next pass, and every reply arrives whole.
TEST(ServerSchedule, BodyBytesPerPassBoundedAcrossRequests) {
  const int share = WebServerBaseClass::MAX_BODY_BYTES_PER_PASS;
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "sent from the text" : "copied through the ring");
    TestServer s;
    const std::vector<size_t> sizes = {40000, 40000, 100, 150000, 7};
    int n = 0;
    s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      const std::string body(sizes[(size_t)n], (char)('#' + n));
      n++;
      return serve_text(serv, body);
    };
    auto *c = new ScriptedConnection(8192, 8192);
    c->direct_sends = direct;
    for (size_t i = 0; i < sizes.size(); i++)
      c->incoming += kReq;
    s.attachConnection(c, 80);
    std::string expect;
    size_t body_total = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      const std::string body(sizes[i], (char)('#' + i));
      expect += "HTTP/1.1 200 OK\r\nContent-length: " + std::to_string(body.size()) +
                "\r\nConnection: keep-alive\r\n\r\n" + body;
      body_total += body.size();
    }
    // Body bytes on the wire after each pass: a full share each time, until
    // the last pass brings the rest.
    auto body_bytes = [&] {
      size_t k = 0;
      for (char ch : c->wire)
        k += ch >= '#' && ch < '#' + 5; // no header holds these
      return k;
    };
    std::vector<size_t> per_pass;
    size_t seen = 0;
    for (int p = 0; p < 10 && seen < body_total; p++) {
      s.pass();
      per_pass.push_back(body_bytes() - seen);
      seen = body_bytes();
    }
    ASSERT_EQ((body_total + share - 1) / share, per_pass.size());
    for (size_t p = 0; p + 1 < per_pass.size(); p++)
      EXPECT_EQ((size_t)share, per_pass[p]) << "pass " << p;
    EXPECT_EQ(expect, c->wire);
    EXPECT_EQ(direct, c->direct_bytes > 0);
  }
}

// ---- Budget of a pass across connections ---------------------------------

// Ten busy connections (eight pipelined requests each) and a pass budget of
// one turn's serving and four requests' handlers: each pass serves four
// requests and stops; the connections not reached go first in the next pass
// (new ones in the first half, those with requests left over in the second),
// so every connection is served within ten passes.
TEST(ServerBudget, PassStopsAtItsBoundAndTheOrderRotates) {
  TestServer s;
  s.setPassBudget(WS_PassBudget::SERVE_COST + 4 * WS_PassBudget::REQUEST_COST, 0);
  const int kConns = 10, kEach = 8;
  std::vector<ScriptedConnection *> conns;
  for (int i = 0; i < kConns; i++) {
    auto *c = new ScriptedConnection;
    for (int k = 0; k < kEach; k++)
      c->incoming += kReq;
    conns.push_back(c);
    s.attachConnection(c, i);
  }
  std::vector<int> first_port;
  std::vector<int> last_pass(kConns, 0);
  int longest_gap = 0;
  for (int p = 1; p <= 40 && s.calls.size() < (size_t)(kConns * kEach); p++) {
    const size_t before = s.calls.size();
    s.pass();
    ASSERT_GT(s.calls.size(), before) << "pass " << p;
    // Serving counts once a turn: four requests, each connection having at
    // least four left when its turn comes.
    EXPECT_EQ(4u, s.calls.size() - before) << "pass " << p;
    first_port.push_back(s.calls[before].port);
    for (size_t i = before; i < s.calls.size(); i++) {
      const int port = s.calls[i].port;
      longest_gap = std::max(longest_gap, p - last_pass[(size_t)port]);
      last_pass[(size_t)port] = p;
    }
  }
  ASSERT_EQ((size_t)(kConns * kEach), s.calls.size());
  EXPECT_LE(longest_gap, kConns);
  for (int p = 0; p < 3; p++)
    s.pass(); // the last body, where the last pass stopped
  // Each new connection is first in a pass of its own, in the order they
  // came; from then on the longest gap above bounds the wait.
  for (size_t p = 0; p < first_port.size() && p < (size_t)kConns; p++)
    EXPECT_EQ((int)p, first_port[p]) << "pass " << p + 1;
  for (ScriptedConnection *c : conns) {
    std::string expect;
    for (int k = 0; k < kEach; k++)
      expect += kHello;
    EXPECT_EQ(expect, c->wire);
  }
}

// A reply of 1 MiB moves within each pass's budget (here 8 units: at most
// 32 KiB of body a pass) and arrives whole; a second connection is served in
// the passes meanwhile.
TEST(ServerBudget, LargeReplySplitAcrossPassesArrivesWhole) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "sent from the text" : "copied through the ring");
    TestServer s;
    s.setPassBudget(8, 0);
    std::string body(1 << 20, 0);
    for (size_t i = 0; i < body.size(); i++)
      body[i] = (char)('a' + (i * 7 + i / 4093) % 26);
    s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      const char *f = serv->get_request_file();
      auto *g = new TOV_StringPageGenerator;
      g->text.Set(f && !strcmp(f, "/big") ? body.c_str() : "hello");
      serv->set_reply_size(g->text.GetLength());
      serv->send_reply();
      return g;
    };
    auto *big = new ScriptedConnection;
    big->direct_sends = direct;
    big->incoming = "GET /big HTTP/1.1\r\n\r\n";
    s.attachConnection(big, 80);
    auto *other = new ScriptedConnection;
    s.attachConnection(other, 81);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-length: 1048576\r\nConnection: keep-alive\r\n\r\n";
    size_t seen = 0, largest = 0;
    int passes = 0, other_served = 0;
    for (; passes < 1000 && big->wire.size() < head.size() + body.size(); passes++) {
      other->incoming = kReq;
      const size_t before = s.calls.size();
      s.pass();
      for (size_t i = before; i < s.calls.size(); i++)
        other_served += s.calls[i].port == 81;
      largest = std::max(largest, big->wire.size() - seen);
      seen = big->wire.size();
    }
    EXPECT_EQ(head + body, big->wire);
    EXPECT_LE(largest, head.size() + 8 * 4096u);
    EXPECT_GE(passes, (int)(body.size() / (8 * 4096)));
    EXPECT_GE(other_served, passes / 2);
  }
}

// A reply whose handler spent more than its turn's slice (64 units a pass:
// a slice of 8) still goes out whole in that turn, as far as the pass's
// units allow its body: it is not held back for the units of building it
// (behind the others, or to the next pass when they take the rest). The
// other connection is answered in the same pass.
TEST(ServerBudget, ReplyBuiltInItsTurnGoesOutInThatTurn) {
  TestServer s;
  s.setPassBudget(64, 0);
  const std::string body(10000, 'x');
  ScriptedConnection *costly = nullptr;
  size_t sent_before_other = 0;
  s.handler = [&](TOV_HTTPServ *serv) {
    if (!strcmp(serv->get_request_file(), "/costly")) {
      s.budget().spend(20);
      return serve_text(serv, body);
    }
    sent_before_other = costly->wire.size();
    return serve_text(serv, "hello");
  };
  costly = new ScriptedConnection;
  costly->incoming = "GET /costly HTTP/1.1\r\n\r\n";
  auto *other = new ScriptedConnection;
  other->incoming = kReq;
  s.attachConnection(costly, 80);
  s.attachConnection(other, 81);
  s.pass();
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-length: 10000\r\nConnection: keep-alive\r\n\r\n" + body;
  EXPECT_EQ(reply, costly->wire);
  EXPECT_EQ(reply.size(), sent_before_other);
  EXPECT_EQ(kHello, other->wire);
}

// A reply built over several passes (a Build that does one step a pass)
// keeps its header until the last step, then goes out with its length; a
// second one waits for its turn to build, and the memory bound holds new
// requests back while replies hold too much.
class StepGenerator : public TOV_StringPageGenerator {
public:
  StepGenerator(int steps, std::vector<std::string> *log, std::string name)
      : steps_(steps), log_(log), name_(std::move(name)) {}
  void Build(TOV_HTTPServ *serv, WS_PassBudget *budget) override {
    if (!budget->left()) return;
    budget->spend(1);
    log_->push_back(name_);
    text.Append(name_.c_str());
    if (--steps_ > 0) return;
    serv->set_reply_size(text.GetLength());
    serv->send_reply();
  }

private:
  int steps_;
  std::vector<std::string> *log_;
  std::string name_;
};

TEST(ServerBudget, RepliesBuiltOverPassesOneAtATime) {
  TestServer s;
  std::vector<std::string> log;
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    const std::string f = serv->get_request_file();
    return new StepGenerator(3, &log, f.substr(1)); // released by its third step
  };
  auto *a = new ScriptedConnection;
  a->incoming = "GET /a HTTP/1.1\r\n\r\n";
  auto *b = new ScriptedConnection;
  b->incoming = "GET /b HTTP/1.1\r\n\r\n";
  s.attachConnection(a, 80);
  s.attachConnection(b, 80);
  std::vector<size_t> a_wire, b_wire;
  for (int p = 0; p < 8; p++) {
    s.pass();
    a_wire.push_back(a->wire.size());
    b_wire.push_back(b->wire.size());
  }
  // a builds first, from the pass of its request on; b's handler ran too,
  // then b waits until a's reply is released.
  EXPECT_EQ((std::vector<std::string>{"a", "a", "a", "b", "b", "b"}), log);
  const std::string reply_a =
      "HTTP/1.1 200 OK\r\nContent-length: 3\r\nConnection: keep-alive\r\n\r\naaa";
  const std::string reply_b =
      "HTTP/1.1 200 OK\r\nContent-length: 3\r\nConnection: keep-alive\r\n\r\nbbb";
  EXPECT_EQ(reply_a, a->wire);
  EXPECT_EQ(reply_b, b->wire);
  EXPECT_EQ((std::vector<size_t>{0, 0, reply_a.size()}),
            std::vector<size_t>(a_wire.begin(), a_wire.begin() + 3));
  EXPECT_EQ((std::vector<size_t>{0, 0, 0, 0, reply_b.size()}),
            std::vector<size_t>(b_wire.begin(), b_wire.begin() + 5));
}

// A reply whose building takes 5000 units, one a step while the budget
// lasts: while others wait, it builds within its slice of each pass, the
// others are answered in the first pass, and it goes on in the same pass
// behind them; its reply arrives whole.
class LongBuild : public TOV_StringPageGenerator {
public:
  explicit LongBuild(int steps) : steps_(steps) {}
  void Build(TOV_HTTPServ *serv, WS_PassBudget *budget) override {
    while (steps_ > 0 && budget->left()) {
      budget->spend(1);
      text.Append(".");
      steps_--;
    }
    if (steps_ > 0) return;
    serv->set_reply_size(text.GetLength());
    serv->send_reply();
  }

private:
  int steps_;
};

TEST(ServerBudget, LongBuildKeepsToItsSliceWhileOthersWait) {
  TestServer s; // 2048 units a pass: a slice of 256
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    if (!strcmp(serv->get_request_file(), "/long")) return new LongBuild(5000);
    return serve_text(serv, "hello");
  };
  auto *longc = new ScriptedConnection;
  longc->incoming = "GET /long HTTP/1.1\r\n\r\n";
  s.attachConnection(longc, 80);
  std::vector<ScriptedConnection *> others;
  for (int i = 0; i < 3; i++) {
    others.push_back(new ScriptedConnection);
    others.back()->incoming = kReq;
    s.attachConnection(others.back(), 81 + i);
  }
  s.pass();
  ASSERT_EQ(4u, s.calls.size());
  for (ScriptedConnection *c : others)
    EXPECT_EQ(kHello, c->wire);
  EXPECT_EQ("", longc->wire);
  for (int p = 0; p < 4; p++)
    s.pass();
  const std::string dots(5000, '.');
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-length: 5000\r\nConnection: keep-alive\r\n\r\n" + dots,
            longc->wire);
}

// Twelve connections keep the server busy with costly pipelined requests
// (a slice each turn, eight turns fill a pass); a client that asks once for
// a reply built over passes is woken ahead of them, and its building goes
// on ahead of them in every pass until the reply is out, instead of waiting
// behind all of them for each of its slices. The busy ones still have
// their turns: each within three passes.
TEST(ServerBudget, ReplyBuiltOverPassesGoesOnAheadOfBusyConnections) {
  TestServer s; // 2048 units a pass: a slice of 256
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    if (!strcmp(serv->get_request_file(), "/long")) return new LongBuild(900);
    s.budget().spend(60);
    return serve_text(serv, "hello");
  };
  const int kBusy = 12;
  std::vector<ScriptedConnection *> busy;
  for (int i = 0; i < kBusy; i++) {
    busy.push_back(new ScriptedConnection);
    for (int k = 0; k < 200; k++)
      busy.back()->incoming += kReq;
    s.attachConnection(busy.back(), i);
  }
  for (int p = 0; p < 3; p++)
    s.pass(); // every busy one answered: they have work left over
  auto *longc = new ScriptedConnection;
  longc->incoming = "GET /long HTTP/1.1\r\n\r\n";
  s.attachConnection(longc, 100);
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-length: 900\r\nConnection: keep-alive\r\n\r\n" +
      std::string(900, '.');
  const size_t before = s.calls.size();
  int passes = 0;
  while (passes < 20 && longc->wire != reply) {
    s.pass();
    passes++;
  }
  EXPECT_EQ(reply, longc->wire);
  EXPECT_LE(passes, 2) << "four slices of building, two of them in the first pass";
  for (; passes < 3; passes++)
    s.pass();
  std::vector<int> served(kBusy, 0); // in the three passes
  for (size_t i = before; i < s.calls.size(); i++)
    if (s.calls[i].port < kBusy) served[(size_t)s.calls[i].port]++;
  for (int i = 0; i < kBusy; i++)
    EXPECT_GT(served[(size_t)i], 0) << "busy connection " << i;
}

TEST(ServerBudget, MemoryHeldByRepliesHoldsNewRequestsBack) {
  TestServer s;
  s.setReplyMemoryBound(30000);
  const std::string body(20000, 'm'); // more than the send ring holds
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    auto *g = new TOV_StringPageGenerator;
    g->text.Set(body.c_str());
    serv->set_reply_size((int)body.size());
    serv->send_reply();
    return g;
  };
  std::vector<ScriptedConnection *> conns;
  for (int i = 0; i < 3; i++) {
    auto *c = new ScriptedConnection;
    c->incoming = kReq;
    c->drain_per_run = 0; // nobody reads: the replies stay held
    c->direct_sends = false;
    conns.push_back(c);
    s.attachConnection(c, 80 + i);
  }
  for (int p = 0; p < 5; p++)
    s.pass();
  // 20000 held: a second reply is built (40000), the third waits.
  ASSERT_EQ(2u, s.calls.size());
  for (ScriptedConnection *c : conns)
    c->drain_per_run = -1; // the clients read: the replies go, the third is built
  for (int p = 0; p < 5; p++)
    s.pass();
  ASSERT_EQ(3u, s.calls.size());
  EXPECT_EQ(82, s.calls[2].port);
  for (ScriptedConnection *c : conns)
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-length: 20000\r\nConnection: keep-alive\r\n\r\n" + body,
              c->wire);
}

// Slot takeover at the limit: a kept-alive connection idle between requests
// goes first, then the oldest that has not completed its first request
// within a second; one whose request is complete (its reply under way) is
// never taken, and with nothing to take nobody is asked.
TEST(ServerAdmission, SlotTakeoverIdleKeptFirstThenStaleNeverActive) {
  int del_kept = 0, del_stale = 0, del_active = 0, del_new1 = 0, del_new2 = 0;
  TestServer s;
  s.setMaxConnections(3);
  auto *l = new FakeListen(80);
  s.add_listener(l);
  s.handler = [](TOV_HTTPServ *serv) -> IPageGenerator * {
    const char *f = serv->get_request_file();
    serv->set_reply_size(5);
    serv->send_reply();
    if (f && !strcmp(f, "/slow")) { // a reply under way that never has data
      auto *slow = new CountingGenerator("hello", nullptr, true);
      slow->nonblocking_zeros = 1 << 30;
      return slow;
    }
    auto *g = new TOV_StringPageGenerator;
    g->text.Set("hello");
    return g;
  };
  auto *stale = new ScriptedConnection(8192, 8192, &del_stale); // never completes a request
  s.attachConnection(stale, 80);
  g_now += 1;
  auto *kept = new ScriptedConnection(8192, 8192, &del_kept);
  kept->incoming = kReq; // answered, then idle
  s.attachConnection(kept, 80);
  auto *active = new ScriptedConnection(8192, 8192, &del_active);
  active->incoming = "GET /slow HTTP/1.1\r\n\r\n";
  s.attachConnection(active, 80);
  s.pass();
  ASSERT_EQ(2u, s.calls.size());
  EXPECT_EQ(kHello, kept->wire);
  g_now += 5; // every connection is older than a second now
  l->waiting.push_back(new ScriptedConnection(8192, 8192, &del_new1));
  s.pass();
  EXPECT_EQ(1, del_kept); // idle between requests: taken first
  EXPECT_EQ(0, del_stale);
  EXPECT_EQ(0, del_active);
  l->waiting.push_back(new ScriptedConnection(8192, 8192, &del_new2));
  s.pass();
  EXPECT_EQ(1, del_stale); // the oldest without a complete request
  EXPECT_EQ(0, del_active);
  EXPECT_EQ(0, del_new1); // less than a second old
  const int polls = l->polls;
  l->waiting.push_back(new ScriptedConnection);
  for (int i = 0; i < 3; i++)
    s.pass();
  EXPECT_EQ(polls, l->polls); // nothing to take: nobody is asked
  EXPECT_EQ(0, del_active);
  EXPECT_EQ(3, s.connections());
  g_now += 1; // the two newcomers are stale now, the active one still is not taken
  s.pass();
  EXPECT_EQ(1, del_new1);
  EXPECT_EQ(0, del_active);
}

// ---- Request time-out -----------------------------------------------------

TEST(ServerTimeout, ClosedAt31WholeSecondsNotAt30) {
  for (const char *partial : {"", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
    SCOPED_TRACE(partial);
    TestServer s;
    int deleted = 0;
    g_now = 5000;
    std::string wire = "(not deleted)";
    auto *c = new ScriptedConnection(8192, 8192, &deleted, &wire);
    c->incoming = partial;
    s.attachConnection(c, 80);
    s.pass();
    g_now = 5030;
    c->incoming = "X"; // activity does not renew the time-out
    s.pass();
    EXPECT_EQ(0, deleted);
    g_now = 5031;
    s.pass();
    EXPECT_EQ(1, deleted);
    EXPECT_EQ("", wire);
  }
}

// The server's own clock is the monotonic one: the system's date stepped by
// an hour either way (a time server, a clock kept in local time) neither
// keeps a silent client for an hour nor drops every client at once.
long long g_mono_us = 0, g_wall_s = 0;
long long fake_mono_us() {
  return g_mono_us;
}
long long fake_wall_s() {
  return g_wall_s;
}

TEST(ServerTimeout, StepsOfTheDateDoNotMoveTimeouts) {
  for (long long step : {-3600LL, 3600LL}) {
    SCOPED_TRACE(step);
    g_mono_us = 123456000;
    g_wall_s = 1700000000;
    TOV::set_clock_sources(fake_mono_us, fake_wall_s);
    {
      TestServer s;
      s.setClock(nullptr); // the server's default clock
      int deleted = 0;
      s.attachConnection(new ScriptedConnection(8192, 8192, &deleted), 80);
      s.pass();
      g_wall_s += step;
      s.pass();
      EXPECT_EQ(0, deleted);
      g_mono_us += 30999000;
      g_wall_s += 30;
      s.pass();
      EXPECT_EQ(0, deleted);
      g_mono_us += 1000; // 31 s
      s.pass();
      EXPECT_EQ(1, deleted);
    }
    TOV::set_clock_sources(nullptr, nullptr);
  }
}

TEST(ServerTimeout, CountsFromReuse) {
  TestServer s;
  int deleted = 0;
  s.setRequestTimeout(10);
  g_now = 7000;
  auto *c = new ScriptedConnection(8192, 8192, &deleted);
  c->incoming = kReq;
  s.attachConnection(c, 80);
  g_now = 7008;
  for (int i = 0; i < 3; i++)
    s.pass(); // served and reused at 7008
  EXPECT_EQ(1u, s.calls.size());
  EXPECT_EQ(1, s.connections());
  g_now = 7018;
  s.pass();
  EXPECT_EQ(0, deleted);
  g_now = 7019;
  s.pass();
  EXPECT_EQ(1, deleted);
}

// A client that stops reading once its reply has begun: closed when the
// socket has taken no byte of the reply for 30 seconds (31 on the whole-second
// clock), whether the body is still being produced or only left to drain.
TEST(ServerTimeout, StalledReaderClosedAfterNoProgressFor31Seconds) {
  const size_t kNone = 0;
  const struct {
    const char *label;
    const char *request;
    size_t body;
    bool in_memory;      // a body sent straight from the generator's memory
    size_t client_takes; // bytes the client reads before it stops (0 none)
  } cases[] = {
      {"the body fills the ring", "GET /big HTTP/1.1\r\n\r\n", 100000, false, kNone},
      {"complete, waits to drain", "GET /a HTTP/1.0\r\n\r\n", 5, false, kNone},
      {"the socket refuses the body", "GET /big HTTP/1.1\r\n\r\n", 100000, true, 20000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TestServer s;
    const size_t body = c.body;
    const bool in_memory = c.in_memory;
    s.handler = [body, in_memory](TOV_HTTPServ *serv) -> IPageGenerator * {
      serv->set_reply_size((int)body);
      serv->send_reply();
      if (!in_memory) return new CountingGenerator(std::string(body, 'b'));
      auto *g = new TOV_StringPageGenerator;
      g->text.Set(std::string(body, 'b').c_str());
      return g;
    };
    int deleted = 0;
    g_now = 9000;
    auto *conn = new ScriptedConnection(8192, 8192, &deleted);
    conn->incoming = c.request;
    conn->drain_per_run = c.client_takes ? -1 : 0;
    if (c.client_takes) conn->wire_limit = c.client_takes;
    s.attachConnection(conn, 80);
    for (int i = 0; i < 5; i++)
      s.pass();
    ASSERT_EQ(1u, s.calls.size());
    EXPECT_EQ(c.client_takes, conn->wire.size());
    if (c.in_memory) {
      EXPECT_GT(conn->direct_bytes, 0u);
      EXPECT_EQ(0, conn->send_bytes_in_queue());
    }
    // It waits for its socket: queued bytes, or the body the socket refused.
    EXPECT_TRUE(s.instance(0)->waits_for_send());
    EXPECT_FALSE(s.instance(0)->due_next_pass());
    g_now = 9030;
    s.pass();
    EXPECT_EQ(0, deleted);
    g_now = 9031;
    s.pass();
    EXPECT_EQ(1, deleted);
    EXPECT_EQ(0, s.connections());
  }
}

// A slow reader that takes a few bytes now and then keeps its connection
// however long the reply takes, whether the bytes come from the ring or
// straight from the generator's memory.
TEST(ServerTimeout, SlowButMovingReaderIsKept) {
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "from memory" : "through the ring");
    TestServer s;
    s.handler = [in_memory](TOV_HTTPServ *serv) -> IPageGenerator * {
      serv->set_reply_size(20000);
      serv->send_reply();
      if (!in_memory) return new CountingGenerator(std::string(20000, 'b'));
      auto *g = new TOV_StringPageGenerator;
      g->text.Set(std::string(20000, 'b').c_str());
      return g;
    };
    int deleted = 0;
    g_now = 20000;
    auto *conn = new ScriptedConnection(8192, 8192, &deleted);
    conn->incoming = kReq;
    // Through the ring: the ring stays full. From memory: the ring drained,
    // and the socket refuses what the generator offers.
    const size_t start = in_memory ? 12000 : 0;
    conn->drain_per_run = in_memory ? -1 : 0;
    conn->wire_limit = in_memory ? start : std::string::npos;
    s.attachConnection(conn, 80);
    for (int i = 0; i < 3; i++)
      s.pass();
    ASSERT_EQ(start, conn->wire.size());
    for (int i = 0; i < 20; i++) {
      g_now += 20; // 400 seconds in all; a byte or seven every 40 seconds
      if (in_memory) {
        if (i % 2 == 0) conn->wire_limit = conn->wire.size() + 7;
      } else {
        conn->drain_per_run = i % 2 ? 0 : 7;
      }
      s.pass();
    }
    EXPECT_EQ(0, deleted);
    EXPECT_EQ(1, s.connections());
    EXPECT_GT(conn->wire.size(), start + 60);
    EXPECT_EQ(in_memory, conn->direct_bytes > 0);
  }
}

// ---- Framing --------------------------------------------------------------

TEST(ServerFraming, BodyNeverRunsPastTheAnnouncedLength) {
  // A file that grew after its size was announced: only the announced bytes
  // go out, and the next reply on the connection starts clean.
  TestServer s;
  int n = 0;
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->set_reply_size(n == 0 ? 10000 : 5);
    serv->send_reply();
    return new CountingGenerator(n++ == 0 ? std::string(30000, 'g') : std::string("hello"));
  };
  auto *c = new ScriptedConnection;
  c->incoming = std::string(kReq) + kReq;
  s.attachConnection(c, 80);
  for (int i = 0; i < 20; i++)
    s.pass();
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-length: 10000\r\nConnection: keep-alive\r\n\r\n" +
                std::string(10000, 'g') + kHello,
            c->wire);
  EXPECT_EQ(1, s.connections());
}

TEST(ServerFraming, ShortBodyClosesInsteadOfReuse) {
  struct Case {
    const char *label;
    bool with_generator;
  } cases[] = {{"generator ends early", true}, {"no generator", false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.label);
    TestServer s;
    int deleted = 0;
    s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      serv->set_reply_size(10);
      serv->send_reply();
      return k.with_generator ? new CountingGenerator("short") : nullptr;
    };
    std::string wire;
    auto *c = new ScriptedConnection(8192, 8192, &deleted, &wire);
    c->incoming = std::string(kReq) + kReq;
    c->drain_per_run = 0;
    s.attachConnection(c, 80);
    for (int i = 0; i < 5; i++)
      s.pass();
    EXPECT_EQ(0, deleted); // waits for the bytes sent so far to leave
    c->drain_per_run = -1;
    s.pass();
    EXPECT_EQ(1, deleted);
    EXPECT_EQ(1u, s.calls.size()); // the second request is never read
    EXPECT_EQ(
        std::string("HTTP/1.1 200 OK\r\nContent-length: 10\r\nConnection: keep-alive\r\n\r\n") +
            (k.with_generator ? "short" : ""),
        wire);
  }
}

TEST(ServerFraming, ExactBodyIsReused) {
  TestServer s;
  int deleted = 0;
  auto *c = new ScriptedConnection(8192, 8192, &deleted);
  c->incoming = std::string(kReq) + kReq;
  s.attachConnection(c, 80);
  for (int i = 0; i < 10; i++)
    s.pass();
  EXPECT_EQ(std::string(kHello) + kHello, c->wire);
  EXPECT_EQ(0, deleted);
  EXPECT_EQ(2u, s.calls.size());
}

TEST(ServerFraming, NoAnnouncedLengthRunsToTheGeneratorsEnd) {
  TestServer s;
  s.handler = [](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->send_reply();
    return new CountingGenerator(std::string(20000, 'n'));
  };
  std::string wire;
  auto *c = new ScriptedConnection(8192, 8192, nullptr, &wire);
  c->incoming = "GET / HTTP/1.0\r\n\r\n";
  s.attachConnection(c, 80);
  for (int i = 0; i < 10; i++)
    s.pass();
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n" + std::string(20000, 'n'), wire);
  EXPECT_EQ(0, s.connections());
}

// Without a length the body ends where the connection does: a client that
// asked to keep it open would read the next reply as part of this body.
TEST(ServerFraming, NoAnnouncedLengthClosesAKeptAliveConnection) {
  TestServer s;
  s.handler = [](TOV_HTTPServ *serv) -> IPageGenerator * {
    serv->send_reply();
    return new CountingGenerator(std::string(20000, 'n'));
  };
  int deleted = 0;
  std::string wire;
  auto *c = new ScriptedConnection(8192, 8192, &deleted, &wire);
  c->incoming = std::string(kReq) + kReq;
  s.attachConnection(c, 80);
  for (int i = 0; i < 10; i++)
    s.pass();
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n" + std::string(20000, 'n'), wire);
  EXPECT_EQ(1u, s.calls.size()); // the second request is never read
  EXPECT_EQ(1, deleted);
  EXPECT_EQ(0, s.connections());
}

namespace {

// A file that the test changes while it is served.
class ChangingFile {
public:
  explicit ChangingFile(const std::string &content) {
    path_ = (std::filesystem::temp_directory_path() /
             ("wendal_srv_" + std::to_string(getpid()) + "_" + std::to_string(counter_++)))
                .string();
    write(content, "wb");
  }
  ~ChangingFile() { unlink(path_.c_str()); }
  void append(const std::string &more) { write(more, "ab"); }
  void truncate_to(long size) { ASSERT_EQ(0, ::truncate(path_.c_str(), size)); }
  const char *path() const { return path_.c_str(); }

private:
  void write(const std::string &bytes, const char *mode) {
    FILE *f = fopen(path_.c_str(), mode);
    ASSERT_NE(nullptr, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string path_;
  static int counter_;
};
int ChangingFile::counter_ = 0;

std::string file_content(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++)
    s += (char)('a' + i % 26);
  return s;
}

} // namespace

TEST(ServerFraming, FileThatGrowsWhileServedSendsTheAnnouncedBytes) {
  const std::string original = file_content(200000);
  ChangingFile file(original);
  TestServer s;
  bool first = true;
  s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
    if (!first) return serve_file(serv, "/nonexistent/none"); // length 0
    first = false;
    return serve_file(serv, file.path());
  };
  auto *c = new ScriptedConnection;
  c->incoming = std::string(kReq) + kReq;
  c->drain_per_run = 0;
  s.attachConnection(c, 80);
  for (int i = 0; i < 5; i++)
    s.pass(); // the reader has begun
  file.append(std::string(300000, '!'));
  c->drain_per_run = -1;
  for (int i = 0; i < 200; i++)
    s.pass();
  const std::string reply1 =
      "HTTP/1.1 200 OK\r\nContent-length: 200000\r\nConnection: keep-alive\r\n\r\n";
  const std::string reply2 =
      "HTTP/1.1 200 OK\r\nContent-length: 0\r\nConnection: keep-alive\r\n\r\n";
  EXPECT_EQ(reply1.size() + original.size() + reply2.size(), c->wire.size());
  EXPECT_TRUE(c->wire == reply1 + original + reply2) << "the grown part leaked into the reply";
  EXPECT_EQ(1, s.connections());
}

TEST(ServerFraming, FileThatShrinksWhileServedClosesTheConnection) {
  const std::string original = file_content(200000);
  ChangingFile file(original);
  TestServer s;
  s.handler = [&](TOV_HTTPServ *serv) { return serve_file(serv, file.path()); };
  int deleted = 0;
  std::string wire;
  auto *c = new ScriptedConnection(8192, 8192, &deleted, &wire);
  c->incoming = std::string(kReq) + kReq;
  c->drain_per_run = 0;
  s.attachConnection(c, 80);
  for (int i = 0; i < 5; i++)
    s.pass();
  file.truncate_to(1000);
  c->drain_per_run = -1;
  for (int i = 0; i < 200 && !deleted; i++)
    s.pass();
  EXPECT_EQ(1, deleted);
  EXPECT_EQ(1u, s.calls.size()); // the second request is never answered
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-length: 200000\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_GT(wire.size(), header.size());
  EXPECT_LT(wire.size(), header.size() + original.size());
  EXPECT_EQ(header + original.substr(0, wire.size() - header.size()), wire);
}

// ---- Files from the reader's block ----------------------------------------

namespace {

std::string keep_header(size_t len) {
  return "HTTP/1.1 200 OK\r\nContent-length: " + std::to_string(len) +
         "\r\nConnection: keep-alive\r\n\r\n";
}

// Bytes that do not repeat with a short period.
std::string file_pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++)
    s[i] = (char)(((unsigned)i * 2654435761u) >> 24);
  return s;
}

} // namespace

// File replies of sizes around the ring, the block's first fills (8, 16, 32
// and 64 KiB in turn: four readers cover them all) and the block itself are
// identical on the wire; everything after the first ring's worth of a reply
// goes from the reader's block straight to the socket.
TEST(ServerFiles, BytesIdenticalAroundBlockBoundariesSentFromTheBlock) {
  const size_t sizes[] = {0,     1,     100,   8000,   8127,   8191,   8192,  8193,
                          16383, 16384, 16385, 32767,  32768,  32769,  65535, 65536,
                          65537, 73728, 98304, 131072, 131073, 200001, 262144};
  for (size_t size : sizes) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    const std::string content = file_pattern(size);
    ChangingFile file(content);
    TestServer s;
    s.handler = [&](TOV_HTTPServ *serv) { return serve_file(serv, file.path()); };
    auto *c = new ScriptedConnection(8192, 8192);
    for (int i = 0; i < 4; i++)
      c->incoming += kReq;
    s.attachConnection(c, 80);
    const std::string one = keep_header(size) + content;
    for (int i = 0; i < 100 && c->wire.size() < 4 * one.size(); i++)
      s.pass();
    ASSERT_EQ(4 * one.size(), c->wire.size());
    EXPECT_TRUE(c->wire == one + one + one + one);
    // A reply whose header comes near the end of a pass's share has less
    // than a ring's worth copied, so more may go from the block.
    const size_t ring_part = 8192 - keep_header(size).size();
    if (size <= ring_part) {
      EXPECT_EQ(0u, c->direct_bytes);
    } else {
      EXPECT_GE(c->direct_bytes, 4 * (size - ring_part));
      EXPECT_LE(c->direct_bytes, 4 * size);
    }
    EXPECT_EQ(4u, s.calls.size());
    EXPECT_EQ(1, s.connections());
  }
}

// A slow reader: the socket takes a little at a time, or for a while
// nothing, so that the send ring stays full and the body goes through it; or
// it takes less than it is offered from the block. The bytes arrive whole,
// in order, and the next reply starts clean behind them.
TEST(ServerFiles, SlowReaderGetsTheBytesWhole) {
  const size_t kAll = std::string::npos;
  const struct {
    const char *label;
    int still_passes; // passes at first in which the socket takes nothing
    int drain;        // then: bytes it takes per call, -1 all it may
    size_t step;      // then: bytes the client reads per pass in all
    bool from_block;  // some of the body went from the block to the socket
  } cases[] = {
      {"a little at a time", 0, 1000, kAll, false},
      {"ring full first, then a little at a time", 5, 777, kAll, false},
      {"one byte at a time", 0, 1, kAll, false},
      {"less than offered from the block", 0, -1, 5000, true},
      {"ring full first, drained, then less than offered", 5, -1, 9001, true},
      {"ring full first, never drained", 5, -1, 3001, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.label);
    const std::string content = file_pattern(k.drain == 1 ? 30000 : 150000);
    ChangingFile file(content);
    TestServer s;
    int n = 0;
    s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      if (n++ == 0) return serve_file(serv, file.path());
      return serve_text(serv, "hello");
    };
    auto *c = new ScriptedConnection(8192, 8192);
    c->incoming = std::string(kReq) + kReq;
    c->drain_per_run = 0;
    s.attachConnection(c, 80);
    for (int i = 0; i < k.still_passes; i++)
      s.pass();
    if (k.still_passes) {
      EXPECT_EQ(0, c->send_bytes_available()); // the ring is full
    }
    c->drain_per_run = k.drain;
    const std::string expect = keep_header(content.size()) + content + kHello;
    for (int i = 0; i < 100000 && c->wire.size() < expect.size(); i++) {
      if (k.step != kAll) c->wire_limit = c->wire.size() + k.step;
      s.pass();
    }
    EXPECT_TRUE(c->wire == expect);
    EXPECT_EQ(2u, s.calls.size());
    EXPECT_EQ(k.from_block, c->direct_bytes > 0);
    EXPECT_EQ(1, s.connections());
  }
}

// ---- Ownership ------------------------------------------------------------

TEST(ServerOwnership, DestructorDeletesConnectionsGeneratorsListeners) {
  int cons = 0, gens = 0, listeners = 0;
  {
    TestServer s;
    s.handler = [&](TOV_HTTPServ *serv) -> IPageGenerator * {
      serv->set_reply_size(100000);
      serv->send_reply();
      return new CountingGenerator(std::string(100000, 'd'), &gens);
    };
    s.add_listener(new FakeListen(80, &listeners));
    s.add_listener(new FakeListen(81, &listeners));
    for (int i = 0; i < 3; i++) {
      auto *c = new ScriptedConnection(8192, 8192, &cons);
      c->incoming = kReq;
      c->drain_per_run = 0;
      s.attachConnection(c, 80);
    }
    s.attachConnection(new ScriptedConnection(8192, 8192, &cons), 80); // idle
    for (int i = 0; i < 3; i++)
      s.pass();
    EXPECT_EQ(4, s.connections());
    EXPECT_EQ(0, gens);
  }
  EXPECT_EQ(4, cons);
  EXPECT_EQ(3, gens);
  EXPECT_EQ(2, listeners);
}

// Pipelined requests on one connection: answered in order within one pass,
// parsed from the receive ring (read again only after a read that filled
// it) and their replies sent together, once per turn, not once each.
TEST(ServerPipelining, RepliesInOrderWithFewSendsAndReceives) {
  const struct {
    const char *what;
    int requests;
    std::string extra_header; // makes requests long enough to overflow the ring
    size_t body_pad;          // bytes added to each reply's body
    int max_transmits, max_receives;
  } cases[] = {
      {"twenty short ones", 20, "", 0, 1, 1},
      {"three hundred past both rings", 300, "Host: 127.0.0.1\r\nAccept: */*\r\n", 40, 0, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TestServer s;
    const std::string pad(c.body_pad, 'x');
    s.handler = [&](TOV_HTTPServ *serv) {
      return serve_text(serv, std::string(serv->get_request_file()) + pad);
    };
    auto *con = new ScriptedConnection;
    std::string expect;
    for (int i = 0; i < c.requests; i++) {
      const std::string path = "/" + std::to_string(i);
      con->incoming += "GET " + path + " HTTP/1.1\r\n" + c.extra_header + "\r\n";
      const std::string body = path + pad;
      expect += "HTTP/1.1 200 OK\r\nContent-length: " + std::to_string(body.size()) +
                "\r\nConnection: keep-alive\r\n\r\n" + body;
    }
    s.attachConnection(con, 80);
    s.pass();
    EXPECT_EQ((size_t)c.requests, s.calls.size());
    EXPECT_TRUE(con->wire == expect) << con->wire.size() << " of " << expect.size() << " bytes";
    // One send at each turn's end (a turn answers up to
    // MAX_REQUESTS_PER_PASS): the send ring grows for the small replies of
    // a turn rather than being handed over each time it fills.
    const int turns = c.requests / WebServerBaseClass::MAX_REQUESTS_PER_PASS + 1;
    const int max_transmits = c.max_transmits ? c.max_transmits : turns + 1;
    EXPECT_LE(con->transmits, max_transmits);
    EXPECT_LE(con->receives, c.max_receives);
    EXPECT_TRUE(con->incoming.empty());
  }
}

// A client that sends its requests and then shuts down its sending side
// gets every reply before the connection closes, also when the socket takes
// them slowly.
TEST(ServerPipelining, RepliesGoOutBeforeAHalfClosedConnectionCloses) {
  for (int drain : {-1, 100}) {
    SCOPED_TRACE(drain);
    TestServer s;
    int deleted = 0;
    std::string wire;
    auto *con = new ScriptedConnection(8192, 8192, &deleted, &wire);
    for (int i = 0; i < 5; i++)
      con->incoming += kReq;
    con->half_closes = true;
    con->drain_per_run = drain;
    s.attachConnection(con, 80);
    for (int p = 0; p < 50 && !deleted; p++)
      s.pass();
    EXPECT_EQ(1, deleted);
    EXPECT_EQ(5u, s.calls.size());
    std::string expect;
    for (int i = 0; i < 5; i++)
      expect += kHello;
    EXPECT_EQ(expect, wire);
  }
}
