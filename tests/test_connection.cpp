// TOV_Connection over loopback: the rings, the line reader, connecting out,
// and both ways of closing. The peer is a plain socket driven by the test.
#include "tovlib/connection.h"
#include "tests/loopback_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/scripted_connection.h"
#include "tovlib/asyncdns.h"

namespace {

const int kWaitMs = 5000; // bound of every wait on the loopback

unsigned long loopback() {
  return htonl(INADDR_LOOPBACK);
}

void set_timeouts(int fd) {
  timeval tv = {kWaitMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Runs c until done() holds, bounded in count and time.
bool pump(TOV_IConnection *c, const std::function<bool()> &done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int i = 0; i < 100000; i++) {
    c->run(-1, -1, nullptr, nullptr);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

// Reads exactly n bytes from a blocking peer (each read bounded by its time-out).
std::string peer_read(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, (size_t)r);
  }
  return out;
}

// Bytes the peer can read without waiting.
size_t peer_pending(int fd) {
  char buf[65536];
  ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK);
  return r > 0 ? (size_t)r : 0;
}

void peer_write(int fd, const std::string &s) {
  ASSERT_EQ((ssize_t)s.size(), ::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
}

// A TOV_Connection that counts its transmit and receive calls.
class CountedConnection : public TOV_Connection {
public:
  CountedConnection(int sendsize, int recvsize) : TOV_Connection(nullptr, sendsize, recvsize) {}
  int transmits = 0;
  int receives = 0;

protected:
  int transmit(const void *data, int length) override {
    transmits++;
    return TOV_Connection::transmit(data, length);
  }
  int receive(void *data, int length) override {
    receives++;
    return TOV_Connection::receive(data, length);
  }
};

// A TOV_Connection holding the accepted end of a loopback pair; `peer` is the
// client end.
class ConnPair : public ::testing::Test {
protected:
  void open(int sendsize, int recvsize) {
    ASSERT_GE(listener.fd, 0);
    peer = raw_client(listener.port);
    ASSERT_GE(peer, 0);
    sockaddr_in addr;
    int s = listener.accept_one(&addr);
    ASSERT_GE(s, 0);
    conn = new CountedConnection(sendsize, recvsize);
    conn->connect(s, &addr);
    ASSERT_EQ(CONN_CONNECTED, conn->get_state());
  }
  void TearDown() override {
    delete conn;
    if (peer >= 0) ::close(peer);
  }
  // The peer sends s; the connection runs until all of it is unread.
  void feed(const std::string &s) {
    int before = conn->recv_bytes_available();
    peer_write(peer, s);
    ASSERT_TRUE(pump(conn, [&] { return conn->recv_bytes_available() == before + (int)s.size(); }))
        << "received " << conn->recv_bytes_available() - before << " of " << s.size();
  }
  RawListener listener;
  CountedConnection *conn = nullptr;
  int peer = -1;
};

std::string seq(size_t n, unsigned start) {
  std::string s;
  for (size_t i = 0; i < n; i++)
    s += (char)(unsigned char)(start + i * 7);
  return s;
}

} // namespace

TEST(Connection, NewConnectionIsIdleAndEmpty) {
  TOV_Connection c(nullptr, 100, 50);
  EXPECT_EQ(CONN_IDLE, c.get_state());
  EXPECT_STREQ("", c.get_errstr());
  EXPECT_EQ(100, c.send_bytes_available());
  EXPECT_EQ(0, c.send_bytes_in_queue());
  EXPECT_EQ(0, c.recv_bytes_available());
  EXPECT_EQ(0, c.recv_lines_available());
  EXPECT_EQ(0UL, c.get_interface());
  EXPECT_EQ(0UL, c.get_remote());
  EXPECT_EQ(0, c.get_remote_port());
  c.run(-1, -1, nullptr, nullptr);
  EXPECT_EQ(CONN_IDLE, c.get_state());
}

TEST(Connection, InvalidSocketIsAnErrorThatStays) {
  TOV_Connection c(nullptr, 64, 64);
  c.connect(-1, nullptr);
  EXPECT_EQ(CONN_ERROR, c.get_state());
  EXPECT_STREQ("invalid socket passed to connect", c.get_errstr());
  // Neither a close nor a later connect clears the text.
  c.close(1);
  EXPECT_EQ(CONN_CLOSED, c.get_state());
  EXPECT_STREQ("invalid socket passed to connect", c.get_errstr());
  c.connect("127.0.0.1", 1);
  EXPECT_EQ(CONN_RESOLVING, c.get_state());
  EXPECT_STREQ("invalid socket passed to connect", c.get_errstr());
}

// A connection whose buffers (or remote address) could not be allocated is
// an error that never connects: every operation is harmless, and a socket
// handed to it is closed at once.
TEST(Connection, WithoutBuffersItIsAnErrorThatNeverConnects) {
  for (int failing = 1; failing <= 3; failing++) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    TOV_Connection::fail_buffer_allocation(failing);
    TOV_Connection c(nullptr, 64, 64);
    TOV_Connection::fail_buffer_allocation(0);
    EXPECT_EQ(CONN_ERROR, c.get_state());
    EXPECT_STREQ("allocating buffers", c.get_errstr());
    EXPECT_EQ(0, c.send_bytes_available());
    EXPECT_EQ(-1, c.send_string("x"));
    EXPECT_EQ(0, c.send_string(""));
    char line[8];
    EXPECT_EQ(1, c.recv_line(line, sizeof(line)));
    EXPECT_EQ(0, c.recv_lines_available());
    EXPECT_EQ(0, c.recv_bytes(line, sizeof(line)));
    EXPECT_EQ(0u, c.get_remote());
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    c.connect(fds[0], nullptr);
    EXPECT_EQ(CONN_ERROR, c.get_state());
    char b;
    EXPECT_EQ(0, recv(fds[1], &b, 1, 0)) << "the socket handed over is closed";
    ::close(fds[1]);
    c.connect("127.0.0.1", 1);
    c.run(-1, -1, nullptr, nullptr);
    EXPECT_EQ(CONN_ERROR, c.get_state());
    c.close(1);
    EXPECT_EQ(CONN_CLOSED, c.get_state());
  }
  TOV_Connection later(nullptr, 64, 64); // the allocations after it succeed
  EXPECT_EQ(CONN_IDLE, later.get_state());
  EXPECT_EQ(64, later.send_bytes_available());
}

