// TOV_AsyncDNS: cache rules, the worker's pass and its end. The lookups are
// replaced by fakes (no name server is ever asked), except for one lookup of
// localhost. This suite also runs under ThreadSanitizer.
#include "tovlib/asyncdns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned long kNone = 0xffffffffUL;
// Upper bound for a single wait, so that a lost wake-up or a stuck worker shows as a failed check
// and not as a hanging run.
const int kWaitMs = 5000;

unsigned long ip(const char *text) {
  return (unsigned long)inet_addr(text);
}

// Fake lookups that record what they are asked and wait for a gate.
struct Fake {
  // Guards the fields below, which the test's thread and the resolver's worker share. SetUp fills
  // the two maps without it, before the test has created a resolver.
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int started = 0;
  int finished = 0;
  std::vector<std::string> asked; // names, or dotted addresses for reverse
  std::map<std::string, unsigned long> addrs;
  std::map<unsigned long, std::string> names;

  void reset() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    started = finished = 0;
    asked.clear();
    addrs.clear();
    names.clear();
  }
  void set_open(bool o) {
    std::lock_guard<std::mutex> lock(m);
    open = o;
    cv.notify_all();
  }
  // Counts every lookup since the reset, finished ones included: after one completed lookup,
  // waiting for the next takes n = 2. False means the time ran out.
  bool wait_started(int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return started >= n; });
  }
  int count(const std::string &what) {
    std::lock_guard<std::mutex> lock(m);
    int n = 0;
    for (const std::string &a : asked)
      n += a == what;
    return n;
  }
  int total() {
    std::lock_guard<std::mutex> lock(m);
    return (int)asked.size();
  }
  int finished_count() {
    std::lock_guard<std::mutex> lock(m);
    return finished;
  }
  // Records the question, then waits (bounded) for the gate.
  void enter(const std::string &what, std::unique_lock<std::mutex> &lock) {
    // The caller holds the lock on m. The question is recorded before the wait, so a test can see
    // a lookup that is still held at the gate.
    asked.push_back(what);
    started++;
    cv.notify_all();
    // The wait gives up m, which lets the test read the counters or open the gate meanwhile. A
    // gate that stays shut holds a lookup for kWaitMs at most, after which it goes on as if
    // opened.
    cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return open; });
  }
  // Called with m still held, once the answer has been worked out.
  void leave() {
    finished++;
    cv.notify_all();
  }
};
Fake g_fake;

// Stands in for the name lookup. An unknown name still goes through the gate and is counted, then
// gives -1 with kNone in *addr.
int fake_name(const char *name, unsigned long *addr) {
  std::unique_lock<std::mutex> lock(g_fake.m);
  g_fake.enter(name, lock);
  auto it = g_fake.addrs.find(name);
  *addr = it == g_fake.addrs.end() ? kNone : it->second;
  g_fake.leave();
  return *addr == kNone ? -1 : 0;
}

int fake_addr(unsigned long addr, char *name, int length) {
  std::unique_lock<std::mutex> lock(g_fake.m);
  struct in_addr a;
  a.s_addr = (in_addr_t)addr;
  // inet_ntoa returns a buffer that later calls overwrite; building enter's string argument copies
  // the text before the wait starts.
  g_fake.enter(inet_ntoa(a), lock);
  auto it = g_fake.names.find(addr);
  name[0] = 0;
  if (it != g_fake.names.end()) {
    // Cuts the name to the buffer: 300 characters into a length of 256 leave 255 and the NUL.
    strncpy(name, it->second.c_str(), (size_t)length - 1);
    name[length - 1] = 0;
  }
  g_fake.leave();
  return name[0] ? 0 : -1;
}

// Time stands still until a test sets it, so the ages of cache entries are exact. The relaxed load
// adds no ordering between threads.
std::atomic<long> g_now{1000};
long fake_clock() {
  return g_now.load(std::memory_order_relaxed);
}

