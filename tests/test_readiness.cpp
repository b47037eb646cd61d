// The readiness set on socket pairs: what a query reports and what it passes
// over, level-triggered reports, interests, removal, and a socket number
// that a closed socket left to a new one.
#include "tovlib/readiness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/skip.h"

namespace {

// Both ends of a stream socket pair, non-blocking.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    a = sv[0];
    b = sv[1];
    fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
    fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    close_a();
    if (b >= 0) close(b);
  }
  void close_a() {
    if (a >= 0) close(a);
    a = -1;
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
};

// A loopback TCP connection, both ends non-blocking: `server` the accepted
// end, `client` the other.
struct TcpPair {
  int server = -1, client = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (l < 0 || bind(l, (sockaddr *)&a, sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, (sockaddr *)&a, &len) != 0) {
      if (l >= 0) close(l);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (client >= 0 && connect(client, (sockaddr *)&a, sizeof(a)) == 0)
      server = accept(l, nullptr, nullptr);
    close(l);
    if (server >= 0) fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    if (client >= 0) fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
  }
  ~TcpPair() {
    if (server >= 0) close(server);
    reset_client();
  }
  // The client leaves with a reset instead of an orderly close.
  void reset_client() {
    if (client < 0) return;
    linger lg{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(client);
    client = -1;
  }
  // Sends from the server end until the system takes no more: true when it
  // refused, as for a client that stopped reading.
  bool fill_server() {
    const std::string chunk(65536, 'f');
    for (int i = 0; i < 10000; i++)
      if (send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return errno == EAGAIN;
    return false;
  }
  TcpPair(const TcpPair &) = delete;
  TcpPair &operator=(const TcpPair &) = delete;
};

// One query's events by tag (a socket may come in two entries).
std::map<void *, int> ask(TOV_Readiness &r) {
  std::map<void *, int> got;
  int n = r.query();
  EXPECT_GE(n, 0);
  for (int i = 0; i < n; i++)
    got[r.tag(i)] |= r.events(i);
  return got;
}

int events_of(TOV_Readiness &r, void *tag) {
  std::map<void *, int> got = ask(r);
  auto it = got.find(tag);
  return it == got.end() ? 0 : it->second;
}

// Bytes read from s, at most max.
int drain(int s, size_t max) {
  char buf[4096];
  int total = 0;
  while ((size_t)total < max) {
    size_t want = std::min(sizeof(buf), max - (size_t)total);
    ssize_t r = recv(s, buf, want, 0);
    if (r <= 0) break;
    total += (int)r;
  }
  return total;
}

int tag1, tag2, tag3;
const int R = TOV_Readiness::READ;
const int W = TOV_Readiness::WRITE;

} // namespace

TEST(Readiness, EmptySetReportsNothing) {
  TOV_Readiness r;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(0, r.query());
  EXPECT_EQ(nullptr, r.tag(0));
  EXPECT_EQ(0, r.events(0));
}

TEST(Readiness, OnlyTheSocketWithDataIsReportedUntilItIsDrained) {
  TOV_Readiness r;
  Pair idle, busy;
  ASSERT_GE(idle.a, 0);
  ASSERT_GE(busy.a, 0);
  ASSERT_EQ(0, r.add(idle.a, &tag1, R));
  ASSERT_EQ(0, r.add(busy.a, &tag2, R));
  EXPECT_TRUE(ask(r).empty()); // nothing has arrived: neither is reported
  const std::string data(100, 'x');
  ASSERT_EQ(100, (int)send(busy.b, data.data(), data.size(), 0));
  std::map<void *, int> got = ask(r);
  EXPECT_EQ(1u, got.size());
  EXPECT_EQ(R, got[&tag2]);
  // A bounded read leaves bytes in the socket: it is reported again, with
  // nothing new arriving.
  EXPECT_EQ(10, drain(busy.a, 10));
  EXPECT_EQ(R, events_of(r, &tag2));
  EXPECT_EQ(R, events_of(r, &tag2));
  EXPECT_EQ(90, drain(busy.a, 1000));
  EXPECT_TRUE(ask(r).empty());
}

TEST(Readiness, WritableReportedOnlyWhenAskedForAndWhileThereIsRoom) {
  TOV_Readiness r;
  Pair p;
  ASSERT_GE(p.a, 0);
  ASSERT_EQ(0, r.add(p.a, &tag1, R));
  EXPECT_EQ(0, events_of(r, &tag1)); // room to send, but not asked for
  ASSERT_EQ(0, r.modify(p.a, &tag1, R | W));
  EXPECT_EQ(W, events_of(r, &tag1));
  // Filled until the socket refuses: no longer writable.
  const std::string chunk(65536, 'y');
  long long sent = 0;
  for (int i = 0; i < 10000; i++) {
    ssize_t n = send(p.a, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    sent += n;
  }
  ASSERT_EQ(EAGAIN, errno);
  EXPECT_EQ(0, events_of(r, &tag1));
  // The peer reads everything: room again.
  long long got = 0;
  for (int i = 0; i < 100000 && got < sent; i++)
    got += drain(p.b, (size_t)(sent - got));
  EXPECT_EQ(sent, got);
  EXPECT_EQ(W, events_of(r, &tag1));
  ASSERT_EQ(0, r.modify(p.a, &tag1, W));
  EXPECT_EQ(W, events_of(r, &tag1));
  ASSERT_EQ(0, r.modify(p.a, &tag1, R));
  EXPECT_EQ(0, events_of(r, &tag1));
}

TEST(Readiness, PeerCloseIsReportedReadableWhateverTheInterest) {
  for (int interests : {R, W, R | W}) {
    SCOPED_TRACE(interests);
    TOV_Readiness r;
    auto *p = new Pair;
    ASSERT_GE(p->a, 0);
    ASSERT_EQ(0, r.add(p->a, &tag1, interests));
    close(p->b);
    p->b = -1;
    EXPECT_NE(0, events_of(r, &tag1) & R);
    delete p;
  }
}

// A reply waits for a client that stopped reading (write interest only, the
// socket full): bytes the client sends meanwhile are not reported, and its
// reset is, at once.
TEST(Readiness, ResetWhileAReplyWaitsIsReportedReadable) {
  TOV_Readiness r;
  TcpPair p;
  ASSERT_GE(p.server, 0);
  ASSERT_TRUE(p.fill_server());
  ASSERT_EQ(0, r.add(p.server, &tag1, W));
  EXPECT_EQ(0, events_of(r, &tag1));
  {
    TcpPair q; // bytes the client sends instead of reading: not asked for
    ASSERT_TRUE(q.fill_server());
    ASSERT_EQ(0, r.add(q.server, &tag2, W));
    ASSERT_EQ(5, (int)send(q.client, "GET /", 5, 0));
    usleep(10000);
    EXPECT_EQ(0, events_of(r, &tag2));
    r.remove(q.server, &tag2, true);
  }
  p.reset_client();
  int got = 0;
  for (int i = 0; i < 200 && !got; i++) { // the reset crosses loopback at once
    got = events_of(r, &tag1);
    if (!got) usleep(1000);
  }
  EXPECT_NE(0, got & R);
}

TEST(Readiness, RemovedSocketIsNoLongerReported) {
  TOV_Readiness r;
  Pair p, q;
  ASSERT_EQ(0, r.add(p.a, &tag1, R));
  ASSERT_EQ(0, r.add(q.a, &tag2, R));
  ASSERT_EQ(1, (int)send(p.b, "x", 1, 0));
  ASSERT_EQ(1, (int)send(q.b, "x", 1, 0));
  EXPECT_EQ(2u, ask(r).size());
  r.remove(p.a, &tag1, true);
  std::map<void *, int> got = ask(r);
  EXPECT_EQ(1u, got.size());
  EXPECT_EQ(R, got[&tag2]);
  r.remove(q.a, &tag2, true);
  EXPECT_TRUE(ask(r).empty());
}

// A socket closed before its removal: the system hands its number to the
// next socket, which is registered under its own tag; removing the old one
// afterwards must leave the new one alone.
TEST(Readiness, NumberOfAClosedSocketBelongsToTheNextOne) {
  TOV_Readiness r;
  Pair old_pair;
  ASSERT_EQ(0, r.add(old_pair.a, &tag1, R));
  const int number = old_pair.a;
  old_pair.close_a();
  Pair fresh; // usually gets the lowest free number: the old one
  ASSERT_GE(fresh.a, 0);
  ASSERT_EQ(0, r.add(fresh.a, &tag2, R));
  Pair other;
  ASSERT_EQ(0, r.add(other.a, &tag3, R));
  r.remove(number, &tag1, false);
  ASSERT_EQ(1, (int)send(fresh.b, "x", 1, 0));
  ASSERT_EQ(1, (int)send(other.b, "x", 1, 0));
  std::map<void *, int> got = ask(r);
  EXPECT_EQ(0u, got.count(&tag1));
  EXPECT_EQ(R, got[&tag2]);
  EXPECT_EQ(R, got[&tag3]);
  if (fresh.a != number) WENDAL_SKIP("the system gave the new socket another number");
}

// A host that starts a child process must not hand it the set either.
TEST(Readiness, SetIsNotInheritedByChildProcesses) {
  std::vector<int> before;
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl(fd, F_GETFD) != -1) before.push_back(fd);
  TOV_Readiness r;
  ASSERT_TRUE(r.ok());
  int added = 0;
  for (int fd = 0; fd < 4096; fd++) {
    if (fcntl(fd, F_GETFD) == -1 || std::find(before.begin(), before.end(), fd) != before.end())
      continue;
    added++;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_LE(added, 1);
}
