// The clocks of the network library, in one place. Every time-out and every
// duration is measured on the monotonic clock, which no change of the
// system's date moves; the wall clock serves only dates (headers, logs).
#ifndef TOV_CLOCK_H
#define TOV_CLOCK_H

namespace TOV {

// Microseconds and milliseconds since an arbitrary start (the same for every
// caller in the process); never smaller than an earlier reading. Safe on any
// thread.
long long monotonic_us();
long long monotonic_ms();

// Seconds since 1970-01-01 UTC, as the system's date says.
long long wall_seconds();

// For tests: replaces the system's sources (null restores them). A
// monotonic source gives microseconds, a wall source seconds. Set it before
// any other thread reads a clock.
typedef long long (*ClockSource)();
void set_clock_sources(ClockSource monotonic_us, ClockSource wall_seconds);

} // namespace TOV

#endif
