// Thread timers as the host lends them (SetTimer/KillTimer): kept here and
// fired by the host's own event loop on its main thread. A timer fires on a
// fixed grid (first due one period after it is set, then every period), so
// a 20 ms timer fires every 20 ms on average; ticks missed while the loop was
// busy are dropped rather than queued, and a timer never fires while its own
// callback is running.
#ifndef WENDAL_HOST_TIMERS_H
#define WENDAL_HOST_TIMERS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "mirko/winapi.h"

namespace whost {

typedef uint64_t Micros; // monotonic time in microseconds

Micros monotonic_now();

class TimerQueue {
public:
  enum { kMinPeriodMs = 10, kWmTimer = 0x0113 };

  // Without a window the id is a new one unless it names a timer of no
  // window already, which is then reset; with a window the pair (window, id)
  // names the timer. Periods below 10 ms are raised to 10. Returns the
  // timer's id, or 0 when nothing was armed (no callback).
  UINT_PTR set(HWND hwnd, UINT_PTR id, UINT period_ms, TIMERPROC proc, Micros now);
  // Removes the timer; false when there is none of that name.
  bool kill(HWND hwnd, UINT_PTR id);

  // Milliseconds until the next timer is due (0 when one is due now), -1
  // when no timer exists: the event loop's wait.
  int wait_ms(Micros now) const;
  // The due time of the next timer, to the microsecond; false when no timer
  // exists.
  bool next_due(Micros *due) const;
  // Calls every due timer once, earliest first; returns how many fired.
  // Callbacks may set and kill timers. A nested call fires nothing.
  int run_due(Micros now);

  size_t count() const { return timers_.size(); }

private:
  struct Timer {
    HWND hwnd;
    UINT_PTR id;
    Micros period;
    Micros due;
    TIMERPROC proc;
    uint64_t serial; // tells a timer from a later one of the same name
  };
  Timer *find(HWND hwnd, UINT_PTR id);
  std::vector<Timer> timers_;
  // The due timers of the run under way (run_due never nests).
  struct Due {
    HWND hwnd;
    UINT_PTR id;
    uint64_t serial;
    Micros due;
  };
  std::vector<Due> due_;
  UINT_PTR next_id_ = 1;
  uint64_t next_serial_ = 1;
  bool running_ = false;
};

} // namespace whost

#endif