// Asks again until the answer is not "pending", bounded in count and time.
int wait_resolve(TOV_AsyncDNS &dns, const char *name, unsigned long *addr) {
  // Starts as "pending" so that the loop is entered. If a limit is reached first, 1 is returned
  // and the caller's check for 0 or -1 fails.
  int r = 1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int i = 0; i < 100000 && r == 1 && std::chrono::steady_clock::now() < end; i++) {
    // Each turn is a real question to the resolver: it can renew the entry's time or start a
    // worker, as the tests on reuse rely on.
    r = dns.resolve(name, addr);
    if (r == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return r;
}

int wait_reverse(TOV_AsyncDNS &dns, unsigned long addr, char *name) {
  int r = 1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int i = 0; i < 100000 && r == 1 && std::chrono::steady_clock::now() < end; i++) {
    r = dns.reverse(addr, name);
    if (r == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return r;
}

class Resolver : public ::testing::Test {
protected:
  void SetUp() override {
    // g_fake is shared by all tests of the fixture, so questions and answers of an earlier one
    // must go first.
    g_fake.reset();
    g_fake.addrs["n1.test"] = ip("10.0.0.1");
    g_fake.addrs["n2.test"] = ip("10.0.0.2");
    g_fake.addrs["n3.test"] = ip("10.0.0.3");
    g_fake.addrs["n4.test"] = ip("10.0.0.4");
    g_fake.names[ip("127.0.0.1")] = "loopback.test";
    // Longer than the 255 characters a caller of reverse can get, to test the cut.
    g_fake.names[ip("10.0.0.99")] = std::string(300, 'L');
    g_now = 1000;
  }
  void TearDown() override { g_fake.set_open(true); }
  // Lookups and clock are replaced before the first question, so no worker can start with the real
  // ones. The caller owns the result.
  static TOV_AsyncDNS *make(int entries) {
    TOV_AsyncDNS *d = new TOV_AsyncDNS(entries);
    d->set_lookups(fake_name, fake_addr);
    d->set_clock(fake_clock);
    return d;
  }
};

} // namespace

TEST_F(Resolver, DottedAddressIsAnsweredAtOnce) {
  std::unique_ptr<TOV_AsyncDNS> dns(make(1));
  unsigned long a = 0;
  EXPECT_EQ(0, dns->resolve("127.0.0.1", &a));
  EXPECT_EQ(ip("127.0.0.1"), a);
  EXPECT_EQ(0, dns->resolve("10.1.2.3", &a));
  EXPECT_EQ(ip("10.1.2.3"), a);
  // The only entry is still free for a name.
  g_fake.set_open(false);
  EXPECT_EQ(1, dns->resolve("n1.test", &a));
  g_fake.set_open(true);
  EXPECT_EQ(0, wait_resolve(*dns, "n1.test", &a));
  // Only n1.test reached the fake; neither dotted address caused a lookup.
  EXPECT_EQ(1, g_fake.total());
}

TEST_F(Resolver, NoCacheAnswersOnlyDottedAddresses) {
  // With no entries there is nowhere to keep an open question, so names and addresses fail at once
  // instead of pending.
  std::unique_ptr<TOV_AsyncDNS> dns(make(0));
  unsigned long a = 0;
  EXPECT_EQ(0, dns->resolve("192.168.1.1", &a));
  EXPECT_EQ(-1, dns->resolve("n1.test", &a));
  char name[256];
  EXPECT_EQ(-1, dns->reverse(ip("127.0.0.1"), name));
  EXPECT_EQ(0, g_fake.total());
}

TEST_F(Resolver, NamePendsUntilLookedUpThenComesFromCache) {
  std::unique_ptr<TOV_AsyncDNS> dns(make(4));
  // The shut gate holds the lookup, so the repeated questions below are sure to meet it
  // unfinished.
  g_fake.set_open(false);
  unsigned long a = 0;
  EXPECT_EQ(1, dns->resolve("n1.test", &a));
  ASSERT_TRUE(g_fake.wait_started(1));
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(1, dns->resolve("n1.test", &a)) << "still looking";
  g_fake.set_open(true);
  ASSERT_EQ(0, wait_resolve(*dns, "n1.test", &a));
  EXPECT_EQ(ip("10.0.0.1"), a);
  // Cleared so that the address checked below must come from the second answer.
  a = 0;
  EXPECT_EQ(0, dns->resolve("N1.Test", &a)) << "letter case does not matter";
  EXPECT_EQ(ip("10.0.0.1"), a);
  // count compares the exact spelling and would miss a lookup of "N1.Test". That one is ruled out
  // by the immediate 0 above, since a new question gives 1.
  EXPECT_EQ(1, g_fake.count("n1.test")) << "looked up once";
}

TEST_F(Resolver, FailedNameStaysFailed) {
  std::unique_ptr<TOV_AsyncDNS> dns(make(4));
  unsigned long a = 12345;
  EXPECT_EQ(1, dns->resolve("nowhere.test", &a));
  EXPECT_EQ(-1, wait_resolve(*dns, "nowhere.test", &a));
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(-1, dns->resolve("nowhere.test", &a));
  EXPECT_EQ(12345UL, a) << "a failure writes no address";
  EXPECT_EQ(1, g_fake.count("nowhere.test"));
}

TEST_F(Resolver, NameLengthLimit) {
  std::unique_ptr<TOV_AsyncDNS> dns(make(4));
  unsigned long a = 0;
  // 255 characters is the longest name accepted. The 256-character one and the empty one are
  // refused without a lookup, which is why the total below is 1.
  std::string longest(255, 'h'), too_long(256, 'h');
  EXPECT_EQ(-1, dns->resolve(too_long.c_str(), &a));
  EXPECT_EQ(-1, dns->resolve("", &a));
  EXPECT_EQ(-1, wait_resolve(*dns, longest.c_str(), &a)); // the fake knows no such name
  EXPECT_EQ(1, g_fake.count(longest)) << "the whole name was looked up";
  EXPECT_EQ(1, g_fake.total());
}

TEST_F(Resolver, ReverseLookups) {
  std::unique_ptr<TOV_AsyncDNS> dns(make(4));
  char name[256];
  EXPECT_EQ(-1, dns->reverse(kNone, name));
  EXPECT_EQ(0, g_fake.total());

  // Filled with 'x' so that the comparison below succeeds only if reverse wrote the terminating
  // NUL itself.
  memset(name, 'x', sizeof(name));
  EXPECT_EQ(1, dns->reverse(ip("127.0.0.1"), name));
  ASSERT_EQ(0, wait_reverse(*dns, ip("127.0.0.1"), name));
  EXPECT_STREQ("loopback.test", name);

  EXPECT_EQ(-1, wait_reverse(*dns, ip("10.9.9.9"), name)) << "an address without a name";
  EXPECT_EQ(-1, dns->reverse(ip("10.9.9.9"), name));

  memset(name, 'x', sizeof(name));
  ASSERT_EQ(0, wait_reverse(*dns, ip("10.0.0.99"), name));
  EXPECT_EQ(std::string(255, 'L'), name) << "at most 255 characters and a NUL";

  // A name found by reverse is no answer to resolve: that is a new question.
  unsigned long a = 0;
  EXPECT_EQ(1, dns->resolve("loopback.test", &a));
  // The waiting loops may have asked many times, yet each address was looked up once, the one
  // without a name included.
  EXPECT_EQ(1, g_fake.count("127.0.0.1"));
  EXPECT_EQ(1, g_fake.count("10.9.9.9"));
}

TEST_F(Resolver, TwoOpenQuestionsFillTwoEntries) {
  std::unique_ptr<TOV_AsyncDNS> dns(make(2));
  g_fake.set_open(false);
  unsigned long a = 0;
  EXPECT_EQ(1, dns->resolve("n1.test", &a));
  EXPECT_EQ(1, dns->resolve("n2.test", &a));
  // Both entries hold unanswered questions, and these are not given up for a new one. The reverse
  // question below is refused too, since names and addresses share the entries.
  EXPECT_EQ(-1, dns->resolve("n3.test", &a)) << "no entry without an open question";
  char name[256];
  EXPECT_EQ(-1, dns->reverse(ip("127.0.0.1"), name));
  g_fake.set_open(true);
  EXPECT_EQ(0, wait_resolve(*dns, "n1.test", &a));
  EXPECT_EQ(0, wait_resolve(*dns, "n2.test", &a));
  EXPECT_EQ(0, g_fake.count("n3.test")) << "the refused question was not stored";
  // Now that n1 and n2 are answered, their entries may be reused and the same question is
  // accepted.
  EXPECT_EQ(0, wait_resolve(*dns, "n3.test", &a));
  EXPECT_EQ(ip("10.0.0.3"), a);
}

TEST_F(Resolver, LeastRecentlyAskedEntryIsReused) {
  std::unique_ptr<TOV_AsyncDNS> dns(make(2));
  unsigned long a = 0;
  // Both entries get time 100. Asking n1 again at 200 makes n2 the older one, so n3 replaces n2 at
  // 300.
  g_now = 100;
  ASSERT_EQ(0, wait_resolve(*dns, "n1.test", &a)); // entry 0
  ASSERT_EQ(0, wait_resolve(*dns, "n2.test", &a)); // entry 1
  g_now = 200;
  ASSERT_EQ(0, dns->resolve("n1.test", &a)); // n1 asked more recently than n2
  g_now = 300;
  ASSERT_EQ(0, wait_resolve(*dns, "n3.test", &a)); // takes n2's entry
  // This check is itself a question and moves n1 from 200 to 300, which sets up the tie with n3.
  EXPECT_EQ(0, dns->resolve("n1.test", &a)) << "n1 was kept";
  EXPECT_EQ(ip("10.0.0.1"), a);
  // n1 and n3 now share time 300: the first entry (n1) goes.
  ASSERT_EQ(0, wait_resolve(*dns, "n2.test", &a));
  EXPECT_EQ(0, dns->resolve("n3.test", &a)) << "n3 was kept";
  EXPECT_EQ(1, dns->resolve("n1.test", &a)) << "n1 was given up";
  // Once at the start and once after its entry had gone to n3; n3 itself was never given up before
  // its check.
  EXPECT_EQ(2, g_fake.count("n2.test"));
  EXPECT_EQ(1, g_fake.count("n3.test"));
}

TEST_F(Resolver, QuestionBehindTheWorkerWaitsForTheNextAsk) {
  std::unique_ptr<TOV_AsyncDNS> dns(make(2));
  unsigned long a = 0;
  g_now = 100;
  ASSERT_EQ(0, wait_resolve(*dns, "n1.test", &a)); // entry 0, resolved
  g_fake.set_open(false);
  g_now = 200;
  EXPECT_EQ(1, dns->resolve("n2.test", &a)); // entry 1: the worker waits in it
  // n1's finished lookup is the first of the two, so 2 means the worker is now held inside n2.
  ASSERT_TRUE(g_fake.wait_started(2));
  g_now = 300;
  // Entry 1 has an open question, so the answered entry 0 is the only one that can be given up,
  // although the worker has already passed it.
  EXPECT_EQ(1, dns->resolve("n3.test", &a)); // reuses entry 0, behind the worker
  g_fake.set_open(true);
  ASSERT_EQ(0, wait_resolve(*dns, "n2.test", &a));
  // Asking again starts a new worker for the question left behind.
  ASSERT_EQ(0, wait_resolve(*dns, "n3.test", &a));
  EXPECT_EQ(ip("10.0.0.3"), a);
  EXPECT_EQ(1, g_fake.count("n3.test"));
}

TEST_F(Resolver, DestroyWaitsForTheRunningLookupOnly) {
  // A plain pointer, because the destructor has to run in the middle of the test.
  TOV_AsyncDNS *dns = make(4);
  g_fake.set_open(false);
  unsigned long a = 0;
  EXPECT_EQ(1, dns->resolve("n1.test", &a));
  EXPECT_EQ(1, dns->resolve("n2.test", &a));
  ASSERT_TRUE(g_fake.wait_started(1));
  // Opens the gate about 300 ms later from a second thread, as this one will be blocked in the
  // destructor.
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_fake.set_open(true);
  });
  delete dns;
  // A destructor that did not wait would get here with the gate still shut and a count of 0.
  EXPECT_EQ(1, g_fake.finished_count()) << "the lookup under way ended before the destructor";
  opener.join();
  EXPECT_EQ(0, g_fake.count("n2.test")) << "the question behind it was not looked up";
}

