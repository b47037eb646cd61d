// TOV_AsyncDNS: host name <-> IPv4 address without making the caller wait.
// Questions go into a cache; a worker thread answers them in one pass.
#ifndef TOV_ASYNCDNS_H
#define TOV_ASYNCDNS_H

#include <atomic>
#include <thread>

class TOV_IAsyncDNS {
public:
  virtual ~TOV_IAsyncDNS() {}
  // 0 answered (out-parameter written), 1 pending (ask again), -1 failed.
  virtual int resolve(const char *hostname, unsigned long *addr) = 0;
  virtual int reverse(unsigned long addr, char *hostname) = 0; // hostname: 256 chars
};

class TOV_AsyncDNS : public TOV_IAsyncDNS {
public:
  // The blocking lookups the worker calls: 0 = found. A name lookup writes the
  // address (all ones when not found); an address lookup writes at most
  // length - 1 characters and a NUL (the empty text when not found).
  typedef int (*NameLookup)(const char *hostname, unsigned long *addr);
  typedef int (*AddrLookup)(unsigned long addr, char *hostname, int length);
  typedef long (*Clock)(); // seconds on a clock that only moves forward

  explicit TOV_AsyncDNS(int max_cache_entries = 64);
  ~TOV_AsyncDNS() override;
  TOV_AsyncDNS(const TOV_AsyncDNS &) = delete;
  TOV_AsyncDNS &operator=(const TOV_AsyncDNS &) = delete;

  // A name longer than 255 characters fails (-1): it cannot be kept whole.
  int resolve(const char *hostname, unsigned long *addr) override;
  int reverse(unsigned long addr, char *hostname) override;

  // Replace the system lookups and the clock (tests do). Call before the first
  // question; a null argument stands for the system's function.
  void set_lookups(NameLookup name_lookup, AddrLookup addr_lookup);
  void set_clock(Clock clock);

private:
  // One cache entry. The caller and the worker hand it over without a lock:
  // the caller fills in a question, then clears `resolved`, then writes
  // `last_used` (both with release); the worker takes only entries whose
  // `last_used` is not 0 and whose `resolved` is 0 (acquire), stores the
  // answer and only then sets `resolved` (release).
  struct cache_entry {
    std::atomic<int> last_used; // seconds; 0 = never used
    std::atomic<unsigned char> resolved;
    unsigned char mode; // 0 = name to address, 1 = address to name
    char hostname[256];
    unsigned long addr;
  };

  int choose_entry();
  void makesurethreadisrunning();
  void _threadfunc();
  int now();

  cache_entry *m_cache;
  int m_cache_size;
  std::atomic<int> m_idle; // 1 = no worker (or: stop, when destroying)
  std::thread m_thread;

  NameLookup m_name_lookup;
  AddrLookup m_addr_lookup;
  Clock m_clock;
};

#endif
