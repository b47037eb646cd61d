// Load measurements of a server process on loopback, printed as rows
// "name<TAB>value<TAB>unit". The server is wendal-host with the plug-in
// (--server ours) or the anchor program, another embedded HTTP server pumped
// the same way (--server anchor). Both serve the same web root: a 1 MiB file
// and, for the command URL, our reply (the anchor a fixed one of its size).
//
// Figures: process CPU per 20 ms tick from /proc with no connection, with
// 100 idle kept-alive connections and with 100 clients polling the command
// URL at 10 Hz (median of three windows each), the reply latency under that poll, memory per
// connection, 100 connections opened at once, 1000 pipelined requests on one
// connection, the 1 MiB file on one connection, and (ours only) a soak of
// many replies from 100 clients, every reply compared byte for byte.
//
// usage: bench_load --server ours|anchor [--window-s S] [--soak N] [--workdir DIR]
//        [--anchor-reply-size N] [--host FILE --plugin FILE] [--reply-size-only 1]
// --host and --plugin run another build of wendal-host and the plug-in.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/http_client.h"
#include "tests/loopback_client.h"

namespace {

const char kCommand[] = "/_/TRANSPORT;NTRACK;TRACK";
const int kClients = 100;
const double kTickMs = 20.0;
const size_t kFileSize = 1 << 20;

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of every thread of the process in nanoseconds: the run time of
// /proc/PID/task/*/schedstat, or utime + stime of /proc/PID/stat (in clock
// ticks) where the kernel keeps no schedstat.
long long cpu_ns(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long long total = 0;
  bool any = false;
  if (DIR *d = opendir(tasks.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
      long long run = 0;
      if (f >> run) {
        total += run;
        any = true;
      }
    }
    closedir(d);
  }
  if (any) return total;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  return (long long)((utime + stime) * 1000000000ULL / (unsigned long long)sysconf(_SC_CLK_TCK));
}

long long rss_bytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atoll(line.c_str() + 6) * 1024;
  return -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
  return v[i];
}

double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

// Whether a reply is the reference one: byte for byte for ours; the anchor's
// carry a Date header, so only its body is compared.
bool g_whole_reply = true;
bool same_reply(const std::string &raw, const std::string &want) {
  return g_whole_reply ? raw == want : reply_body(raw) == reply_body(want);
}

void row(const char *prefix, const char *name, double value, const char *unit) {
  printf("%s%s\t%.6g\t%s\n", prefix, name, value, unit);
  fflush(stdout);
}

void note(const char *fmt, const std::string &a = "", long long b = 0) {
  fprintf(stderr, fmt, a.c_str(), b);
  fflush(stderr);
}

struct Options {
  std::string server = "ours";
  double window_s = 5;
  long soak = 0;
  std::string workdir;
  long anchor_reply_size = 0;
  bool reply_size_only = false; // print command_reply_bytes and stop
  std::string host = WENDAL_HOST_PATH;
  std::string plugin = WENDAL_PLUGIN_PATH;
};

// The server under test, started with a web root of its own.
class Server {
public:
  bool start(const Options &o, int port, const std::string &root) {
    port_ = port;
    if (o.server == "ours") {
      std::string ini = root + "/../wendal.ini";
      std::ofstream(ini) << "[wendal_www]\nport=" << port << "\nwwwroot=" << root << "/\n";
      if (!child_.start({o.host, "--plugin", o.plugin, "--ini", ini, "--quiet"}) ||
          !child_.wait_for_output("Press Ctrl-C", 10000))
        return false;
    } else {
      if (!child_.start({WENDAL_ANCHOR_PATH, "--port", std::to_string(port), "--root", root,
                         "--reply-size", std::to_string(o.anchor_reply_size)}) ||
          !child_.wait_for_output("ready", 10000))
        return false;
    }
    usleep(300000);
    return true;
  }
  pid_t pid() { return child_.pid(); }
  int port() const { return port_; }
  void stop() {
    child_.signal(SIGTERM);
    int st = 0;
    child_.wait_exit(10000, &st);
  }
  std::string err() { return child_.err(); }

private:
  ChildProcess child_;
  int port_ = 0;
};

// Asks for target once on a new connection; the raw reply or empty.
std::string fetch(int port, const std::string &target, int timeout_ms) {
  HttpConn c;
  std::string raw;
  if (!c.connect(port, 5000) || !c.send(get_request(target)) || !c.read_reply(raw, timeout_ms))
    return std::string();
  return raw;
}

// CPU per tick over the next window_s seconds while work() runs (called
// until the window ends), in microseconds.
template <class Work> double cpu_per_tick(pid_t pid, double window_s, Work work) {
  const long long t0 = now_us();
  const long long c0 = cpu_ns(pid);
  while (now_us() - t0 < (long long)(window_s * 1e6))
    work();
  const long long t1 = now_us();
  const long long c1 = cpu_ns(pid);
  const double ticks = (double)(t1 - t0) / 1000.0 / kTickMs;
  return (double)(c1 - c0) / 1000.0 / ticks;
}

struct Poller {
  HttpConn conn;
  long long next_send = 0;
  long long sent_at = 0;
  bool in_flight = false;
};

