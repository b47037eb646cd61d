// The limit of the load measurements: the least a server on the same 20 ms
// pump can do. Every 20 ms one pass asks its epoll set (level-triggered)
// what is ready, without waiting; it accepts every waiting client, reads a
// ready connection into its 8 KiB buffer, answers each whole request in what
// it read (anything up to an empty line) with the same fixed reply, and
// writes the replies with one send; it reads again only when the read
// filled the buffer. What a send leaves is written when the socket is
// writable again, before that connection is read once more. It parses
// nothing else, keeps no time-outs and walks nothing but the ready list.
// The reply is the file of --reply-file as it is, headers and all (bench.sh
// gives it ours' reply to the command URL). The pass figures go to
// --pass-stats (see pass_stats.h).
//
// usage: bench_limit --port N --reply-file FILE [--pass-stats FILE]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bench/limit_loop.h"
#include "bench/pass_stats.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

} // namespace

int main(int argc, char **argv) {
  int port = 0;
  std::string reply_file, stats;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--reply-file")) reply_file = argv[i + 1];
    if (!strcmp(argv[i], "--pass-stats")) stats = argv[i + 1];
  }
  std::ifstream f(reply_file, std::ios::binary);
  const std::string reply((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (port <= 0 || port > 65535 || reply.empty()) {
    fprintf(stderr, "usage: %s --port N --reply-file FILE [--pass-stats FILE]\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  const int lfd = limit_loop::listen_on(port);
  if (lfd < 0) {
    fprintf(stderr, "bench_limit: could not listen on port %d\n", port);
    return 1;
  }
  limit_loop::Limit limit(lfd, reply);
  PassMeter meter(stats.c_str());
  printf("bench_limit ready on port %d\n", port);
  fflush(stdout);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_stop) {
    meter.begin();
    limit.pass();
    meter.end();
    next.tv_nsec += 20000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return 0;
}