TEST_F(Resolver, ResolverWithoutWorkerDoesNotWait) {
  // Another resolver's lookup hangs; one that never started a worker is
  // destroyed at once regardless.
  std::unique_ptr<TOV_AsyncDNS> busy(make(4));
  g_fake.set_open(false);
  unsigned long a = 0;
  EXPECT_EQ(1, busy->resolve("n1.test", &a));
  ASSERT_TRUE(g_fake.wait_started(1));
  TOV_AsyncDNS *idle = make(4);
  EXPECT_EQ(0, idle->resolve("127.0.0.1", &a));
  char name[256];
  EXPECT_EQ(-1, idle->reverse(kNone, name));
  delete idle;
  // The gate is still shut, so a count of 0 shows that destroying idle did not wait for busy's
  // lookup.
  EXPECT_EQ(0, g_fake.finished_count()) << "the other lookup is still under way";
  g_fake.set_open(true);
  EXPECT_EQ(0, wait_resolve(*busy, "n1.test", &a));
}

TEST(ResolverSystem, LocalhostResolvesToLoopback) {
  // No fakes are set here, so this goes through the resolver's own lookup and clock.
  TOV_AsyncDNS dns(4);
  unsigned long a = 0;
  ASSERT_EQ(0, wait_resolve(dns, "localhost", &a));
  EXPECT_EQ(ip("127.0.0.1"), a);
  EXPECT_EQ(0, dns.resolve("LOCALHOST", &a));
}