// 100 kept-alive connections: idle, then polling the command URL at 10 Hz.
bool idle_and_poll(Server &s, const Options &o, const char *prefix, const std::string &want) {
  const pid_t pid = s.pid();
  // The process with no connection at all: what a tick costs anyway (the
  // host's own timer and message loop), for the figures below.
  std::vector<double> idle0;
  for (int w = 0; w < 3; w++)
    idle0.push_back(cpu_per_tick(pid, o.window_s, [] { usleep(50000); }));
  row(prefix, "cpu_us_per_tick_idle0", median(idle0), "us");
  const long long rss0 = rss_bytes(pid);
  std::vector<std::unique_ptr<Poller>> cs;
  std::string raw;
  for (int i = 0; i < kClients; i++) {
    cs.emplace_back(new Poller);
    if (!cs.back()->conn.connect(s.port(), 10000) || !cs.back()->conn.send(get_request(kCommand)) ||
        !cs.back()->conn.read_reply(raw, 10000)) {
      note("bench_load: client %s%lld could not connect and ask\n", "", i);
      return false;
    }
  }
  usleep(500000);
  row(prefix, "conn_memory_bytes", (double)(rss_bytes(pid) - rss0) / kClients, "bytes");

  std::vector<double> idle;
  for (int w = 0; w < 3; w++)
    idle.push_back(cpu_per_tick(pid, o.window_s, [] { usleep(50000); }));
  row(prefix, "cpu_us_per_tick_idle100", median(idle), "us");

  // Polling: every client every 100 ms, staggered over the period.
  const long long period = 100000;
  const long long start = now_us();
  for (int i = 0; i < kClients; i++)
    cs[i]->next_send = start + period * i / kClients;
  std::vector<double> latency_ms;
  long wrong = 0, errors = 0;
  auto step = [&] {
    const long long now = now_us();
    for (auto &c : cs) {
      if (!c->in_flight && now >= c->next_send) {
        if (!c->conn.send(get_request(kCommand))) {
          errors++;
          c->next_send = now + period;
          continue;
        }
        c->sent_at = now;
        c->in_flight = true;
        c->next_send += period;
        if (c->next_send < now) c->next_send = now;
      }
    }
    for (auto &c : cs) {
      if (c->in_flight && c->conn.read_reply(raw, 0)) {
        latency_ms.push_back((double)(now_us() - c->sent_at) / 1000.0);
        if (!same_reply(raw, want)) wrong++;
        c->in_flight = false;
      }
    }
    // Wait for a reply to arrive (or the next send, at most half a
    // millisecond): a reply is seen when it comes, so the latency is the
    // server's and not this loop's.
    std::vector<pollfd> fds;
    for (auto &c : cs)
      if (c->in_flight) fds.push_back(pollfd{c->conn.fd(), POLLIN, 0});
    const timespec half = {0, 500000};
    ppoll(fds.data(), fds.size(), &half, nullptr);
  };
  while (now_us() - start < 1000000) // a second of warm-up, not counted
    step();
  latency_ms.clear();
  std::vector<double> poll;
  for (int w = 0; w < 3; w++)
    poll.push_back(cpu_per_tick(pid, o.window_s, step));
  row(prefix, "cpu_us_per_tick_poll100", median(poll), "us");
  row(prefix, "latency_ticks_p50", percentile(latency_ms, 0.50) / kTickMs, "ticks");
  row(prefix, "latency_ticks_p99", percentile(latency_ms, 0.99) / kTickMs, "ticks");
  if (wrong || errors)
    note("bench_load: %spoll: %lld replies differed or sends failed\n", prefix, wrong + errors);
  return true;
}

// The 1 MiB file on one connection: bytes per 20 ms pass, from its time.
void file_rate(Server &s, const char *prefix, const std::string &content) {
  const long long t0 = now_us();
  const std::string raw = fetch(s.port(), "/big.bin", 60000);
  const long long t1 = now_us();
  if (reply_body(raw) != content) {
    note("bench_load: %sfile: the 1 MiB file did not arrive whole\n", prefix);
    return;
  }
  const double passes = (double)(t1 - t0) / 1000.0 / kTickMs;
  row(prefix, "file_ms", (double)(t1 - t0) / 1000.0, "ms");
  row(prefix, "file_bytes_per_pass", (double)kFileSize / std::max(passes, 1.0), "bytes");
}

// 1000 small requests written at once on one connection.
void pipeline(Server &s, const char *prefix) {
  HttpConn c;
  if (!c.connect(s.port(), 10000)) return;
  std::string all;
  for (int i = 0; i < 1000; i++)
    all += get_request("/_/NTRACK");
  const long long t0 = now_us();
  if (!c.send(all)) return;
  std::string raw;
  int got = 0;
  while (got < 1000 && c.read_reply(raw, 60000))
    got++;
  const long long t1 = now_us();
  if (got < 1000) {
    note("bench_load: %spipeline: only %lld of 1000 replies within a minute\n", prefix, got);
    return;
  }
  row(prefix, "pipeline1000_ms", (double)(t1 - t0) / 1000.0, "ms");
}