TEST(Connection, EmptyHostnameIsAnError) {
  TOV_Connection c(nullptr, 64, 64);
  c.connect("", 80);
  EXPECT_EQ(CONN_ERROR, c.get_state());
  EXPECT_STREQ("empty hostname", c.get_errstr());
  EXPECT_EQ(80, c.get_remote_port());
}

TEST(Connection, HostnameWithoutResolverFailsOnFirstRun) {
  TOV_Connection c(nullptr, 64, 64);
  c.connect("localhost", 80);
  EXPECT_EQ(CONN_RESOLVING, c.get_state());
  c.run(-1, -1, nullptr, nullptr);
  EXPECT_EQ(CONN_ERROR, c.get_state());
  EXPECT_STREQ("resolving hostname", c.get_errstr());
}

TEST(Connection, DottedAddressConnectsWithoutResolver) {
  RawListener l;
  ASSERT_GE(l.fd, 0);
  TOV_Connection c(nullptr, 64, 64);
  c.connect("127.0.0.1", l.port);
  EXPECT_EQ(CONN_RESOLVING, c.get_state());
  EXPECT_EQ(l.port, c.get_remote_port());
  c.run(-1, -1, nullptr, nullptr);
  // The first run starts connecting at once; no resolver was needed.
  EXPECT_TRUE(c.get_state() == CONN_CONNECTING || c.get_state() == CONN_CONNECTED)
      << c.get_state() << " " << c.get_errstr();
  ASSERT_TRUE(pump(&c, [&] { return c.get_state() == CONN_CONNECTED; }));
  EXPECT_EQ(loopback(), c.get_remote());
  EXPECT_EQ(loopback(), c.get_interface());
  int s = l.accept_one();
  ASSERT_GE(s, 0);
  set_timeouts(s);
  ASSERT_EQ(0, c.send_string("ping"));
  ASSERT_TRUE(pump(&c, [&] { return c.send_bytes_in_queue() == 0; }));
  EXPECT_EQ("ping", peer_read(s, 4));
  peer_write(s, "pong");
  ASSERT_TRUE(pump(&c, [&] { return c.recv_bytes_available() == 4; }));
  char buf[8] = {0};
  EXPECT_EQ(4, c.recv_bytes(buf, sizeof(buf)));
  EXPECT_STREQ("pong", buf);
  ::close(s);
}

TEST(Connection, RefusedConnectIsAnError) {
  // A bound socket that does not listen keeps the port taken and refuses.
  int hold = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(0, bind(hold, (sockaddr *)&a, sizeof(a)));
  ASSERT_EQ(0, getsockname(hold, (sockaddr *)&a, &len));
  TOV_Connection c(nullptr, 64, 64);
  c.connect("127.0.0.1", ntohs(a.sin_port));
  EXPECT_TRUE(pump(
      &c, [&] { return c.get_state() != CONN_RESOLVING && c.get_state() != CONN_CONNECTING; }));
  EXPECT_EQ(CONN_ERROR, c.get_state());
  EXPECT_STREQ("connecting to host", c.get_errstr());
  ::close(hold);
}

TEST(Connection, LocalInterfaceIsBoundForConnectingOut) {
  RawListener l;
  ASSERT_GE(l.fd, 0);
  TOV_Connection c(nullptr, 64, 64);
  c.set_interface((int)htonl(INADDR_LOOPBACK));
  c.connect("127.0.0.1", l.port);
  ASSERT_TRUE(pump(&c, [&] { return c.get_state() == CONN_CONNECTED; }));
  EXPECT_EQ(loopback(), c.get_interface());
  int s = l.accept_one();
  EXPECT_GE(s, 0);
  if (s >= 0) ::close(s);
}

// Name lookups for the resolver the tests hand to connections: every name is
// the loopback address, except "nowhere.test", and lookups wait for a gate.
namespace {
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = true;

int gated_lookup(const char *name, unsigned long *addr) {
  std::unique_lock<std::mutex> lock(g_gate_mutex);
  g_gate_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [] { return g_gate_open; });
  *addr = strcmp(name, "nowhere.test") == 0 ? 0xffffffffUL : htonl(INADDR_LOOPBACK);
  return *addr == 0xffffffffUL ? -1 : 0;
}
void set_gate(bool open) {
  std::lock_guard<std::mutex> lock(g_gate_mutex);
  g_gate_open = open;
  g_gate_cv.notify_all();
}
} // namespace