// Lock-free fakes for the stress run: nothing but the resolver's own flags
// orders the two threads, so ThreadSanitizer sees any missing handover.
namespace {
// Relaxed counting, so that the counter creates no ordering between the threads that could hide a
// missing one.
std::atomic<int> g_stress_lookups{0};
int stress_name(const char *name, unsigned long *addr) {
  g_stress_lookups.fetch_add(1, std::memory_order_relaxed);
  // Skips the leading 's': "s17.test" gives 17 and so 10.0.0.17.
  int n = atoi(name + 1); // "sN.test"
  *addr = htonl(0x0a000000u | (unsigned)n);
  return 0;
}
int stress_addr(unsigned long addr, char *name, int length) {
  g_stress_lookups.fetch_add(1, std::memory_order_relaxed);
  snprintf(name, (size_t)length, "h%u.test", (unsigned)(ntohl((uint32_t)addr) & 0xffff));
  return 0;
}
} // namespace

TEST(ResolverStress, ReusedEntriesHandOverCleanly) {
  // A small cache and many names: entries are reused while the worker runs.
  TOV_AsyncDNS dns(4);
  dns.set_lookups(stress_name, stress_addr);
  // Each round asks 60 names and 60 addresses in turn through four entries, so an answer is soon
  // pushed out and the next round has to look it up again.
  for (int round = 0; round < 3; round++) {
    for (int n = 1; n <= 60; n++) {
      char host[32];
      snprintf(host, sizeof(host), "s%d.test", n);
      unsigned long a = 0;
      ASSERT_EQ(0, wait_resolve(dns, host, &a)) << host;
      EXPECT_EQ(htonl(0x0a000000u | (unsigned)n), a) << host;
      // 10.1.0.n, apart from the 10.0.0.n that the names resolve to.
      unsigned long addr = htonl(0x0a010000u | (unsigned)n);
      char name[256];
      ASSERT_EQ(0, wait_reverse(dns, addr, name));
      char want[32];
      snprintf(want, sizeof(want), "h%d.test", n);
      EXPECT_STREQ(want, name);
    }
  }
  // 60 names and 60 addresses make 120. It is a lower bound, since later rounds repeat lookups
  // whose entries were reused.
  EXPECT_GE(g_stress_lookups.load(), 120) << "every question of the first round is new";
}

TEST(ResolverStress, ManyOpenQuestionsAtOnce) {
  TOV_AsyncDNS dns(64);
  dns.set_lookups(stress_name, stress_addr);
  // Fewer than the 64 entries, so each name keeps its own entry and a refusal (-1) is an error
  // below.
  const int kNames = 48;
  int answered = 0;
  std::vector<bool> done(kNames, false);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int pass = 0; pass < 100000 && answered < kNames && std::chrono::steady_clock::now() < end;
       pass++) {
    for (int n = 0; n < kNames; n++) {
      // Answered names are not asked again, so each one is counted once in answered.
      if (done[n]) continue;
      char host[32];
      snprintf(host, sizeof(host), "s%d.test", n);
      unsigned long a = 0;
      int r = dns.resolve(host, &a);
      ASSERT_NE(-1, r) << host;
      if (r == 0) {
        EXPECT_EQ(htonl(0x0a000000u | (unsigned)n), a);
        done[n] = true;
        answered++;
      }
    }
  }
  // Falls short if the time or the passes ran out with a question still pending.
  EXPECT_EQ(kNames, answered);
}
