// A server whose own allocations fail at its start: it serves nothing, and
// its passes, its ports and its end do no harm. The nothrow allocations of
// this program fail on demand (its own executable: every allocation of the
// process goes through the replacement below).
#include <gtest/gtest.h>

#include <new>

#include "tovlib/webserver.h"

namespace {

int g_nothrow_made = 0; // nothrow allocations asked for since the count was reset
int g_nothrow_fail = 0; // the one to refuse (1: the first), 0 none; -1 every one

} // namespace

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  ++g_nothrow_made;
  if (g_nothrow_fail < 0 || g_nothrow_made == g_nothrow_fail) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void *p, const std::nothrow_t &) noexcept {
  ::operator delete(p);
}

namespace {

const unsigned long kLoopback = 0x0100007f; // 127.0.0.1, network byte order

class QuietServer : public WebServerBaseClass {
public:
  IPageGenerator *onConnection(TOV_HTTPServ *, int) override { return nullptr; }
};

// Builds a server while the nth nothrow allocation (every one with -1) is
// refused; how many were asked for comes back in made.
QuietServer *build(int fail, int *made) {
  g_nothrow_made = 0;
  g_nothrow_fail = fail;
  QuietServer *s = new QuietServer;
  *made = g_nothrow_made;
  g_nothrow_fail = 0;
  return s;
}

TEST(ServerWithoutMemory, EveryRefusedAllocationLeavesAServerThatDoesNoHarm) {
  int made = 0;
  delete build(0, &made);
  ASSERT_GT(made, 0);
  // Each allocation of the constructor refused in turn, then all of them.
  std::vector<int> cases;
  for (int k = 1; k <= made; k++)
    cases.push_back(k);
  cases.push_back(-1);
  for (int fail : cases) {
    SCOPED_TRACE(fail);
    int ignored = 0;
    QuietServer *s = build(fail, &ignored);
    s->addListenPort(0, kLoopback); // a port, or -1 without the server's lists
    for (int i = 0; i < 3; i++)
      s->run();
    EXPECT_FALSE(s->in_pass());
    s->close_connections();
    s->removeListenPort(0);
    delete s;
  }
}

// With every allocation granted the same server listens: the refusals above
// are what made the difference.
TEST(ServerWithoutMemory, AServerBuiltWholeListens) {
  int made = 0;
  QuietServer *s = build(0, &made);
  EXPECT_EQ(0, s->addListenPort(0, kLoopback));
  s->run();
  delete s;
}

} // namespace