TEST(Connection, HostnameThroughResolverWaitsThenConnects) {
  RawListener l;
  ASSERT_GE(l.fd, 0);
  TOV_AsyncDNS dns(4);
  dns.set_lookups(gated_lookup, nullptr);
  set_gate(false);
  TOV_Connection c(&dns, 64, 64);
  c.connect("peer.test", l.port);
  for (int i = 0; i < 5; i++) {
    c.run(-1, -1, nullptr, nullptr);
    EXPECT_EQ(CONN_RESOLVING, c.get_state()) << "while the lookup is under way";
  }
  set_gate(true);
  ASSERT_TRUE(pump(&c, [&] { return c.get_state() == CONN_CONNECTED; }))
      << c.get_state() << " " << c.get_errstr();
  EXPECT_EQ(loopback(), c.get_remote());
  int s = l.accept_one();
  EXPECT_GE(s, 0);
  if (s >= 0) ::close(s);
}

TEST(Connection, FailedLookupIsResolvingError) {
  TOV_AsyncDNS dns(4);
  dns.set_lookups(gated_lookup, nullptr);
  set_gate(true);
  TOV_Connection c(&dns, 64, 64);
  c.connect("nowhere.test", 80);
  EXPECT_TRUE(pump(&c, [&] { return c.get_state() != CONN_RESOLVING; }));
  EXPECT_EQ(CONN_ERROR, c.get_state());
  EXPECT_STREQ("resolving hostname", c.get_errstr());
}

TEST(Connection, OwnResolverConnectsToLocalhost) {
  RawListener l;
  ASSERT_GE(l.fd, 0);
  TOV_Connection c(TOV_OWN_RESOLVER, 64, 64);
  c.connect("localhost", l.port);
  ASSERT_TRUE(pump(&c, [&] { return c.get_state() == CONN_CONNECTED; }))
      << c.get_state() << " " << c.get_errstr();
  EXPECT_EQ(loopback(), c.get_remote());
  int s = l.accept_one();
  EXPECT_GE(s, 0);
  if (s >= 0) ::close(s);
  // Adopting a socket drops the resolver of its own (the leak checker
  // watches that nothing is lost).
  c.connect(-1, nullptr);
  EXPECT_EQ(CONN_ERROR, c.get_state());
}

TEST(Connection, CloseWhileResolvingOrConnectingClosesAtOnce) {
  TOV_AsyncDNS dns(4);
  dns.set_lookups(gated_lookup, nullptr);
  set_gate(false);
  TOV_Connection c(&dns, 64, 64);
  c.connect("peer.test", 80);
  c.run(-1, -1, nullptr, nullptr);
  EXPECT_EQ(CONN_RESOLVING, c.get_state());
  c.close(0);
  EXPECT_EQ(CONN_CLOSED, c.get_state());
  EXPECT_EQ(0, c.get_remote_port());
  EXPECT_EQ(0UL, c.get_interface());
  set_gate(true);
}

TEST_F(ConnPair, AcceptedConnectionReportsPeer) {
  open(8192, 8192);
  EXPECT_EQ(loopback(), conn->get_remote());
  EXPECT_EQ(loopback(), conn->get_interface());
  EXPECT_EQ(0, conn->get_remote_port());
  EXPECT_EQ(8192, conn->send_bytes_available());
}

TEST_F(ConnPair, QueueIsAllOrNothing) {
  open(32, 32);
  std::string data = seq(32, 1);
  ASSERT_EQ(0, conn->send(data.data(), 29));
  EXPECT_EQ(3, conn->send_bytes_available());
  EXPECT_EQ(-1, conn->send(data.data(), 4)) << "one byte more than the room";
  EXPECT_EQ(29, conn->send_bytes_in_queue());
  EXPECT_EQ(0, conn->send_bytes(data.data() + 29, 3)) << "exactly the room";
  EXPECT_EQ(0, conn->send_bytes_available());
  EXPECT_EQ(-1, conn->send_string("x"));
  EXPECT_EQ(0, conn->send(data.data(), 0));
  EXPECT_EQ(32, conn->send_bytes_in_queue());
  ASSERT_TRUE(pump(conn, [&] { return conn->send_bytes_in_queue() == 0; }));
  EXPECT_EQ(data, peer_read(peer, 32)) << "nothing of the refused sends went out";
}

TEST_F(ConnPair, SendRingWrapsInOrderAtEveryPosition) {
  open(16, 16);
  // The ring starts over at its beginning whenever it empties, so it wraps
  // only while bytes stay queued: a run allowed `start` bytes leaves the
  // rest at that position, and a second queuing fills the ring across its
  // end. The next run sends the whole ring, in order, in two transmit calls.
  unsigned next = 0;
  for (int start = 1; start < 16; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::string data = seq(16, next);
    next += 16 * 7;
    ASSERT_EQ(0, conn->send(data.data(), 16));
    int sent = -1;
    conn->run(start, -1, &sent, nullptr);
    EXPECT_EQ(start, sent);
    std::string more = seq((size_t)start, next);
    next += (unsigned)start * 7;
    ASSERT_EQ(0, conn->send(more.data(), start));
    EXPECT_EQ(0, conn->send_bytes_available());
    conn->run(-1, -1, &sent, nullptr);
    EXPECT_EQ(16, sent);
    EXPECT_EQ(data + more, peer_read(peer, 16 + (size_t)start));
  }
}

