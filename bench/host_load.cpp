// Load program for wendal-host with the plug-in: 100 clients poll the command
// URL "/_/TRANSPORT;NTRACK;TRACK" ten times a second over kept-alive
// connections. Prints reply latency (ms and 20 ms ticks, p50/p99), the
// host's CPU use, its resident memory per open connection and its resident
// memory growth over the run.
//
// usage: bench_host_load [--requests N] [--clients N] [--rate HZ]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/http_client.h"
#include "tests/loopback_client.h"

namespace {

// Gives -1 when the status file can't be read or has no VmRSS line. The figure starts after the
// six characters of the label; atol skips the blanks and stops at the unit.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  return -1;
}

// CPU seconds (user + system) the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ")", so fields are
  // counted only from the last one.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  const char *p = all.c_str() + close + 2;
  unsigned long long utime = 0, stime = 0;
  // p starts on field 3 and each space passed adds one, so after 11 spaces it stands on the first
  // digit of utime.
  int field = 3;
  while (*p && field < 14) {
    if (*p++ == ' ') ++field;
  }
  if (sscanf(p, "%llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

// One kept-alive connection with at most one request under way. Both times are monotonic
// milliseconds; sent_at means something only while in_flight is set.
struct Client {
  HttpConn conn;
  long long next_send = 0;
  long long sent_at = 0;
  bool in_flight = false;
  bool warmed = false; // the first reply waits for admission: not counted
};

} // namespace

int main(int argc, char **argv) {
  long requests = 100000;
  int clients = 100;
  double rate = 10.0;
  // Options come in pairs: an unknown name is skipped with its value, and a last option without a
  // value is ignored. Text that is no number reads as 0, which the range check below refuses.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--requests")) requests = atol(argv[i + 1]);
    if (!strcmp(argv[i], "--clients")) clients = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rate")) rate = atof(argv[i + 1]);
  }
  if (requests < 1 || clients < 1 || clients > 100 || rate <= 0) {
    fprintf(stderr, "usage: %s [--requests N] [--clients 1..100] [--rate HZ]\n", argv[0]);
    return 2;
  }

  // mkdtemp writes the real name over the X's, so this must be a writable array.
  char dir[] = "/tmp/wendal-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  int port = free_port();
  std::string ini = std::string(dir) + "/wendal.ini";
  std::ofstream(ini) << "[wendal_www]\nport=" << port << "\n";
  ChildProcess host;
  if (!host.start({WENDAL_HOST_PATH, "--plugin", WENDAL_PLUGIN_PATH, "--ini", ini, "--quiet"}) ||
      !host.wait_for_output("Press Ctrl-C", 10000)) {
    fprintf(stderr, "wendal-host did not start: %s\n", host.err().c_str());
    return 1;
  }
  pid_t pid = host.pid();
  usleep(200000);
  // Read before any client connects: the base from which the memory per connection is reckoned.
  long rss_idle = rss_kib(pid);

  const std::string request = get_request("/_/TRANSPORT;NTRACK;TRACK");
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < clients; ++i) {
    cs.emplace_back(new Client);
    if (!cs.back()->conn.connect(port, 5000)) {
      fprintf(stderr, "connect %d failed\n", i);
      return 1;
    }
  }
  // Whole milliseconds: 10 Hz gives 100, so 100 clients start 1 ms apart. Above 1000 Hz it is 0,
  // and a client asks again as soon as its reply is in.
  const long long period = static_cast<long long>(1000.0 / rate);
  long long start = monotonic_ms();
  for (int i = 0; i < clients; ++i)
    cs[i]->next_send = start + period * i / clients; // staggered

  std::vector<double> latency;
  latency.reserve(static_cast<size_t>(requests));
  long done = 0, sent = 0, errors = 0;
  long rss_open = -1, rss_early = -1;
  long early_mark = std::min<long>(requests / 10, 10000);
  double cpu0 = 0;
  long long t_cpu0 = 0;
  std::string raw;
  while (done < requests) {
    long long now = monotonic_ms();
    for (auto &c : cs) {
      // The cap on sent keeps the total at the number asked for. A failed send is not counted
      // there, so a later one takes its place.
      if (!c->in_flight && now >= c->next_send && sent < requests) {
        if (!c->conn.send(request)) {
          ++errors;
          c->next_send = now + period;
          continue;
        }
        // now was read at the top of the pass, so the latency includes the time spent on the
        // clients served before this one.
        c->sent_at = now;
        c->in_flight = true;
        ++sent;
        // Counted from the planned moment, not from now, which keeps the clients staggered. Due at
        // 1000 but sent at 1250, the next would be 1100, already past, so it becomes 1250.
        c->next_send += period;
        if (c->next_send < now) c->next_send = now; // late: no burst to catch up
      }
    }
    // Read what has arrived; a reply split over passes is completed later.
    for (auto &c : cs) {
      if (!c->in_flight) continue;
      if (c->conn.read_reply(raw, 0)) {
        if (c->warmed) latency.push_back(static_cast<double>(monotonic_ms() - c->sent_at));
        c->warmed = true;
        c->in_flight = false;
        ++done;
        if (done == clients) {
          rss_open = rss_kib(pid); // every connection open and used once
          // CPU time and clock are read together, here and after the loop, so that both
          // differences cover the same stretch.
          cpu0 = cpu_seconds(pid);
          t_cpu0 = monotonic_ms();
        }
        if (done == early_mark) rss_early = rss_kib(pid);
      }
    }
    // Sleeps only after a pass shorter than 1 ms, so that waiting for replies does not spin;
    // latencies are thus no finer than about a millisecond.
    if (monotonic_ms() - now < 1) usleep(1000);
    if (monotonic_ms() - start > 3600 * 1000) break;
  }
  long long t_end = monotonic_ms();
  double cpu1 = cpu_seconds(pid);
  long rss_end = rss_kib(pid);

  double p50 = percentile(latency, 0.50), p99 = percentile(latency, 0.99);
  // Excludes the time before the first CPU reading: 0.5 CPU seconds over 10 s prints as 0.050 s
  // per second, 5.0%.
  double wall = static_cast<double>(t_end - t_cpu0) / 1000.0;
  printf("wendal-host load: %d clients at %.1f Hz, %ld replies in %.1f s (%ld send errors)\n",
         clients, rate, done, static_cast<double>(t_end - start) / 1000.0, errors);
  printf("reply latency (first reply of each client, which waits for admission, left out):\n");
  printf("  p50 %.1f ms = %.2f ticks, p99 %.1f ms = %.2f ticks (tick 20 ms)\n", p50, p50 / 20.0,
         p99, p99 / 20.0);
  printf("host CPU: %.3f s per second (%.1f%%)\n", (cpu1 - cpu0) / wall,
         100 * (cpu1 - cpu0) / wall);
  printf("resident memory: %ld KiB idle, %ld KiB with %d connections: %.1f KiB per connection\n",
         rss_idle, rss_open, clients, static_cast<double>(rss_open - rss_idle) / clients);
  printf("resident memory growth: %ld KiB after %ld replies, %ld KiB after %ld: %+ld KiB\n",
         rss_early, early_mark, rss_end, done, rss_end - rss_early);

  for (auto &c : cs)
    c->conn.close();
  host.signal(SIGTERM);
  int st = 0;
  host.wait_exit(10000, &st);
  // Comes after the wait for the host's exit, as its ini file lies in this directory.
  system(("rm -rf '" + std::string(dir) + "'").c_str());
  return 0;
}
