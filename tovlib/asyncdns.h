// TOV_AsyncDNS: host name <-> IPv4 address without making the caller wait.
// Questions go into a cache; a worker thread answers them in one pass.
#ifndef TOV_ASYNCDNS_H
#define TOV_ASYNCDNS_H

class TOV_IAsyncDNS {
public:
  virtual ~TOV_IAsyncDNS() {}
  // 0 answered (out-parameter written), 1 pending (ask again), -1 failed.
  virtual int resolve(const char *hostname, unsigned long *addr) = 0;
  virtual int reverse(unsigned long addr, char *hostname) = 0; // hostname: 256 chars
};

class TOV_AsyncDNS : public TOV_IAsyncDNS {
public:
  explicit TOV_AsyncDNS(int max_cache_entries = 64);
  ~TOV_AsyncDNS() override;
  int resolve(const char *hostname, unsigned long *addr) override;
  int reverse(unsigned long addr, char *hostname) override;
  // (private members: see asyncdns.cpp)
private:
  struct Impl;
  Impl *m_impl;
};

#endif