// Once the ring has emptied, a reply of the ring's size goes out in one
// transmit, whatever went before it.
TEST_F(ConnPair, EmptiedSendRingStartsOverAtItsBeginning) {
  open(16, 16);
  for (int before = 1; before < 16; before++) {
    SCOPED_TRACE("before " + std::to_string(before));
    std::string first = seq((size_t)before, (unsigned)before);
    ASSERT_EQ(0, conn->send(first.data(), before));
    ASSERT_TRUE(pump(conn, [&] { return conn->send_bytes_in_queue() == 0; }));
    std::string whole = seq(16, 100u + (unsigned)before);
    ASSERT_EQ(0, conn->send(whole.data(), 16));
    conn->transmits = 0;
    int sent = -1;
    conn->run(-1, -1, &sent, nullptr);
    EXPECT_EQ(16, sent);
    EXPECT_EQ(1, conn->transmits) << "the reply lay across the ring's end";
    EXPECT_EQ(first + whole, peer_read(peer, (size_t)before + 16));
  }
}

TEST_F(ConnPair, RecvRingWrapsInOrderAtEveryPosition) {
  open(16, 16);
  // The ring starts over at its beginning whenever it empties, so it wraps
  // only while bytes stay unread: `start` bytes taken out of a full ring
  // leave the rest at that position, and the next bytes fill it across its
  // end. Everything reads back in order.
  unsigned next = 3;
  for (int start = 1; start < 16; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::string data = seq(16, next);
    next += 16 * 7;
    feed(data);
    char got[16];
    ASSERT_EQ(start, conn->recv_bytes(got, start));
    EXPECT_EQ(data.substr(0, (size_t)start), std::string(got, (size_t)start));
    std::string more = seq((size_t)start, next);
    next += (unsigned)start * 7;
    feed(more);
    const std::string rest = data.substr((size_t)start) + more;
    char peeked[16];
    ASSERT_EQ(16, conn->peek_bytes(peeked, 16));
    EXPECT_EQ(rest, std::string(peeked, 16));
    ASSERT_EQ(16, conn->recv_bytes(got, 16));
    EXPECT_EQ(rest, std::string(got, 16));
    EXPECT_EQ(0, conn->recv_bytes_available());
  }
}

