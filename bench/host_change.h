// A change made on the stand-in host at a known moment, for the stream
// latency: the load program sends SIGUSR1 to bench_pump_host, which wakes,
// toggles the mute of track 1 between two passes (as a click in the host's
// own window would) and writes the moment into a small shared file. The
// moment is CLOCK_MONOTONIC, which both processes read alike.
#ifndef WENDAL_BENCH_HOST_CHANGE_H
#define WENDAL_BENCH_HOST_CHANGE_H

#include <atomic>
#include <cstdint>

#include "bench/pass_stats.h"

struct HostChange {
  std::atomic<uint64_t> changes;    // changes made so far
  std::atomic<uint64_t> changed_ns; // monotonic moment of the latest
};

// The record in the file at path (created and sized when create), or null.
inline HostChange *map_host_change(const char *path, bool create) {
  const int fd = open(path, create ? O_RDWR | O_CREAT : O_RDWR, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(HostChange)) != 0) {
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, sizeof(HostChange), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<HostChange *>(p);
}

#endif
