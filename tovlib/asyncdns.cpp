#include "tovlib/asyncdns.h"

#include <new>
#include <string.h>
#include <system_error>
#include <time.h>

#include "support/asciicase.h"
#include "tovlib/clock.h"
#include "tovlib/util.h"

static const unsigned long NO_ADDR = 0xffffffffUL;

// Seconds on the monotonic clock: a step of the date does not reorder the
// cache.
static long system_clock() {
  return (long)(TOV::monotonic_ms() / 1000) + 1;
}

TOV_AsyncDNS::TOV_AsyncDNS(int max_cache_entries)
    : m_cache(NULL), m_cache_size(max_cache_entries > 0 ? max_cache_entries : 0), m_idle(1),
      m_name_lookup(TOV::lookup_name), m_addr_lookup(TOV::lookup_addr), m_clock(system_clock) {
  if (m_cache_size > 0) {
    m_cache = new (std::nothrow) cache_entry[m_cache_size];
    if (!m_cache) m_cache_size = 0;
  }
  for (int i = 0; i < m_cache_size; i++) {
    cache_entry &e = m_cache[i];
    e.last_used.store(0, std::memory_order_relaxed);
    e.resolved.store(0, std::memory_order_relaxed);
    e.mode = 0;
    memset(e.hostname, 0, sizeof(e.hostname));
    e.addr = 0;
  }
}

TOV_AsyncDNS::~TOV_AsyncDNS() {
  // Tells a running worker to stop before its next entry; a lookup under way
  // is finished first, which is what join waits for.
  m_idle.store(1, std::memory_order_release);
  if (m_thread.joinable()) m_thread.join();
  delete[] m_cache;
}

void TOV_AsyncDNS::set_lookups(NameLookup name_lookup, AddrLookup addr_lookup) {
  m_name_lookup = name_lookup ? name_lookup : TOV::lookup_name;
  m_addr_lookup = addr_lookup ? addr_lookup : TOV::lookup_addr;
}

void TOV_AsyncDNS::set_clock(Clock clock) {
  m_clock = clock ? clock : system_clock;
}

int TOV_AsyncDNS::now() {
  long t = m_clock();
  return t > 0 ? (int)t : 1; // 0 marks a free entry
}

// The first free entry, else the resolved entry asked about longest ago (the
// earliest among equals); entries with an open question are never taken
// because the worker may be using them.
int TOV_AsyncDNS::choose_entry() {
  int best = -1;
  int best_time = 0;
  for (int i = 0; i < m_cache_size; i++) {
    int t = m_cache[i].last_used.load(std::memory_order_relaxed);
    if (t == 0) return i;
    if (m_cache[i].resolved.load(std::memory_order_acquire) && (best < 0 || t < best_time)) {
      best = i;
      best_time = t;
    }
  }
  return best;
}

int TOV_AsyncDNS::resolve(const char *hostname, unsigned long *addr) {
  if (!hostname || !addr) return -1;
  unsigned long a = TOV::ipstr_to_addr(hostname);
  if (a != NO_ADDR) {
    *addr = a;
    return 0;
  }
  size_t len = strlen(hostname);
  if (len == 0 || len > 255) return -1;

  for (int i = 0; i < m_cache_size; i++) {
    cache_entry &e = m_cache[i];
    // The mode is checked first: the worker writes the name of mode-1 entries.
    if (e.last_used.load(std::memory_order_relaxed) == 0 || e.mode != 0 ||
        !ZUB_ascii_equal_nocase(e.hostname, hostname))
      continue;
    e.last_used.store(now(), std::memory_order_release);
    if (e.resolved.load(std::memory_order_acquire)) {
      if (e.addr == NO_ADDR) return -1;
      *addr = e.addr;
      return 0;
    }
    makesurethreadisrunning();
    return 1;
  }

  int i = choose_entry();
  if (i < 0) return -1;
  cache_entry &e = m_cache[i];
  memcpy(e.hostname, hostname, len + 1);
  e.mode = 0;
  e.addr = NO_ADDR;
  // Open the question only once it is complete: a reused entry opens through
  // its resolved flag, a free one through its time.
  e.resolved.store(0, std::memory_order_release);
  e.last_used.store(now(), std::memory_order_release);
  makesurethreadisrunning();
  return 1;
}

int TOV_AsyncDNS::reverse(unsigned long addr, char *hostname) {
  addr &= 0xffffffffUL;
  if (addr == NO_ADDR || !hostname) return -1;

  for (int i = 0; i < m_cache_size; i++) {
    cache_entry &e = m_cache[i];
    if (e.last_used.load(std::memory_order_relaxed) == 0 || e.mode != 1 || e.addr != addr) continue;
    e.last_used.store(now(), std::memory_order_release);
    if (!e.resolved.load(std::memory_order_acquire)) {
      makesurethreadisrunning();
      return 1;
    }
    if (!e.hostname[0]) return -1;
    strncpy(hostname, e.hostname, 255);
    hostname[255] = 0;
    return 0;
  }

  int i = choose_entry();
  if (i < 0) return -1;
  cache_entry &e = m_cache[i];
  e.addr = addr;
  e.hostname[0] = 0;
  e.mode = 1;
  e.resolved.store(0, std::memory_order_release);
  e.last_used.store(now(), std::memory_order_release);
  makesurethreadisrunning();
  return 1;
}

void TOV_AsyncDNS::makesurethreadisrunning() {
  if (m_idle.load(std::memory_order_acquire) == 0) return; // a worker runs
  if (m_thread.joinable()) m_thread.join(); // it has ended; each one is waited for once
  m_idle.store(0, std::memory_order_release);
  try {
    m_thread = std::thread(&TOV_AsyncDNS::_threadfunc, this);
  } catch (const std::system_error &) {
    // No thread: the question stays open and the next question tries again.
    m_idle.store(1, std::memory_order_release);
  }
}

// One pass over the cache; the worker neither sleeps nor waits for more.
void TOV_AsyncDNS::_threadfunc() {
  const bool lib_ok = TOV::open_socketlib() == 0;
  for (int i = 0; i < m_cache_size && m_idle.load(std::memory_order_acquire) == 0; i++) {
    cache_entry &e = m_cache[i];
    if (e.last_used.load(std::memory_order_acquire) == 0 ||
        e.resolved.load(std::memory_order_acquire))
      continue;
    if (e.mode == 0) {
      unsigned long a = NO_ADDR;
      if (!lib_ok || m_name_lookup(e.hostname, &a) != 0) a = NO_ADDR;
      e.addr = a & 0xffffffffUL;
    } else {
      char name[256];
      name[0] = 0;
      if (!lib_ok || m_addr_lookup(e.addr, name, (int)sizeof(name)) != 0) name[0] = 0;
      name[255] = 0;
      memcpy(e.hostname, name, strlen(name) + 1);
    }
    e.resolved.store(1, std::memory_order_release); // the answer is in place
  }
  if (lib_ok) TOV::close_socketlib();
  m_idle.store(1, std::memory_order_release);
}