// Once the ring has emptied, bytes of the ring's size come in with one
// receive, whatever went before them.
TEST_F(ConnPair, EmptiedRecvRingStartsOverAtItsBeginning) {
  open(16, 16);
  for (int before = 1; before < 16; before++) {
    SCOPED_TRACE("before " + std::to_string(before));
    feed(seq((size_t)before, (unsigned)before));
    char got[16];
    ASSERT_EQ(before, conn->recv_bytes(got, 16));
    const std::string whole = seq(16, 100u + (unsigned)before);
    peer_write(peer, whole);
    // Until the socket holds all 16 (bounded: loopback delivers at once).
    for (int i = 0; i < 1000 && peer_pending(conn->get_socket()) < 16; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    conn->receives = 0;
    conn->run(-1, -1, nullptr, nullptr);
    EXPECT_EQ(16, conn->recv_bytes_available()) << "the socket had not all yet";
    EXPECT_EQ(1, conn->receives) << "the bytes were read across the ring's end";
    ASSERT_EQ(16, conn->recv_bytes(got, 16));
    EXPECT_EQ(whole, std::string(got, 16));
  }
}

TEST_F(ConnPair, RunHonoursAllowances) {
  open(64, 64);
  ASSERT_EQ(0, conn->send("0123456789", 10));
  int sent = -1, received = -1;
  conn->run(1, -1, &sent, &received);
  EXPECT_EQ(1, sent);
  EXPECT_EQ(0, received);
  EXPECT_EQ(9, conn->send_bytes_in_queue());
  EXPECT_EQ("0", peer_read(peer, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0u, peer_pending(peer)) << "more than the allowance went out";

  peer_write(peer, "abc");
  // Allowance 0: neither sends nor reads (and does not mistake that for a close).
  for (int i = 0; i < 3; i++)
    conn->run(0, 0, &sent, &received);
  EXPECT_EQ(0, sent);
  EXPECT_EQ(0, received);
  EXPECT_EQ(CONN_CONNECTED, conn->get_state());
  EXPECT_EQ(9, conn->send_bytes_in_queue());
  EXPECT_EQ(0, conn->recv_bytes_available());
  ASSERT_TRUE(pump(conn, [&] { return conn->recv_bytes_available() == 3; }));
  EXPECT_EQ("123456789", peer_read(peer, 9));
}

TEST_F(ConnPair, RecvAllowanceOfOneReadsOneByte) {
  open(64, 64);
  peer_write(peer, "xyz");
  for (int i = 0; i < 5000 && conn->recv_bytes_available() == 0; i++) {
    int received = -1;
    conn->run(-1, 1, nullptr, &received);
    EXPECT_EQ(conn->recv_bytes_available(), received);
    if (received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(1, conn->recv_bytes_available()) << "at most the allowance is read";
}

namespace {
struct LineCase {
  const char *name;
  std::string input;
  int lines_available;
  std::vector<std::string> lines;
};
const LineCase kLineCases[] = {
    {"request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2, {"GET / HTTP/1.1", "Host: x", ""}},
    {"crlf_and_lf", "A\r\nB\n", 2, {"A", "B"}},
    {"lf_cr_is_one", "A\n\rB\n", 2, {"A", "B"}},
    {"cr_cr_is_two", "\r\r", 2, {"", ""}},
    {"lf_lf_is_two", "\n\n", 2, {"", ""}},
    {"crlf_crlf_counts_one", "\r\n\r\n", 1, {"", ""}},
    {"lone_cr_last", "AB\r", 1, {"AB"}},
    {"lone_lf_last", "AB\n", 1, {"AB"}},
    {"only_line_end", "\n", 1, {""}},
    {"cr_lf_cr", "X\r\n\rY\r", 2, {"X", "", "Y"}},
};
} // namespace

TEST_F(ConnPair, LineEndsAtEveryRingPosition) {
  const int ring = 32;
  open(64, ring);
  for (const LineCase &lc : kLineCases) {
    for (int offset = 0; offset < ring; offset++) {
      SCOPED_TRACE(std::string(lc.name) + " at offset " + std::to_string(offset));
      if (offset > 0) {
        feed(std::string((size_t)offset, 'z'));
        ASSERT_EQ(offset, conn->recv_bytes(nullptr, offset));
      }
      feed(lc.input);
      EXPECT_EQ(lc.lines_available, conn->recv_lines_available());
      for (const std::string &want : lc.lines) {
        char line[64];
        ASSERT_EQ(0, conn->recv_line(line, sizeof(line)));
        EXPECT_EQ(want, line);
      }
      EXPECT_EQ(0, conn->recv_bytes_available());
      char line[8] = "unused";
      EXPECT_EQ(1, conn->recv_line(line, sizeof(line)));
      EXPECT_STREQ("unused", line) << "nothing is stored without unread bytes";
    }
  }
}

// The count is carried on as bytes arrive and as bytes are taken out, never
// counted again; it must always equal a count of everything unread. Bytes
// arrive one to eight at a time, across the ring's end; in between, bytes are
// discarded or copied out in runs of one to nine, or lines are read whole or
// in short pieces, so that removals end inside a line, on a line end, and
// between the two bytes of a CR LF pair. The count is asked for at once or
// only later, so removals meet both counted bytes and bytes not yet counted.
// Before each line read, the length of the oldest line is checked too.
TEST_F(ConnPair, LineCountFollowsArrivalsAndReads) {
  const int ring = 24;
  open(64, ring);
  auto reference = [](const std::string &s) {
    int count = 0;
    char prev = 0;
    for (char c : s) {
      const bool end = c == '\r' || c == '\n';
      if (end && (!(prev == '\r' || prev == '\n') || prev == c)) count++;
      prev = c;
    }
    return count;
  };
  // The model of recv_line: what it stores and how many bytes it takes.
  auto model_line = [](const std::string &s, size_t max, std::string *out, size_t *taken) {
    const size_t n = std::min(max, s.size());
    for (size_t k = 0; k < n; k++) {
      const char b = s[k];
      if (b == '\r' || b == '\n') {
        *out = s.substr(0, k);
        *taken = k + 1;
        if (k + 1 < s.size() && (s[k + 1] == '\r' || s[k + 1] == '\n') && s[k + 1] != b) ++*taken;
        return 0;
      }
    }
    *out = s.substr(0, n);
    *taken = n;
    return 1;
  };
  std::string text;
  for (int i = 0; i < 120; i++)
    text += "\r\n\n\r\ra\r\nbc\n\nGET / HTTP/1.1\r\nH: v\r\n\r\n\n\r\n";
  std::string unread;
  size_t pos = 0;
  unsigned rng = 12345;
  auto pick = [&rng](unsigned n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % n;
  };
  int removals = 0;
  for (int step = 0; step < 6000 && pos < text.size(); step++) {
    const size_t k = std::min<size_t>(1 + pick(8), text.size() - pos);
    if (unread.size() + k <= (size_t)ring) {
      feed(text.substr(pos, k));
      unread += text.substr(pos, k);
      pos += k;
    }
    if (pick(2)) {
      ASSERT_EQ(reference(unread), conn->recv_lines_available()) << step;
    }
    const unsigned what = pick(4);
    if (what <= 1 && !unread.empty()) {
      const int n = (int)std::min<size_t>(1 + pick(9), unread.size());
      char got[16];
      ASSERT_EQ(n, conn->recv_bytes(what ? got : nullptr, n));
      if (what) {
        ASSERT_EQ(unread.substr(0, (size_t)n), std::string(got, (size_t)n)) << step;
      }
      unread.erase(0, (size_t)n);
      removals++;
    } else if (what == 2 && !unread.empty()) {
      const int max = 1 + (int)pick(2) * (int)pick(40);
      std::string want;
      size_t taken = 0;
      const int result = model_line(unread, (size_t)max, &want, &taken);
      const size_t end = unread.find_first_of("\r\n");
      ASSERT_EQ(end == std::string::npos ? -1 : (int)end, conn->recv_line_length()) << step;
      char line[64];
      ASSERT_EQ(result, conn->recv_line(line, max)) << step;
      ASSERT_EQ(want, std::string(line, result == 0 ? strlen(line) : want.size())) << step;
      unread.erase(0, taken);
      removals++;
    }
  }
  EXPECT_EQ(text.size(), pos);
  EXPECT_GT(removals, 800);
  EXPECT_EQ(reference(unread), conn->recv_lines_available());
}

TEST_F(ConnPair, LoneLineEndThenPartnerReadsAsEmptyLine) {
  open(64, 64);
  feed("AB\r");
  char line[16];
  ASSERT_EQ(0, conn->recv_line(line, sizeof(line)));
  EXPECT_STREQ("AB", line);
  EXPECT_EQ(0, conn->recv_bytes_available());
  feed("\nC\n");
  ASSERT_EQ(0, conn->recv_line(line, sizeof(line)));
  EXPECT_STREQ("", line);
  ASSERT_EQ(0, conn->recv_line(line, sizeof(line)));
  EXPECT_STREQ("C", line);
}

TEST_F(ConnPair, EveryOtherByteIsLineText) {
  open(64, 512);
  std::string text;
  for (int b = 0; b < 256; b++)
    if (b != '\r' && b != '\n') text += (char)b;
  feed(text + "\n");
  EXPECT_EQ(1, conn->recv_lines_available());
  char line[300];
  memset(line, 'q', sizeof(line));
  ASSERT_EQ(0, conn->recv_line(line, sizeof(line)));
  EXPECT_EQ(0, memcmp(line, text.data(), text.size()));
  EXPECT_EQ(0, line[text.size()]);
  EXPECT_EQ(0, conn->recv_bytes_available());
}

TEST_F(ConnPair, ShortMaxlengthGivesLineInPieces) {
  open(64, 64);
  feed("ABCDEF\n");
  char line[8];
  memset(line, '#', sizeof(line));
  ASSERT_EQ(1, conn->recv_line(line, 4));
  EXPECT_EQ(0, memcmp(line, "ABCD", 4));
  EXPECT_EQ('#', line[4]) << "no NUL is stored for a piece";
  EXPECT_EQ(3, conn->recv_bytes_available());
  ASSERT_EQ(0, conn->recv_line(line, 4));
  EXPECT_STREQ("EF", line);
  EXPECT_EQ(0, conn->recv_bytes_available());

  // maxlength of the line length plus one is enough; the length alone is not.
  feed("ABC\r\nXYZ\n");
  ASSERT_EQ(0, conn->recv_line(line, 4));
  EXPECT_STREQ("ABC", line);
  ASSERT_EQ(1, conn->recv_line(line, 3));
  EXPECT_EQ(0, memcmp(line, "XYZ", 3));
  ASSERT_EQ(0, conn->recv_line(line, 3));
  EXPECT_STREQ("", line);
  EXPECT_EQ(1, conn->recv_line(line, 0));
}

TEST_F(ConnPair, DiscardAndPeek) {
  open(64, 64);
  feed("12345678");
  char buf[8];
  EXPECT_EQ(3, conn->peek_bytes(buf, 3));
  EXPECT_EQ(8, conn->peek_bytes(nullptr, 100));
  EXPECT_EQ(8, conn->recv_bytes_available());
  EXPECT_EQ(5, conn->recv_bytes(nullptr, 5));
  EXPECT_EQ(3, conn->recv_bytes(buf, 8));
  EXPECT_EQ("678", std::string(buf, 3));
}

TEST_F(ConnPair, FlushSendDropsTheQueue) {
  open(64, 64);
  ASSERT_EQ(0, conn->send_string("dropped"));
  conn->flush_send();
  EXPECT_EQ(0, conn->send_bytes_in_queue());
  EXPECT_EQ(64, conn->send_bytes_available());
  ASSERT_EQ(0, conn->send_string("kept"));
  ASSERT_TRUE(pump(conn, [&] { return conn->send_bytes_in_queue() == 0; }));
  EXPECT_EQ("kept", peer_read(peer, 4));
}

TEST_F(ConnPair, GracefulCloseDrainsThenCloses) {
  open(64, 64);
  ASSERT_EQ(0, conn->send_string("bye!"));
  conn->close(0);
  EXPECT_EQ(CONN_CLOSING, conn->get_state());
  conn->close(0); // changes nothing while closing
  EXPECT_EQ(CONN_CLOSING, conn->get_state());
  EXPECT_EQ(-1, conn->send_string(std::string(61, 'x').c_str()));
  for (int i = 0; i < 3; i++) {
    int sent = 0;
    conn->run(1, -1, &sent, nullptr);
    EXPECT_EQ(1, sent);
    EXPECT_EQ(CONN_CLOSING, conn->get_state()) << "bytes are still queued";
  }
  conn->run(1, -1, nullptr, nullptr);
  EXPECT_EQ(CONN_CLOSED, conn->get_state());
  EXPECT_EQ("bye!", peer_read(peer, 4));
  conn->close(0);
  EXPECT_EQ(CONN_CLOSED, conn->get_state());
}

TEST_F(ConnPair, PeerCloseWhileClosingEndsAtOnce) {
  open(64, 64);
  ASSERT_EQ(0, conn->send_string("never sent"));
  conn->close(0);
  ::close(peer);
  peer = -1;
  // Allowance 0 keeps the queue from draining; the peer's close still ends it.
  for (int i = 0; i < 5000 && conn->get_state() != CONN_CLOSED; i++) {
    conn->run(0, -1, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(CONN_CLOSED, conn->get_state());
  EXPECT_EQ(10, conn->send_bytes_in_queue());
}

TEST(Connection, GracefulCloseChangesNothingWhenNotConnected) {
  TOV_Connection idle(nullptr, 8, 8);
  idle.close(0);
  EXPECT_EQ(CONN_IDLE, idle.get_state());
  TOV_Connection error(nullptr, 8, 8);
  error.connect(-1, nullptr);
  error.close(0);
  EXPECT_EQ(CONN_ERROR, error.get_state());
}

TEST_F(ConnPair, QuickCloseTwiceIsHarmless) {
  open(64, 64);
  feed("unread");
  ASSERT_EQ(0, conn->send_string("queued"));
  conn->close(1);
  EXPECT_EQ(CONN_CLOSED, conn->get_state());
  EXPECT_EQ(0, conn->send_bytes_in_queue());
  EXPECT_EQ(0, conn->recv_bytes_available());
  EXPECT_EQ(0UL, conn->get_interface()) << "the socket is gone";
  EXPECT_EQ(0UL, conn->get_remote());
  EXPECT_EQ(std::string(), peer_read(peer, 1)) << "the peer sees the close";
  conn->close(1);
  EXPECT_EQ(CONN_CLOSED, conn->get_state());
  conn->run(-1, -1, nullptr, nullptr);
  EXPECT_EQ(CONN_CLOSED, conn->get_state());
}

// With half-close on, a peer that shuts down its sending side ends only the
// receiving: the unread bytes stay, and a reply still reaches the peer.
TEST_F(ConnPair, HalfClosedPeerStillReceives) {
  open(64, 64);
  conn->set_half_close(true);
  peer_write(peer, "request");
  ASSERT_EQ(0, shutdown(peer, SHUT_WR));
  ASSERT_TRUE(pump(conn, [&] { return conn->recv_ended() != 0; }));
  EXPECT_EQ(CONN_CONNECTED, conn->get_state());
  EXPECT_EQ(7, conn->recv_bytes_available());
  ASSERT_EQ(0, conn->send_string("reply"));
  conn->close(0);
  ASSERT_TRUE(pump(conn, [&] { return conn->get_state() == CONN_CLOSED; }));
  EXPECT_EQ("reply", peer_read(peer, 5));
}

TEST_F(ConnPair, PeerCloseKeepsUnreadBytes) {
  open(64, 64);
  peer_write(peer, "last words");
  ::close(peer);
  peer = -1;
  ASSERT_TRUE(pump(conn, [&] { return conn->get_state() == CONN_CLOSED; }));
  ASSERT_EQ(10, conn->recv_bytes_available());
  char buf[16] = {0};
  EXPECT_EQ(10, conn->recv_bytes(buf, sizeof(buf)));
  EXPECT_STREQ("last words", buf);
}

TEST_F(ConnPair, ReusedObjectClosesTheEarlierSocket) {
  open(64, 64);
  feed("old");
  int peer2 = raw_client(listener.port);
  ASSERT_GE(peer2, 0);
  sockaddr_in addr;
  int s2 = listener.accept_one(&addr);
  ASSERT_GE(s2, 0);
  conn->connect(s2, &addr);
  EXPECT_EQ(CONN_CONNECTED, conn->get_state());
  EXPECT_EQ(0, conn->recv_bytes_available()) << "the buffers were emptied";
  EXPECT_EQ(std::string(), peer_read(peer, 1)) << "the first peer sees the close";
  peer_write(peer2, "new");
  ASSERT_TRUE(pump(conn, [&] { return conn->recv_bytes_available() == 3; }));
  ::close(peer2);
}

namespace {
std::atomic<int> g_sigpipes{0};
void count_sigpipe(int) {
  g_sigpipes++;
}
} // namespace

// With the receive ring full, run does not receive, so only sending can tell
// that the peer has gone. A send that fails ends the connection in that run,
// raises no SIGPIPE, and leaves the unread bytes readable. Both kinds of
// going: a close (the peer answers the first send with a reset) and a reset
// at once (SO_LINGER 0).
TEST_F(ConnPair, SendToResetPeerClosesWithoutSignal) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = count_sigpipe;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGPIPE, &sa, &old));
  g_sigpipes = 0;

  for (bool linger0 : {false, true}) {
    SCOPED_TRACE(linger0 ? "reset" : "close");
    if (conn) {
      delete conn;
      conn = nullptr;
    }
    open(64, 4);
    feed("full");
    if (linger0) {
      linger l = {1, 0};
      ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l)));
    }
    ::close(peer);
    peer = -1;
    // Bounded: the close and the reset need a moment to cross the loopback.
    int runs = 0;
    for (; runs < 200 && conn->get_state() == CONN_CONNECTED; runs++) {
      if (conn->send_bytes_in_queue() == 0) {
        ASSERT_EQ(0, conn->send_string("x"));
      }
      conn->run(-1, -1, nullptr, nullptr);
      if (conn->get_state() == CONN_CONNECTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(CONN_CLOSED, conn->get_state()) << "after " << runs << " runs";
    EXPECT_EQ(4, conn->recv_bytes_available());
  }
  EXPECT_EQ(0, g_sigpipes.load());
  sigaction(SIGPIPE, &old, nullptr);
}

// A reset while the ring is full and a reply waits in the send ring: the
// first run after the reset ends the connection.
TEST_F(ConnPair, ResetSeenByTheNextRunWhileTheRingIsFull) {
  open(64, 4);
  feed("full");
  linger l = {1, 0};
  ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l)));
  ::close(peer);
  peer = -1;
  // Once the reset has arrived, the socket reports an error.
  pollfd p = {conn->get_socket(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, kWaitMs));
  ASSERT_EQ(0, conn->send_string("reply"));
  conn->run(-1, -1, nullptr, nullptr);
  EXPECT_EQ(CONN_CLOSED, conn->get_state());
}

