// The anchor of the load measurements, stand-alone: an established embedded
// HTTP server (what it serves: anchor_handler.h) pumped as the host's timer
// pumps ours. It runs on one thread, and its poll (MHD_run) is called every
// 20 ms; each call is one pass, whose time goes to the pass figures of
// --pass-stats (see pass_stats.h). anchor_plugin.cpp runs the same server
// inside the stand-in host instead.
//
// usage: bench_anchor --port N --root DIR --reply-file FILE [--files fd|memory]
//        [--pass-stats FILE]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "bench/anchor_handler.h"
#include "bench/pass_stats.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

} // namespace

int main(int argc, char **argv) {
  int port = 0;
  std::string root, reply_file, files = "fd", stats;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--root")) root = argv[i + 1];
    if (!strcmp(argv[i], "--reply-file")) reply_file = argv[i + 1];
    if (!strcmp(argv[i], "--files")) files = argv[i + 1];
    if (!strcmp(argv[i], "--pass-stats")) stats = argv[i + 1];
  }
  AnchorHandler handler;
  if (port <= 0 || port > 65535 || !handler.configure(root, reply_file, files)) {
    fprintf(stderr,
            "usage: %s --port N --root DIR --reply-file FILE [--files fd|memory] "
            "[--pass-stats FILE]\n",
            argv[0]);
    return 2;
  }

  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  MHD_Daemon *d = handler.start(port);
  if (!d) {
    fprintf(stderr, "bench_anchor: could not start on port %d\n", port);
    return 1;
  }
  printf("bench_anchor ready on port %d\n", port);
  fflush(stdout);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  PassMeter meter(stats.c_str());
  while (!g_stop) {
    meter.begin();
    MHD_run(d);
    meter.end();
    next.tv_nsec += 20000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  MHD_stop_daemon(d);
  return 0;
}