// 100 connections opened at once, each asking once: until the last reply.
void burst(Server &s, const char *prefix, const std::string &want) {
  std::atomic<int> answered{0}, right{0};
  std::vector<long long> done(kClients, 0);
  const long long t0 = now_us();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&, i] {
      HttpConn c;
      std::string raw;
      if (c.connect(s.port(), 120000) && c.send(get_request(kCommand)) &&
          c.read_reply(raw, 120000)) {
        done[i] = now_us();
        answered++;
        if (same_reply(raw, want)) right++;
      }
    });
  }
  for (auto &t : threads)
    t.join();
  if (answered < kClients || right < kClients) {
    note("bench_load: %sburst: %lld of 100 answered rightly within two minutes\n", prefix,
         right.load());
    return;
  }
  row(prefix, "burst100_ms", (double)(*std::max_element(done.begin(), done.end()) - t0) / 1000.0,
      "ms");
}

// replies from 100 clients, each asking again as soon as its reply is in.
void soak(Server &s, long replies, const std::string &want) {
  const pid_t pid = s.pid();
  std::vector<std::unique_ptr<Poller>> cs;
  for (int i = 0; i < kClients; i++) {
    cs.emplace_back(new Poller);
    if (!cs.back()->conn.connect(s.port(), 10000)) return;
  }
  long sent = 0, right = 0, done = 0;
  long long rss_early = -1;
  const long early_mark = replies / 10;
  std::string raw;
  const long long t0 = now_us();
  long long last_progress = t0;
  while (done < replies && now_us() - last_progress < 30000000) {
    bool moved = false;
    for (auto &c : cs) {
      if (!c->in_flight && sent < replies) {
        if (c->conn.send(get_request(kCommand))) {
          c->in_flight = true;
          sent++;
        }
      }
      if (c->in_flight && c->conn.read_reply(raw, 0)) {
        c->in_flight = false;
        done++;
        moved = true;
        if (same_reply(raw, want)) right++;
        if (done == early_mark) rss_early = rss_bytes(pid);
      }
    }
    if (moved)
      last_progress = now_us();
    else
      usleep(200);
  }
  const long long rss_end = rss_bytes(pid);
  fprintf(stderr, "bench_load: soak: %ld replies in %.1f s\n", done, (double)(now_us() - t0) / 1e6);
  row("", "soak_replies", (double)replies, "replies");
  row("", "soak_growth_bytes", (double)(rss_end - rss_early), "bytes");
  row("", "soak_lost_replies", (double)(replies - right), "replies");
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--server") o.server = argv[i + 1];
    if (a == "--window-s") o.window_s = atof(argv[i + 1]);
    if (a == "--soak") o.soak = atol(argv[i + 1]);
    if (a == "--workdir") o.workdir = argv[i + 1];
    if (a == "--anchor-reply-size") o.anchor_reply_size = atol(argv[i + 1]);
    if (a == "--reply-size-only") o.reply_size_only = atoi(argv[i + 1]) != 0;
    if (a == "--host") o.host = argv[i + 1];
    if (a == "--plugin") o.plugin = argv[i + 1];
  }
  if ((o.server != "ours" && o.server != "anchor") || o.window_s <= 0) {
    fprintf(stderr,
            "usage: %s --server ours|anchor [--window-s S] [--soak N] [--workdir DIR] "
            "[--anchor-reply-size N] [--reply-size-only 1]\n",
            argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string dir = o.workdir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/wendal-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  const std::string root = dir + "/root";
  mkdir(root.c_str(), 0755);
  std::string content(kFileSize, '\0');
  unsigned x = 12345;
  for (char &ch : content) {
    x = x * 1103515245u + 12345u;
    ch = (char)(x >> 16);
  }
  std::ofstream(root + "/big.bin", std::ios::binary) << content;
  std::ofstream(root + "/index.html") << "<html></html>\n";

  const char *prefix = o.server == "ours" ? "" : "anchor_";
  g_whole_reply = o.server == "ours";
  Server s;
  if (!s.start(o, free_port(), root)) {
    fprintf(stderr, "bench_load: the server did not start: %s\n", s.err().c_str());
    return 1;
  }
  // The reference reply: the meters of the stopped session have settled.
  sleep(2);
  const std::string want = fetch(s.port(), kCommand, 10000);
  if (want.empty()) {
    fprintf(stderr, "bench_load: no reply to %s\n", kCommand);
    s.stop();
    return 1;
  }
  if (o.server == "ours") row("", "command_reply_bytes", (double)reply_body(want).size(), "bytes");
  if (o.reply_size_only) {
    s.stop();
    if (o.workdir.empty()) system(("rm -rf '" + dir + "'").c_str());
    return 0;
  }

  bool ok = idle_and_poll(s, o, prefix, want);
  file_rate(s, prefix, content);
  pipeline(s, prefix);
  burst(s, prefix, want);
  if (o.soak > 0 && o.server == "ours") soak(s, o.soak, want);
  s.stop();
  if (o.workdir.empty()) system(("rm -rf '" + dir + "'").c_str());
  return ok ? 0 : 1;
}