// The send ring grows for gathered replies, once, to SEND_RING_MAX, keeping
// the queued bytes in order also when they wrapped; it gives the grown block
// back once empty (after a send, a flush or a close), and stays as it is
// when the block cannot be had or the size is past the bound.
TEST(SendRing, GrowsForGatheredBytesAndShrinksWhenEmpty) {
  for (const char *empties : {"send", "flush", "close"}) {
    SCOPED_TRACE(empties);
    ScriptedConnection c(16, 16);
    c.drain_per_run = 5;
    ASSERT_EQ(0, c.send("abcdefghij", 10));
    c.run(-1, 0, nullptr, nullptr);      // 5 left at offset 5
    ASSERT_EQ(0, c.send("klmnopqr", 8)); // wraps the ring's end
    EXPECT_EQ(1, c.grow_send(16));       // fits already
    EXPECT_EQ(3, c.send_bytes_available());
    EXPECT_EQ(0, c.grow_send(TOV_Connection::SEND_RING_MAX + 1));
    TOV_Connection::fail_buffer_allocation(1);
    EXPECT_EQ(0, c.grow_send(100));
    TOV_Connection::fail_buffer_allocation(0);
    EXPECT_EQ(3, c.send_bytes_available());
    ASSERT_EQ(1, c.grow_send(100));
    EXPECT_EQ(TOV_Connection::SEND_RING_MAX - 13, c.send_bytes_available());
    const std::string more(20000, 'z');
    ASSERT_EQ(0, c.send(more.data(), (int)more.size()));
    EXPECT_EQ("fghijklmnopqr" + more, c.queued());
    if (!strcmp(empties, "send")) {
      c.drain_per_run = -1;
      c.run(-1, 0, nullptr, nullptr);
      EXPECT_EQ("abcdefghijklmnopqr" + more, c.wire);
    } else if (!strcmp(empties, "flush")) {
      c.flush_send();
    } else {
      c.close(1);
    }
    EXPECT_EQ(0, c.send_bytes_in_queue());
    EXPECT_EQ(16, c.send_bytes_available());
    if (strcmp(empties, "close")) {
      ASSERT_EQ(0, c.send("0123456789abcdef", 16)); // the ring's own block again
      EXPECT_EQ(-1, c.send("x", 1));
    }
  }
}

