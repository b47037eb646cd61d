// The pass figures of a pumped server, kept in a small shared file so that
// the load program reads them while the server runs: the number of passes,
// their summed and longest time, and the start of the pass under way (so a
// pass that has not ended yet still counts as long as it has lasted). The
// server is the only writer of the figures; the reader asks for a fresh
// start by raising reset_asked, and the server zeroes the figures before its
// next pass and answers with reset_done.
#ifndef WENDAL_BENCH_PASS_STATS_H
#define WENDAL_BENCH_PASS_STATS_H

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

struct PassStats {
  std::atomic<uint64_t> reset_asked;
  std::atomic<uint64_t> reset_done;
  std::atomic<uint64_t> passes;
  std::atomic<uint64_t> sum_ns;
  std::atomic<uint64_t> max_ns;
  std::atomic<uint64_t> started_ns; // monotonic start of the pass under way; 0 between passes
  // The longest processor time of the server's thread in one pass: below the
  // longest pass when the thread was preempted in it.
  std::atomic<uint64_t> max_cpu_ns;
};

inline uint64_t pass_clock_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// The figures in the file at path (created and sized when create), or null.
inline PassStats *map_pass_stats(const char *path, bool create) {
  const int fd = open(path, create ? O_RDWR | O_CREAT : O_RDWR, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(PassStats)) != 0) {
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, sizeof(PassStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<PassStats *>(p);
}

// The server's side: begin() before a pass, end() after it (end(false):
// nothing ran, no pass). Without a file it records nothing. With cpu, it
// also records the thread's processor time of the longest pass: two more
// system calls a pass (the thread's clock is not read without one), so not
// where the server's system calls are counted.
class PassMeter {
public:
  explicit PassMeter(const char *path, bool cpu = false)
      : s_(path && *path ? map_pass_stats(path, true) : nullptr), cpu_(cpu) {}
  void begin() {
    if (!s_) return;
    const uint64_t asked = s_->reset_asked.load(std::memory_order_acquire);
    if (asked != s_->reset_done.load(std::memory_order_relaxed)) {
      s_->passes.store(0, std::memory_order_relaxed);
      s_->sum_ns.store(0, std::memory_order_relaxed);
      s_->max_ns.store(0, std::memory_order_relaxed);
      s_->max_cpu_ns.store(0, std::memory_order_relaxed);
      s_->reset_done.store(asked, std::memory_order_release);
    }
    if (cpu_) cpu0_ = pass_clock_ns(CLOCK_THREAD_CPUTIME_ID);
    t0_ = pass_clock_ns();
    s_->started_ns.store(t0_, std::memory_order_release);
  }
  void end(bool counted = true) {
    if (!s_) return;
    const uint64_t d = pass_clock_ns() - t0_;
    const uint64_t cpu = cpu_ ? pass_clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0_ : 0;
    s_->started_ns.store(0, std::memory_order_release);
    if (!counted) return;
    if (cpu > s_->max_cpu_ns.load(std::memory_order_relaxed))
      s_->max_cpu_ns.store(cpu, std::memory_order_relaxed);
    s_->passes.store(s_->passes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s_->sum_ns.store(s_->sum_ns.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    if (d > s_->max_ns.load(std::memory_order_relaxed))
      s_->max_ns.store(d, std::memory_order_relaxed);
  }

private:
  PassStats *s_;
  bool cpu_;
  uint64_t t0_ = 0;
  uint64_t cpu0_ = 0;
};

#endif
