#include "tovlib/clock.h"
#include "support/hotpath.h"

#include <time.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The performance counter on Windows (kernel32 on every version the builds
// run on, microsecond resolution, 64 bits: no wrap to mend, unlike
// GetTickCount's 32); CLOCK_MONOTONIC elsewhere, the Mac included.
long long system_monotonic_us() {
#ifdef _WIN32
  LARGE_INTEGER freq, count;
  if (!QueryPerformanceFrequency(&freq) || freq.QuadPart <= 0 || !QueryPerformanceCounter(&count))
    return 0;
  const long long f = freq.QuadPart, c = count.QuadPart;
  return c / f * 1000000 + c % f * 1000000 / f;
#else
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
#endif
}

long long system_wall_seconds() {
  return (long long)time(nullptr);
}

// Null: the system's (called directly: the server reads it on every pass).
TOV::ClockSource g_monotonic = nullptr;
TOV::ClockSource g_wall = system_wall_seconds;

} // namespace

namespace TOV {

ZUB_HOT_PATH long long monotonic_us() {
  return g_monotonic ? g_monotonic() : system_monotonic_us();
}

long long monotonic_ms() {
  return monotonic_us() / 1000;
}

long long wall_seconds() {
  return g_wall();
}

void set_clock_sources(ClockSource monotonic, ClockSource wall) {
  g_monotonic = monotonic;
  g_wall = wall ? wall : system_wall_seconds;
}

} // namespace TOV