// peek_line and skip_line against recv_line as the model: two connections
// get the same bytes, in pieces of one to eight, through a ring of 24 whose
// start moves through every position; one reads each line in place where it
// can (falling back to recv_line for a line across the ring's end), the other
// always copies. Lines, the unread bytes and the line count must agree after
// every read, and both paths must have been taken many times.
TEST(ConnectionLineInPlace, AgreesWithRecvLine) {
  const int ring = 24;
  ScriptedConnection in_place(64, ring), copying(64, ring);
  const std::string piece = std::string("\r\n\n\r\ra\r\nbc\n\nGET / HTTP/1.1\r\nH: v\r\n\r\n\n\r\n"
                                        "long line of twenty\r\nx") +
                            '\0' + "y\n";
  std::string text;
  for (int i = 0; i < 60; i++)
    text += piece;
  unsigned rng = 777;
  auto pick = [&rng](unsigned n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % n;
  };
  size_t pos = 0;
  int shown = 0, wrapped = 0;
  for (int step = 0; step < 20000 && pos < text.size(); step++) {
    const size_t room = (size_t)(ring - in_place.recv_bytes_available());
    const size_t k = std::min({(size_t)1 + pick(8), text.size() - pos, room});
    in_place.incoming += text.substr(pos, k);
    copying.incoming += text.substr(pos, k);
    pos += k;
    in_place.run(-1, -1, nullptr, nullptr);
    copying.run(-1, -1, nullptr, nullptr);
    ASSERT_EQ(copying.received_unread(), in_place.received_unread()) << step;
    if (pick(3) == 0) continue; // let bytes pile up, so that lines wrap
    const int max = 1 + (int)pick(30);
    const std::string unread = copying.received_unread();
    char want[32], got[32];
    const int want_result = copying.recv_line(want, max);
    int len = -1;
    const char *line = in_place.peek_line(max, &len);
    int got_result;
    if (line) {
      shown++;
      // The model's line, ended where recv_line ended it.
      ASSERT_EQ(0, want_result) << step;
      ASSERT_EQ(std::string(want, strlen(want)), std::string(line, strnlen(line, (size_t)len)));
      ASSERT_EQ(unread[(size_t)len], line[len]) << "the line end follows the line";
      ASSERT_TRUE(line[len] == '\r' || line[len] == '\n') << step;
      in_place.skip_line(len);
      got_result = 0;
      memcpy(got, line, (size_t)len);
      got[len] = 0;
    } else {
      const size_t end = unread.find_first_of("\r\n");
      if (end != std::string::npos && end < (size_t)max) wrapped++;
      got_result = in_place.recv_line(got, max);
    }
    ASSERT_EQ(want_result, got_result) << step;
    if (want_result == 0) {
      ASSERT_STREQ(want, got) << step;
    }
    ASSERT_EQ(copying.received_unread(), in_place.received_unread()) << step;
    ASSERT_EQ(copying.recv_lines_available(), in_place.recv_lines_available()) << step;
  }
  EXPECT_EQ(text.size(), pos);
  EXPECT_GT(shown, 500) << wrapped;
  EXPECT_GT(wrapped, 50) << shown;
}

// A connection without peek_line of its own: skip_line of the interface
// takes the line and its line end as recv_line would.
TEST(ConnectionLineInPlace, InterfaceSkipLineTakesTheLineEndPair) {
  struct Plain : ScriptedConnection {
    void skip_line(int length) override { TOV_IConnection::skip_line(length); }
  };
  const struct {
    const char *bytes;
    int length;
    const char *left;
  } cases[] = {
      {"ab\r\nc", 2, "c"},   {"ab\n\rc", 2, "c"}, {"ab\r\rc", 2, "\rc"},
      {"ab\n\nc", 2, "\nc"}, {"ab\r", 2, ""},     {"\r\n\r\n", 0, "\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    Plain p;
    p.incoming = c.bytes;
    p.run(-1, -1, nullptr, nullptr);
    p.skip_line(c.length);
    EXPECT_EQ(c.left, p.received_unread());
  }
}
