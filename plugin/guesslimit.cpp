#include "plugin/guesslimit.h"

#include "tovlib/clock.h"

GuessLimiter::GuessLimiter(Clock clock) : m_clock(clock ? clock : TOV::monotonic_ms) {
  for (Entry &e : m_entries)
    e = Entry{0, false, 0, 0};
  m_shared = Entry{0, true, 0, 0};
}

void GuessLimiter::set_clock(Clock clock) {
  m_clock = clock ? clock : TOV::monotonic_ms;
}

// The address's entry; else a free one, or one that constrains nothing any
// more (a fresh entry would decide alike), taken over; else the shared one.
GuessLimiter::Entry *GuessLimiter::entry_for(unsigned long address, long long now) {
  Entry *spare = nullptr;
  for (Entry &e : m_entries) {
    if (e.used && e.address == address) return &e;
    if (!spare && (!e.used || (e.burst_at <= now && e.next_at <= now))) spare = &e;
  }
  if (!spare) return &m_shared;
  *spare = Entry{address, true, now, now};
  return spare;
}

bool GuessLimiter::may_answer(unsigned long address) {
  const long long now = m_clock();
  Entry *e = entry_for(address, now);
  // The burst: a schedule that runs one renewal ahead per guess answered
  // from it, and may run ahead of now by the burst less one.
  // Beyond it, answers keep their distance from the last one.
  const long long burst_from = e->burst_at > now ? e->burst_at : now;
  const bool in_burst = burst_from - now <= (long long)(kBurst - 1) * kRenewMs;
  if (!in_burst && now < e->next_at) return false;
  if (in_burst) e->burst_at = burst_from + kRenewMs;
  e->next_at = now + kSpacingMs;
  return true;
}
