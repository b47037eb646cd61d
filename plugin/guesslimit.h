// Slows the guessing of credentials, per client address. The first wrong
// guesses from an address are answered at once (a burst of 10, renewed at
// one every 6 seconds, so 10 a minute); beyond that, one wrong guess from
// the address is answered every 200 ms at most, the others wait their turn
// (the caller puts their answer off to a later pass; nothing sleeps).
// Memory is a fixed table: an address whose entry constrains nothing any
// more gives it up to the next, and when every entry is busy the addresses
// without one share a last entry between them.
#ifndef WENDAL_PLUGIN_GUESSLIMIT_H
#define WENDAL_PLUGIN_GUESSLIMIT_H

class GuessLimiter {
public:
  // Milliseconds of a clock that never goes back.
  typedef long long (*Clock)();

  enum {
    kBurst = 10,      // wrong guesses answered at once
    kRenewMs = 6000,  // one more of them every this long
    kSpacingMs = 200, // beyond them, one answer this often
    kAddresses = 256, // entries of the table
  };

  // Null: the system's monotonic clock.
  explicit GuessLimiter(Clock clock = nullptr);
  void set_clock(Clock clock);

  // Whether a wrong guess from address may be answered now; if so it is
  // counted. False: the answer is to wait, and the guess is asked about again.
  bool may_answer(unsigned long address);

private:
  struct Entry {
    unsigned long address;
    bool used;
    long long burst_at; // the burst is spent up to this time (renewal schedule)
    long long next_at;  // the next answer beyond the burst
  };
  Entry *entry_for(unsigned long address, long long now);

  Clock m_clock;
  Entry m_entries[kAddresses];
  Entry m_shared; // for addresses that find every entry busy
};

#endif
