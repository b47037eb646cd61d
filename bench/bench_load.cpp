// Load measurements of a server process on loopback, printed as rows
// "name<TAB>value<TAB>unit". The server is ours (the plug-in on the stand-in
// host's parts, pumped by bench_pump_host), the anchor (another embedded
// HTTP server pumped the same way, rows anchor_) or the limit (bench_limit,
// a bare epoll loop on the same pump that answers every request with one
// fixed reply, rows limit_; and as a plug-in of the same host program as
// ours, rows limithost_). Every server writes the time of each of its
// passes to a shared file (pass_stats.h), which this program reads. Every
// request is the same for all of them, and so is the command reply: the
// anchors and the limits serve the reply ours gave to the command URL
// (--reply-file; the anchor its body under its own headers).
//
// --part paired (the default), for each server: process CPU per 20 ms tick
// and the mean pass with no connection, with 100 idle kept-alive
// connections and with 100 clients polling the command URL at 10 Hz
// (median of three windows each for the CPU), the reply latency under that
// poll, the system calls per request under it (perf's tracepoints, else
// strace -c; the pump's own sleep left out), memory per connection, the 1 MiB file on one
// connection (the anchor from its descriptor and from a memory buffer), 1000 pipelined requests on
// one connection, 100 connections opened at once, 100 clients pipelining the command URL, and (ours
// only) a soak of many replies from 100 clients, every reply compared byte for byte.
//
// --part hostile (ours only): on a session of 512 tracks, 99 hostile
// clients beside one legitimate client polling the command URL at 10 Hz,
// each load in a server of its own: the longest pass, the legitimate
// client's p99 latency and the peak memory. Then 100 slow clients beside a
// well-behaved one (its longest wait), and 20 connections guessing Basic
// credentials (wrong guesses answered per second).
//
// usage: bench_load --server ours|anchor|anchorhost|limit|limithost
//        [--part paired|hostile|stream|flood|poll] [--window-s S]
//        [--soak N] [--workdir DIR] [--reply-file FILE] [--reply-out FILE]
//        [--hostile-s S] [--slowloris-s S] [--syscalls 0|1] [--host FILE --plugin FILE]
//        [--only LOAD] [--cpu-slot 0-4]
// --part flood runs the pipelining flood alone, over the whole window (for a
// profiler attached to the server, whose pid it prints). --part poll runs
// only the idle and polling windows (any server), to compare servers one at
// a time on a quiet machine.
// --cpu-slot K (paired, flood, poll) pins the server to the K-th of the last
// five processors and keeps the load program's threads off all five.
// --only LOAD (--part hostile) runs that hostile load alone (listing,
// tracklist, peakinfo, undo, file, browser, slowloris or guesses).
// --reply-out FILE (ours) writes ours' reply to the command URL to FILE,
// prints command_reply_bytes and stops. --host and --plugin run another
// build of bench_pump_host and the plug-in.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_change.h"
#include "bench/hostile_requests.h"
#include "bench/pass_stats.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/http_client.h"
#include "tests/loopback_client.h"

namespace {

const char kCommand[] = "/_/TRANSPORT;NTRACK;TRACK";
// Processors set aside for the servers of load programs that run side by
// side (ours, the anchor in the host and alone, the limit alone and in the
// host): --cpu-slot 0-4.
const int kServerCpus = 5;
const int kClients = 100;
const int kHostile = 99; // beside the legitimate client: every slot taken
const int kHostileTracks = 512;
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

// A field of /proc/PID/status in bytes (VmRSS, VmHWM), or -1.
long long status_bytes(pid_t pid, const char *field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return atoll(line.c_str() + n + 1) * 1024;
  return -1;
}

long long rss_bytes(pid_t pid) {
  return status_bytes(pid, "VmRSS");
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

// Whether a reply is the reference one: byte for byte for ours and the
// limit; the anchor's carry a Date header, so only its body is compared.
bool g_whole_reply = true;
bool same_reply(const std::string &raw, const std::string &want) {
  return g_whole_reply ? raw == want : reply_body(raw) == reply_body(want);
}

void row(const char *prefix, const std::string &name, double value, const char *unit) {
  printf("%s%s\t%.6g\t%s\n", prefix, name.c_str(), value, unit);
  fflush(stdout);
}

void note(const char *fmt, const std::string &a = "", long long b = 0) {
  fprintf(stderr, fmt, a.c_str(), b);
  fflush(stderr);
}

struct Options {
  std::string server = "ours";
  std::string part = "paired";
  double window_s = 5;
  double hostile_s = 4;
  double slowloris_s = 10;
  bool syscalls = true;
  long soak = 0;
  std::string workdir;
  std::string reply_file; // the anchor's and the limit's command reply
  std::string reply_out;  // ours: where its command reply goes
  std::string host = WENDAL_PUMP_HOST_PATH;
  std::string plugin = WENDAL_PLUGIN_PATH;
  std::string only;  // --part hostile: this load alone (empty: every one)
  int cpu_slot = -1; // paired, flood, poll: the server's processor slot (-1: not pinned)
};

// The pass figures of a running server.
class PassView {
public:
  bool open(const std::string &path) {
    s_ = map_pass_stats(path.c_str(), false);
    return s_ != nullptr;
  }
  // Zeroes the figures: the server does it before its next pass. False when
  // no pass begins within timeout_ms (the figures then hold earlier passes).
  bool reset(int timeout_ms = 5000) {
    if (!s_) return false;
    const uint64_t asked = s_->reset_asked.fetch_add(1) + 1;
    const long long deadline = now_us() + timeout_ms * 1000LL;
    while (s_->reset_done.load() != asked) {
      if (now_us() > deadline) return false;
      usleep(500);
    }
    return true;
  }
  uint64_t passes() const { return s_ ? s_->passes.load() : 0; }
  double mean_us() const {
    const uint64_t n = passes();
    return n ? (double)s_->sum_ns.load() / (double)n / 1000.0 : 0.0;
  }
  // The time of the passes since the reset, summed.
  double sum_us() const { return s_ ? (double)s_->sum_ns.load() / 1000.0 : 0.0; }
  // The longest pass since the reset, the one under way as long as it has
  // lasted so far.
  double worst_ms() const {
    if (!s_) return 0;
    uint64_t worst = s_->max_ns.load();
    const uint64_t started = s_->started_ns.load();
    if (started) worst = std::max(worst, pass_clock_ns() - started);
    return (double)worst / 1e6;
  }
  // The longest processor time of the server's thread in a pass since the
  // reset (the pass under way not counted).
  double worst_cpu_ms() const { return s_ ? (double)s_->max_cpu_ns.load() / 1e6 : 0; }

private:
  PassStats *s_ = nullptr;
};

struct ServerSetup {
  int tracks = 8;
  std::string ini_extra; // more lines of ours' settings
  std::string files = "fd";
  bool change = false;   // ours: bench_pump_host makes a change on SIGUSR1 (host_change.h)
  bool pass_cpu = false; // ours: the processor time of the longest pass as well
};

// The server under test, started with the web root of dir and a pass
// figures file of its own.
class Server {
public:
  bool start(const Options &o, const ServerSetup &setup, const std::string &dir) {
    static int serial = 0;
    const std::string n = std::to_string(++serial);
    port_ = free_port();
    const std::string root = dir + "/root", stats = dir + "/pass_stats." + n;
    std::vector<std::string> argv;
    if (o.server == "ours" || o.server == "anchorhost" || o.server == "limithost") {
      const std::string ini = dir + "/wendal." + n + ".ini";
      if (o.server == "ours")
        std::ofstream(ini) << "[wendal_www]\nport=" << port_ << "\nwwwroot=" << root << "/\n"
                           << setup.ini_extra;
      else if (o.server == "limithost")
        std::ofstream(ini) << "[bench_limit]\nport=" << port_ << "\nreply_file=" << o.reply_file
                           << "\n";
      else
        std::ofstream(ini) << "[bench_anchor]\nport=" << port_ << "\nroot=" << root
                           << "\nreply_file=" << o.reply_file << "\nfiles=" << setup.files << "\n";
      argv = {o.host,
              "--plugin",
              o.server == "ours"        ? o.plugin
              : o.server == "limithost" ? std::string(WENDAL_LIMIT_PLUGIN_PATH)
                                        : std::string(WENDAL_ANCHOR_PLUGIN_PATH),
              "--ini",
              ini,
              "--tracks",
              std::to_string(setup.tracks),
              "--pass-stats",
              stats,
              "--pass-cpu",
              setup.pass_cpu ? "1" : "0"};
      if (setup.change) {
        change_path_ = dir + "/change." + n;
        argv.push_back("--change-file");
        argv.push_back(change_path_);
      }
    } else if (o.server == "anchor") {
      argv = {WENDAL_ANCHOR_PATH, "--port",  std::to_string(port_),
              "--root",           root,      "--reply-file",
              o.reply_file,       "--files", setup.files,
              "--pass-stats",     stats};
    } else {
      argv = {WENDAL_LIMIT_PATH, "--port", std::to_string(port_), "--reply-file", o.reply_file,
              "--pass-stats",    stats};
    }
    if (!child_.start(argv) || !child_.wait_for_output("ready", 10000)) return false;
    usleep(300000);
    return view_.open(stats);
  }
  pid_t pid() { return child_.pid(); }
  int port() const { return port_; }
  PassView &passes() { return view_; }
  const std::string &change_path() const { return change_path_; }
  void stop() {
    child_.signal(SIGTERM);
    int st = 0;
    if (!child_.wait_exit(10000, &st)) kill_now();
  }
  // For a server that may be inside a pass of many seconds.
  void kill_now() {
    child_.signal(SIGKILL);
    int st = 0;
    child_.wait_exit(10000, &st);
  }
  std::string err() { return child_.err(); }

private:
  ChildProcess child_;
  int port_ = 0;
  PassView view_;
  std::string change_path_;
};

// Asks for target once on a new connection; the raw reply or empty.
std::string fetch(int port, const std::string &target, int timeout_ms,
                  const std::string &extra = "") {
  HttpConn c;
  std::string raw;
  if (!c.connect(port, 5000) || !c.send(get_request(target, extra)) ||
      !c.read_reply(raw, timeout_ms))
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

// System calls of the process while work() runs for window_s seconds; the
// pump's sleeps (clock_nanosleep, nanosleep) are the host's and are left out.
// Counted by perf's system call tracepoints where perf may attach: strace
// stops the process at every call (about 180 us each here), which makes a
// pass's time bound cut in and changes what is measured. strace -c -f is the
// fallback. -1 when neither can attach.
bool open_fifo(const std::string &path, int flags, int timeout_ms, int *fd) {
  const long long t0 = now_us();
  for (;;) {
    *fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (*fd >= 0 || errno != ENXIO || now_us() - t0 > timeout_ms * 1000LL) return *fd >= 0;
    usleep(2000);
  }
}

// Sends a control word to perf and waits for its "ack".
bool perf_control(int ctl, int ack, const char *word) {
  const std::string line = std::string(word) + "\n";
  if (write(ctl, line.data(), line.size()) != (ssize_t)line.size()) return false;
  pollfd p = {ack, POLLIN, 0};
  char buf[64];
  return poll(&p, 1, 5000) > 0 && read(ack, buf, sizeof buf) > 0;
}

template <class Work>
long long count_syscalls_perf(pid_t pid, const std::string &dir, double window_s, Work work,
                              std::string *detail) {
  static const char *const kCalls[] = {"recvfrom", "sendto", "epoll_wait", "read", "write"};
  const std::string base = dir + "/perf." + std::to_string(pid);
  const std::string ctl_path = base + ".ctl", ack_path = base + ".ack", out = base + ".out";
  unlink(ctl_path.c_str());
  unlink(ack_path.c_str());
  if (mkfifo(ctl_path.c_str(), 0600) != 0 || mkfifo(ack_path.c_str(), 0600) != 0) return -1;
  std::string events = "raw_syscalls:sys_enter,syscalls:sys_enter_clock_nanosleep,"
                       "syscalls:sys_enter_nanosleep";
  for (const char *c : kCalls)
    events += std::string(",syscalls:sys_enter_") + c;
  ChildProcess perf;
  long long total = -1;
  int ack = -1, ctl = -1;
  // Events start disabled and count only between "enable" and "disable",
  // which bracket the window exactly.
  const std::string cmd = "exec perf stat -x, -o '" + out + "' -D -1 --control 'fifo:" + ctl_path +
                          "," + ack_path + "' -e " + events + " -p " + std::to_string(pid) +
                          " 2>&1";
  if (perf.start({"/bin/sh", "-c", cmd}) && open_fifo(ack_path, O_RDONLY, 0, &ack) &&
      open_fifo(ctl_path, O_WRONLY, 5000, &ctl) && perf_control(ctl, ack, "enable")) {
    const long long t0 = now_us();
    while (now_us() - t0 < (long long)(window_s * 1e6))
      work();
    if (perf_control(ctl, ack, "disable")) total = 0;
  }
  if (ctl >= 0) close(ctl);
  if (ack >= 0) close(ack);
  int status = 0;
  if (perf.running()) {
    perf.signal(SIGINT);
    if (!perf.wait_exit(10000, &status)) total = -1;
  }
  if (total == 0) {
    // "count,unit,event,..." per line; "<not counted>" when an event failed.
    std::ifstream f(out);
    std::string line;
    std::map<std::string, long long> n;
    while (std::getline(f, line)) {
      const size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
      if (line.empty() || line[0] == '#' || c == std::string::npos) continue;
      if (line[0] < '0' || line[0] > '9') {
        total = -1;
        break;
      }
      n[line.substr(b + 1, c - b - 1)] = atoll(line.c_str());
    }
    if (total == 0 && n.count("raw_syscalls:sys_enter")) {
      total = n["raw_syscalls:sys_enter"] - n["syscalls:sys_enter_clock_nanosleep"] -
              n["syscalls:sys_enter_nanosleep"];
      *detail += " (perf)";
      for (const char *k : kCalls)
        *detail +=
            std::string(" ") + k + "=" + std::to_string(n[std::string("syscalls:sys_enter_") + k]);
    } else {
      total = -1;
    }
  }
  unlink(ctl_path.c_str());
  unlink(ack_path.c_str());
  unlink(out.c_str());
  return total;
}

template <class Work>
long long count_syscalls_strace(pid_t pid, const std::string &dir, double window_s, Work work,
                                std::string *detail) {
  const std::string out = dir + "/strace." + std::to_string(pid);
  ChildProcess st;
  // strace names each thread it attaches to on its standard error.
  if (!st.start({"/bin/sh", "-c",
                 "exec strace -c -f -o '" + out + "' -p " + std::to_string(pid) + " 2>&1"}) ||
      !st.wait_for_output("attached", 5000)) {
    note("bench_load: strace could not attach: %s\n", st.out());
    return -1;
  }
  const long long t0 = now_us();
  while (now_us() - t0 < (long long)(window_s * 1e6))
    work();
  st.signal(SIGINT);
  int status = 0;
  if (!st.wait_exit(10000, &status)) return -1;
  std::ifstream f(out);
  std::string line;
  long long total = 0;
  *detail += " (strace)";
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
      w.push_back(t);
    // "% time seconds usecs/call calls [errors] syscall"; not the total.
    if (w.size() < 5 || w[0][0] == '%' || w[0][0] == '-' || w.back() == "total") continue;
    const std::string &name = w.back();
    const long long calls = atoll(w[3].c_str());
    if (name == "clock_nanosleep" || name == "nanosleep") continue;
    total += calls;
    *detail += " " + name + "=" + std::to_string(calls);
  }
  unlink(out.c_str());
  return total;
}

struct Poller {
  HttpConn conn;
  long long next_send = 0;
  long long sent_at = 0;
  bool in_flight = false;
};

// 100 kept-alive connections: idle, then polling the command URL at 10 Hz.
bool idle_and_poll(Server &s, const Options &o, const char *prefix, const std::string &want,
                   const std::string &dir) {
  const pid_t pid = s.pid();
  PassView &passes = s.passes();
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
  passes.reset();
  for (int w = 0; w < 3; w++)
    idle.push_back(cpu_per_tick(pid, o.window_s, [] { usleep(50000); }));
  row(prefix, "cpu_us_per_tick_idle100", median(idle), "us");
  row(prefix, "pass_us_idle100", passes.mean_us(), "us");

  // Polling: every client every 100 ms, staggered over the period.
  const long long period = 100000;
  const long long start = now_us();
  for (int i = 0; i < kClients; i++)
    cs[i]->next_send = start + period * i / kClients;
  std::vector<double> latency_ms;
  long wrong = 0, errors = 0, replies = 0;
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
        replies++;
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
  passes.reset();
  for (int w = 0; w < 3; w++)
    poll.push_back(cpu_per_tick(pid, o.window_s, step));
  row(prefix, "cpu_us_per_tick_poll100", median(poll), "us");
  row(prefix, "pass_us_poll100", passes.mean_us(), "us");
  row(prefix, "latency_ticks_p50", percentile(latency_ms, 0.50) / kTickMs, "ticks");
  row(prefix, "latency_ticks_p99", percentile(latency_ms, 0.99) / kTickMs, "ticks");
  if (o.syscalls) {
    // The same poll, its system calls counted: its replies against them.
    std::string detail;
    const long before = replies;
    long long calls = count_syscalls_perf(pid, dir, o.window_s, step, &detail);
    long counted = replies - before;
    if (calls < 0) {
      detail.clear();
      const long again = replies;
      calls = count_syscalls_strace(pid, dir, o.window_s, step, &detail);
      counted = replies - again;
    }
    if (calls >= 0 && counted > 0) {
      row(prefix, "syscalls_per_request_poll100", (double)calls / (double)counted, "calls");
      fprintf(stderr, "bench_load: %ssyscalls under the poll: %lld for %ld replies:%s\n", prefix,
              calls, counted, detail.c_str());
    }
  }
  if (wrong || errors)
    note("bench_load: %spoll: %lld replies differed or sends failed\n", prefix, wrong + errors);
  return true;
}

// The 1 MiB file on one connection: bytes per 20 ms pass, from its time.
void file_rate(Server &s, const char *prefix, const std::string &content,
               const std::string &suffix = "") {
  const long long t0 = now_us();
  const std::string raw = fetch(s.port(), "/big.bin", 60000);
  const long long t1 = now_us();
  if (reply_body(raw) != content) {
    note("bench_load: %sfile: the 1 MiB file did not arrive whole\n", prefix);
    return;
  }
  const double passes = (double)(t1 - t0) / 1000.0 / kTickMs;
  row(prefix, "file_ms" + suffix, (double)(t1 - t0) / 1000.0, "ms");
  row(prefix, "file_bytes_per_pass" + suffix, (double)kFileSize / std::max(passes, 1.0), "bytes");
}

// Writes out and reads until want_bytes have come (or timeout_ms), on a
// non-blocking socket; what came goes to in (when keep) or is only counted.
bool exchange(int fd, const std::string &out, size_t want_bytes, int timeout_ms, std::string *in) {
  size_t sent = 0, got = 0;
  char buf[65536];
  const long long deadline = now_us() + timeout_ms * 1000LL;
  while (got < want_bytes) {
    const long long left = (deadline - now_us()) / 1000;
    if (left <= 0) return false;
    pollfd p = {fd, (short)(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, (int)std::min(left, 100LL)) <= 0) continue;
    if (sent < out.size() && (p.revents & POLLOUT)) {
      const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += (size_t)w;
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (r > 0) {
        got += (size_t)r;
        if (in) in->append(buf, (size_t)r);
      }
    }
  }
  return true;
}

// 1000 command requests written at once on one connection: until the last
// reply is in, every reply checked. A server that takes more than 10 s is
// timed by the replies it gave by then (the row extrapolates to 1000).
void pipeline(Server &s, const char *prefix, const std::string &want) {
  HttpConn c;
  if (!c.connect(s.port(), 10000)) return;
  std::string all;
  for (int i = 0; i < 1000; i++)
    all += get_request(kCommand);
  std::string in;
  in.reserve(1000 * want.size());
  const long long t0 = now_us();
  const bool whole = exchange(c.fd(), all, 1000 * want.size(), 10000, &in);
  const long long t1 = now_us();
  const size_t got = in.size() / want.size();
  if (got < 10) {
    note("bench_load: %spipeline: only %lld of 1000 replies within 10 s\n", prefix, (long long)got);
    return;
  }
  for (size_t at = 0; at + want.size() <= in.size(); at += want.size())
    if (!same_reply(in.substr(at, want.size()), want)) {
      note("bench_load: %spipeline: reply %lld differs\n", prefix, (long long)(at / want.size()));
      return;
    }
  if (!whole)
    note("bench_load: %spipeline: %lld of 1000 replies within 10 s; the row extrapolates\n", prefix,
         (long long)got);
  row(prefix, "pipeline1000_ms", (double)(t1 - t0) / 1000.0 * 1000.0 / (double)got, "ms");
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

// 100 clients pipelining the command URL, each with up to 256 requests
// outstanding, over window_s seconds after half a second of warm-up: the
// replies per second (counted by their bytes, all replies being of one
// size) and the longest pass meanwhile. The first reply of each connection
// is checked.
void flood(Server &s, const char *prefix, const std::string &want, double window_s) {
  const int kThreads = 4, kDepth = 256, kBlock = 16;
  std::string block;
  for (int i = 0; i < kBlock; i++)
    block += get_request(kCommand);
  std::atomic<bool> stop{false};
  std::atomic<long long> bytes{0};
  std::atomic<int> bad{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const int n = kClients / kThreads + (t < kClients % kThreads);
      std::vector<std::unique_ptr<HttpConn>> cs;
      std::vector<long long> sent(n, 0), got(n, 0);
      std::vector<size_t> partial(n, 0); // of the block being written
      std::vector<std::string> first(n);
      for (int i = 0; i < n; i++) {
        cs.emplace_back(new HttpConn);
        if (!cs.back()->connect(s.port(), 10000)) {
          failed++;
          return;
        }
      }
      std::vector<pollfd> fds(n);
      char buf[65536];
      while (!stop) {
        for (int i = 0; i < n; i++) {
          const long long outstanding = sent[i] - got[i] / (long long)want.size();
          fds[i] = {cs[i]->fd(), (short)(POLLIN | (outstanding + kBlock <= kDepth ? POLLOUT : 0)),
                    0};
        }
        if (poll(fds.data(), fds.size(), 5) <= 0) continue;
        for (int i = 0; i < n; i++) {
          if (fds[i].revents & POLLOUT) {
            const ssize_t w = ::send(fds[i].fd, block.data() + partial[i],
                                     block.size() - partial[i], MSG_NOSIGNAL);
            if (w > 0) {
              partial[i] += (size_t)w;
              if (partial[i] == block.size()) {
                partial[i] = 0;
                sent[i] += kBlock;
              }
            }
          }
          if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = recv(fds[i].fd, buf, sizeof buf, 0);
            if (r > 0) {
              if (first[i].size() < want.size())
                first[i].append(buf, std::min((size_t)r, want.size() - first[i].size()));
              got[i] += r;
              bytes += r;
            }
          }
        }
      }
      for (int i = 0; i < n; i++)
        if (first[i].size() == want.size() && !same_reply(first[i], want)) bad++;
    });
  }
  usleep(500000);
  s.passes().reset();
  const long long b0 = bytes, t0 = now_us();
  usleep((useconds_t)(window_s * 1e6));
  const long long b1 = bytes, t1 = now_us();
  const double worst = s.passes().worst_ms();
  const double pass_us = s.passes().sum_us();
  stop = true;
  for (auto &t : threads)
    t.join();
  if (failed) {
    note("bench_load: %sflood: %lld clients could not connect\n", prefix, failed.load());
    return;
  }
  if (bad) note("bench_load: %sflood: %lld first replies differed\n", prefix, bad.load());
  row(prefix, "flood_replies_per_s",
      (double)(b1 - b0) / (double)want.size() / ((double)(t1 - t0) / 1e6), "replies");
  row(prefix, "flood_worst_pass_ms", worst, "ms");
  // The server's time per reply, the passes' time summed: a cheaper request
  // shows here also when something else bounds the rate.
  if (b1 > b0)
    row(prefix, "flood_pass_ns_per_reply",
        pass_us * 1000.0 / ((double)(b1 - b0) / (double)want.size()), "ns");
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

// ---- Hostile loads (ours only) ----

// One hostile client: writes its request over and over as fast as the
// server takes it (pipelined) and throws the replies away, or (fetch loop)
// sends the next request as soon as the last reply is in, as a browser's
// fetch loop over a kept-alive connection does. It connects again when the
// server closes.
void hostile_client(int port, const std::string &request, bool pipelined,
                    const std::atomic<bool> &stop) {
  HttpConn c;
  std::string raw;
  size_t at = 0;
  char buf[65536];
  while (!stop) {
    if (!c.is_open() && !c.connect(port, 200)) {
      usleep(1000);
      continue;
    }
    if (!pipelined) {
      if (!c.send(request)) {
        c.close();
        continue;
      }
      while (!stop && !c.read_reply(raw, 50))
        if (!c.is_open() || c.wait_closed(0)) break;
      if (c.wait_closed(0)) c.close();
      continue;
    }
    pollfd p = {c.fd(), POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (p.revents & POLLOUT) {
      const ssize_t w = ::send(c.fd(), request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (w > 0) at = (at + (size_t)w) % request.size();
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = recv(c.fd(), buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        c.close();
        at = 0;
      }
    }
  }
}

// The server on a processor of its own, the load program's threads created
// from now on (and its calling thread) on the others, as long as it lives:
// clients on the LAN do not take the host's processor, and 100 busy client
// threads on the same processors would otherwise preempt the server in the
// middle of its passes, which then last as long as the scheduler makes
// them. The server takes the processor `slot` places below the last one
// allowed, and the load program keeps off the last `reserved`, so that the
// servers of load programs running side by side (each its own slot) have a
// processor each that no client thread takes. Nothing changes on a machine
// with too few processors.
class CpuApart {
public:
  explicit CpuApart(pid_t server, int slot = 0, int reserved = 1) {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &saved_)) cpus.push_back(c);
    const int n = (int)cpus.size();
    if (slot < 0 || slot >= reserved || n < reserved + 1) return;
    cpu_set_t one, rest;
    CPU_ZERO(&one);
    CPU_ZERO(&rest);
    CPU_SET(cpus[(size_t)(n - 1 - slot)], &one);
    for (int i = 0; i < n - reserved; i++)
      CPU_SET(cpus[(size_t)i], &rest);
    if (sched_setaffinity(server, sizeof one, &one) != 0) return;
    apart_ = sched_setaffinity(0, sizeof rest, &rest) == 0;
  }
  ~CpuApart() {
    if (apart_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  CpuApart(const CpuApart &) = delete;
  CpuApart &operator=(const CpuApart &) = delete;

private:
  cpu_set_t saved_;
  bool apart_ = false;
};

struct HostileLoad {
  const char *name;
  std::string request;
  bool pipelined;
};

// Each load in a fresh server (a pass of ours may last many seconds, and
// the server is killed at the end of the window): the legitimate client
// connects first and polls the command URL at 10 Hz, then 99 hostile
// clients run for window_s seconds.
void hostile_loads(const Options &o, const std::string &dir) {
  const std::vector<HostileLoad> loads = {
      {"listing", get_request("/_/TRACK"), true},
      {"tracklist", hostile::command_list("TRACK"), true},
      {"peakinfo", hostile::peak_gets(kHostileTracks), true},
      {"undo", hostile::command_list("SET/UNDO/a", 724), true},
      {"file", get_request("/big.bin"), true},
      {"browser", hostile::command_list("SET/UNDO/a", 724), false},
  };
  double worst_all = 0, worst_cpu_all = 0, p99_all = 0, rss_all = 0;
  for (const HostileLoad &load : loads) {
    if (!o.only.empty() && o.only != load.name) continue;
    ServerSetup setup;
    setup.tracks = kHostileTracks;
    setup.pass_cpu = true;
    Server s;
    if (!s.start(o, setup, dir)) {
      fprintf(stderr, "bench_load: hostile %s: the server did not start: %s\n", load.name,
              s.err().c_str());
      continue;
    }
    CpuApart apart(s.pid());
    HttpConn legit;
    std::string raw;
    if (!legit.connect(s.port(), 10000) || !legit.send(get_request(kCommand)) ||
        !legit.read_reply(raw, 10000)) {
      note("bench_load: hostile %s: the legitimate client was not served\n", load.name);
      s.kill_now();
      continue;
    }
    std::atomic<bool> stop{false};
    s.passes().reset();
    std::vector<std::thread> threads;
    for (int i = 0; i < kHostile; i++)
      threads.emplace_back(hostile_client, s.port(), load.request, load.pipelined, std::cref(stop));
    // The legitimate client: a request every 100 ms (or at once when the
    // last reply came later), from its sending to its reply; a request the
    // server closes the connection on is asked again on a new one, and one
    // not answered by the end counts as long as it has waited.
    std::vector<double> latency_ms;
    const long long t0 = now_us(), end = t0 + (long long)(o.hostile_s * 1e6);
    long long next = t0;
    while (now_us() < end) {
      const long long wait = next - now_us();
      if (wait > 0) usleep((useconds_t)std::min(wait, end - now_us()));
      if (now_us() >= end) break;
      const long long sent = now_us();
      next = sent + 100000;
      bool got = false;
      while (!got && now_us() < end) {
        if (!legit.is_open() && !legit.connect(s.port(), (int)((end - now_us()) / 1000) + 1)) {
          usleep(1000);
          continue;
        }
        if (!legit.send(get_request(kCommand))) {
          legit.close();
          continue;
        }
        while (!got && now_us() < end && !legit.wait_closed(0))
          got = legit.read_reply(raw, 20);
        if (!got) legit.close();
      }
      latency_ms.push_back((double)(now_us() - sent) / 1000.0);
    }
    const double worst = s.passes().worst_ms();
    const double worst_cpu = s.passes().worst_cpu_ms();
    const double peak_mb = (double)status_bytes(s.pid(), "VmHWM") / (1024.0 * 1024.0);
    stop = true;
    s.kill_now();
    for (auto &t : threads)
      t.join();
    const double p99 = percentile(latency_ms, 0.99) / kTickMs;
    row("", std::string("worst_pass_ms_hostile_") + load.name, worst, "ms");
    row("", std::string("worst_pass_cpu_ms_hostile_") + load.name, worst_cpu, "ms");
    row("", std::string("latency_ticks_p99_hostile_") + load.name, p99, "ticks");
    row("", std::string("peak_rss_mb_hostile_") + load.name, peak_mb, "MB");
    worst_all = std::max(worst_all, worst);
    worst_cpu_all = std::max(worst_cpu_all, worst_cpu);
    p99_all = std::max(p99_all, p99);
    rss_all = std::max(rss_all, peak_mb);
  }
  row("", "worst_pass_ms_hostile", worst_all, "ms");
  row("", "worst_pass_cpu_ms_hostile", worst_cpu_all, "ms");
  row("", "latency_ticks_p99_hostile", p99_all, "ticks");
  row("", "peak_rss_mb_hostile", rss_all, "MB");
}

// 100 slow clients, each sending one byte of a request every 10 s and
// connecting again whenever the server closes; after a second, a
// well-behaved client connects and asks, again and again for window_s
// seconds: its longest wait from connecting to the whole reply. A wait
// that reaches the cap (5 s) is printed as the cap and counted unserved.
void slowloris(const Options &o, const std::string &dir) {
  Server s;
  if (!s.start(o, ServerSetup(), dir)) {
    note("bench_load: slowloris: the server did not start: %s\n", s.err());
    return;
  }
  const std::string request = get_request(kCommand);
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    std::vector<std::unique_ptr<HttpConn>> cs;
    std::vector<size_t> at(kClients, 0);
    std::vector<long long> next(kClients, 0);
    for (int i = 0; i < kClients; i++)
      cs.emplace_back(new HttpConn);
    char buf[4096];
    while (!stop) {
      const long long now = now_us();
      std::vector<pollfd> fds;
      for (int i = 0; i < kClients; i++) {
        HttpConn &c = *cs[i];
        if (!c.is_open()) {
          if (!c.connect(s.port(), 100)) continue;
          at[i] = 0;
          next[i] = now;
        }
        if (now >= next[i]) {
          const ssize_t w = ::send(c.fd(), request.data() + at[i], 1, MSG_NOSIGNAL);
          if (w == 1) at[i] = (at[i] + 1) % request.size();
          next[i] = now + 10000000;
        }
        fds.push_back(pollfd{c.fd(), POLLIN, 0});
      }
      poll(fds.data(), fds.size(), 20);
      for (auto &p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t r = recv(p.fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
          for (auto &c : cs)
            if (c->fd() == p.fd) c->close();
      }
    }
  });
  usleep(1000000);
  const int kCapMs = 5000;
  double longest = 0;
  int tries = 0, unserved = 0;
  const long long end = now_us() + (long long)(o.slowloris_s * 1e6);
  while (tries == 0 || now_us() < end) {
    const long long t0 = now_us();
    HttpConn c;
    std::string raw;
    const bool got = c.connect(s.port(), kCapMs) && c.send(request) &&
                     c.read_reply(raw, (int)std::max(1LL, kCapMs - (now_us() - t0) / 1000));
    const double ms = got ? (double)(now_us() - t0) / 1000.0 : (double)kCapMs;
    longest = std::max(longest, ms);
    tries++;
    if (!got) unserved++;
    usleep(250000);
  }
  stop = true;
  slow.join();
  s.kill_now();
  if (unserved)
    fprintf(stderr, "bench_load: slowloris: %d of %d tries not served within %d ms\n", unserved,
            tries, kCapMs);
  row("", "slowloris_wait_ms_max", longest, "ms");
  row("", "slowloris_unserved", unserved, "tries");
}

std::string base64(const std::string &in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
    if (i + 2 < in.size()) v |= (unsigned char)in[i + 2];
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

// 20 connections of one address asking with wrong Basic credentials, each
// asking again as soon as its refusal is in (connecting again when the
// server closes), for window_s seconds: the refusals per second. Then the
// time right credentials take from that address.
void guesses(const Options &o, const std::string &dir, double window_s) {
  ServerSetup setup;
  setup.ini_extra = "userpass=bench:right-password\n";
  Server s;
  if (!s.start(o, setup, dir)) {
    note("bench_load: guesses: the server did not start: %s\n", s.err());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; t++) {
    threads.emplace_back([&, t] {
      HttpConn c;
      std::string raw;
      for (long n = 0; !stop; n++) {
        if (!c.is_open() && !c.connect(s.port(), 200)) continue;
        const std::string guess = "bench:guess-" + std::to_string(t) + "-" + std::to_string(n);
        if (!c.send(get_request(kCommand, "Authorization: Basic " + base64(guess) + "\r\n"))) {
          c.close();
          continue;
        }
        bool got = false;
        while (!stop && !(got = c.read_reply(raw, 20)))
          if (c.wait_closed(0)) break;
        if (got && raw.compare(0, 12, "HTTP/1.1 401") == 0)
          refused++;
        else if (got)
          other++;
        if (!got || c.wait_closed(0)) c.close();
      }
    });
  }
  const long long t0 = now_us();
  usleep((useconds_t)(window_s * 1e6));
  const long counted = refused;
  const long long t1 = now_us();
  const long long r0 = now_us();
  const std::string right = fetch(
      s.port(), kCommand, 10000, "Authorization: Basic " + base64("bench:right-password") + "\r\n");
  const long long r1 = now_us();
  stop = true;
  for (auto &t : threads)
    t.join();
  s.kill_now();
  if (other) note("bench_load: guesses: %s%lld replies other than 401\n", "", other.load());
  row("", "guesses_per_s", (double)counted / ((double)(t1 - t0) / 1e6), "guesses");
  if (right.compare(0, 12, "HTTP/1.1 200") == 0)
    row("", "guesses_right_wait_ms", (double)(r1 - r0) / 1000.0, "ms");
  else
    note("bench_load: guesses: right credentials were not served\n");
}

// ---- Event streams (ours only) ----

const char kStreamList[] = "TRANSPORT;NTRACK;TRACK"; // what the poll asks for
// The server keeps streams to half of its 100 connection slots, and to 4 per
// client address: each stream client of the pass rows comes from a loopback
// address of its own (all of 127.0.0.0/8 is loopback on Linux).
const int kStreams = 50;

// One event-stream client, reading what arrives without blocking: the reply
// head, then the event blocks (each ending in an empty line); a block with
// a data line is an event, any other (a comment, retry) is not.
class StreamClient {
public:
  ~StreamClient() { close(); }
  // Connects from the loopback address 127.0.0.<source> and asks for
  // target; false when the connection fails.
  bool open(int port, int source, const std::string &target) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | (unsigned)source);
    if (bind(fd_, (sockaddr *)&a, sizeof a) != 0) return false;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, (sockaddr *)&a, sizeof a) != 0) return false;
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    const std::string req = get_request(target);
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  // Reads what has arrived; false once the server closed (or on an error).
  bool read() {
    char buf[65536];
    for (;;) {
      const ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r == 0) return false;
      if (r < 0) return errno == EAGAIN || errno == EINTR;
      const uint64_t at = pass_clock_ns();
      if (head_.empty()) {
        pending_.append(buf, (size_t)r);
        const size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head_ = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        body_bytes_ += (long long)pending_.size();
      } else {
        pending_.append(buf, (size_t)r);
        body_bytes_ += r;
      }
      for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
        const std::string block = pending_.substr(0, end + 1);
        pending_.erase(0, end + 2);
        if (block.compare(0, 6, "data: ") == 0 || block.find("\ndata: ") != std::string::npos) {
          events_++;
          last_event_ns_ = at;
        }
      }
    }
  }
  bool ok() const { return head_.compare(0, 12, "HTTP/1.1 200") == 0; }
  const std::string &head() const { return head_; }
  long events() const { return events_; }
  long long body_bytes() const { return body_bytes_; }
  uint64_t last_event_ns() const { return last_event_ns_; }

private:
  int fd_ = -1;
  std::string head_, pending_;
  long events_ = 0;
  long long body_bytes_ = 0;
  uint64_t last_event_ns_ = 0;
};

// Reads every client for ms milliseconds, waking as bytes arrive; false
// when a server closed one of them.
bool read_streams(std::vector<std::unique_ptr<StreamClient>> &cs, long long ms) {
  const long long end = now_us() + ms * 1000;
  bool all_open = true;
  std::vector<pollfd> fds;
  while (now_us() < end) {
    fds.clear();
    for (auto &c : cs)
      fds.push_back(pollfd{c->fd(), POLLIN, 0});
    const long long left = (end - now_us()) / 1000;
    poll(fds.data(), fds.size(), (int)std::max(0LL, std::min(left, 100LL)));
    for (size_t i = 0; i < cs.size(); i++)
      if (fds[i].revents && !cs[i]->read()) all_open = false;
  }
  return all_open;
}

// Opens n streams of target, from 127.0.0.<first_source> on (one address
// each), and reads their first events; false unless all are served.
bool open_streams(std::vector<std::unique_ptr<StreamClient>> &cs, int port, int n, int first_source,
                  const std::string &target) {
  for (int i = 0; i < n; i++) {
    cs.emplace_back(new StreamClient);
    if (!cs.back()->open(port, first_source + i, target)) {
      note("bench_load: stream %s%lld could not connect\n", "", i);
      return false;
    }
  }
  const long long end = now_us() + 10000000;
  for (;;) {
    read_streams(cs, 20);
    long started = 0;
    for (auto &c : cs)
      if (c->events() > 0) started++;
    if (started == n) return true;
    if (now_us() > end) {
      note("bench_load: only %s%lld streams had their first event\n", "", started);
      return false;
    }
  }
}

// A command request that must succeed (Play, Stop).
bool command(Server &s, const std::string &list) {
  const std::string raw = fetch(s.port(), "/_/" + list, 10000);
  if (raw.compare(0, 12, "HTTP/1.1 200") == 0) return true;
  note("bench_load: the command %s was not served\n", list);
  return false;
}

// The pass figures with streams: 50 idle kept-alive connections (for a
// like-for-like figure), 50 streams of the poll's list at 50 ms with the
// transport stopped and playing, and 50 clients polling that list at 10 Hz
// while playing. Each window is three CPU windows long.
bool stream_passes(Server &s, const Options &o) {
  const long long window_ms = (long long)(3 * o.window_s * 1000);
  PassView &passes = s.passes();
  {
    std::vector<std::unique_ptr<HttpConn>> idle;
    std::string raw;
    for (int i = 0; i < kStreams; i++) {
      idle.emplace_back(new HttpConn);
      if (!idle.back()->connect(s.port(), 10000) || !idle.back()->send(get_request(kCommand)) ||
          !idle.back()->read_reply(raw, 10000)) {
        note("bench_load: idle client %s%lld was not served\n", "", i);
        return false;
      }
    }
    usleep(500000);
    passes.reset();
    usleep((useconds_t)(window_ms * 1000));
    row("", "pass_us_idle50", passes.mean_us(), "us");
  }
  usleep(500000); // the server sees them go
  const std::string target = std::string("/_/WATCH/50;") + kStreamList;
  std::vector<std::unique_ptr<StreamClient>> cs;
  if (!open_streams(cs, s.port(), kStreams, 10, target)) return false;
  // One more is refused while 50 are held: this is the most a server holds.
  {
    std::vector<std::unique_ptr<StreamClient>> extra;
    extra.emplace_back(new StreamClient);
    if (extra.back()->open(s.port(), 10 + kStreams, target)) {
      read_streams(extra, 500);
      fprintf(stderr, "bench_load: stream %d of one server: %s\n", kStreams + 1,
              extra.back()->ok() ? "served" : "refused");
    }
  }
  read_streams(cs, 500);
  passes.reset();
  long e0 = 0;
  for (auto &c : cs)
    e0 += c->events();
  bool open = read_streams(cs, window_ms);
  row("", "pass_us_stream50_stopped", passes.mean_us(), "us");
  long e1 = 0;
  for (auto &c : cs)
    e1 += c->events();
  fprintf(stderr, "bench_load: stopped: %ld events to %d streams in %lld ms\n", e1 - e0, kStreams,
          window_ms);
  if (!command(s, "1001")) return false;
  open = read_streams(cs, 1000) && open; // the meters rise
  passes.reset();
  long long t0 = now_us();
  e0 = 0;
  for (auto &c : cs)
    e0 += c->events();
  open = read_streams(cs, window_ms) && open;
  row("", "pass_us_stream50_playing", passes.mean_us(), "us");
  e1 = 0;
  for (auto &c : cs)
    e1 += c->events();
  row("", "stream_events_per_s_playing",
      (double)(e1 - e0) / kStreams / ((double)(now_us() - t0) / 1e6), "events");
  if (!open) fprintf(stderr, "bench_load: the server closed a stream\n");
  cs.clear();
  usleep(500000);
  // Polling while playing: every client every 100 ms, staggered.
  std::vector<std::unique_ptr<Poller>> ps;
  for (int i = 0; i < kStreams; i++) {
    ps.emplace_back(new Poller);
    if (!ps.back()->conn.connect(s.port(), 10000)) return false;
  }
  const long long period = 100000;
  std::string raw;
  long errors = 0;
  auto poll_for = [&](long long ms) {
    const long long start = now_us(), end = start + ms * 1000;
    for (int i = 0; i < kStreams; i++)
      ps[i]->next_send = std::max(ps[i]->next_send, start + period * i / kStreams);
    while (now_us() < end) {
      const long long now = now_us();
      for (auto &c : ps) {
        if (!c->in_flight && now >= c->next_send) {
          if (!c->conn.send(get_request(kCommand))) errors++;
          c->in_flight = true;
          c->next_send = std::max(c->next_send + period, now);
        }
        if (c->in_flight && c->conn.read_reply(raw, 0)) c->in_flight = false;
      }
      std::vector<pollfd> fds;
      for (auto &c : ps)
        if (c->in_flight) fds.push_back(pollfd{c->conn.fd(), POLLIN, 0});
      const timespec half = {0, 500000};
      ppoll(fds.data(), fds.size(), &half, nullptr);
    }
  };
  poll_for(1000);
  passes.reset();
  poll_for(window_ms);
  row("", "pass_us_poll50_playing", passes.mean_us(), "us");
  if (errors) note("bench_load: poll while playing: %s%lld sends failed\n", "", errors);
  ps.clear();
  return command(s, "1003");
}

// The latency of a change made on the host: one stream of the poll's list
// at one tick, the transport stopped (so that only the change makes an
// event); the host toggles a mute at a moment it records, after a random
// pause, and the next event's arrival is timed from that moment. Then the
// bytes per second of one stream of a still session (keep-alive lines).
bool stream_latency_and_bytes(Server &s, const Options &o) {
  HostChange *change = map_host_change(s.change_path().c_str(), false);
  if (!change) {
    fprintf(stderr, "bench_load: no change file\n");
    return false;
  }
  std::vector<std::unique_ptr<StreamClient>> one;
  if (!open_streams(one, s.port(), 1, 1, std::string("/_/WATCH/20;") + kStreamList)) return false;
  StreamClient &c = *one[0];
  read_streams(one, 200);
  const int samples = o.window_s < 2 ? 100 : 500;
  std::vector<double> latency_ms;
  unsigned seed = 1;
  int lost = 0;
  for (int i = 0; i < samples; i++) {
    seed = seed * 1103515245u + 12345u;
    read_streams(one, 20 + (seed >> 16) % 40); // a pause of 20 to 60 ms
    const long before_events = c.events();
    const uint64_t before = change->changes.load(std::memory_order_acquire);
    kill(s.pid(), SIGUSR1);
    const long long end = now_us() + 1000000;
    while (c.events() == before_events && now_us() < end) {
      pollfd p = {c.fd(), POLLIN, 0};
      poll(&p, 1, 5);
      if (!c.read()) {
        fprintf(stderr, "bench_load: the server closed the latency stream\n");
        return false;
      }
    }
    if (change->changes.load(std::memory_order_acquire) == before || c.events() == before_events) {
      lost++;
      continue;
    }
    const uint64_t at = change->changed_ns.load(std::memory_order_relaxed);
    latency_ms.push_back((double)(c.last_event_ns() - at) / 1e6);
  }
  if (lost) note("bench_load: %s%lld changes had no event within a second\n", "", lost);
  row("", "stream_latency_ms_p50", percentile(latency_ms, 0.50), "ms");
  row("", "stream_latency_ms_p99", percentile(latency_ms, 0.99), "ms");
  row("", "stream_latency_ms_max", percentile(latency_ms, 1.0), "ms");
  one.clear();
  usleep(200000);

  if (!open_streams(one, s.port(), 1, 1, std::string("/_/WATCH/50;") + kStreamList)) return false;
  read_streams(one, 1500); // past its first keep-alive
  const long long b0 = one[0]->body_bytes(), t0 = now_us();
  read_streams(one, (long long)(3 * o.window_s * 1000));
  row("", "stream_bytes_per_s_stopped",
      (double)(one[0]->body_bytes() - b0) / ((double)(now_us() - t0) / 1e6), "bytes");
  return true;
}

bool streams(const Options &o, const std::string &dir) {
  ServerSetup setup;
  setup.change = true;
  Server s;
  if (!s.start(o, setup, dir)) {
    note("bench_load: streams: the server did not start: %s\n", s.err());
    return false;
  }
  sleep(2); // the meters of the stopped session settle
  bool ok = stream_latency_and_bytes(s, o);
  ok = stream_passes(s, o) && ok;
  s.stop();
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--server") o.server = argv[i + 1];
    if (a == "--part") o.part = argv[i + 1];
    if (a == "--window-s") o.window_s = atof(argv[i + 1]);
    if (a == "--hostile-s") o.hostile_s = atof(argv[i + 1]);
    if (a == "--slowloris-s") o.slowloris_s = atof(argv[i + 1]);
    if (a == "--syscalls") o.syscalls = atoi(argv[i + 1]) != 0;
    if (a == "--soak") o.soak = atol(argv[i + 1]);
    if (a == "--workdir") o.workdir = argv[i + 1];
    if (a == "--reply-file") o.reply_file = argv[i + 1];
    if (a == "--reply-out") o.reply_out = argv[i + 1];
    if (a == "--host") o.host = argv[i + 1];
    if (a == "--plugin") o.plugin = argv[i + 1];
    if (a == "--only") o.only = argv[i + 1];
    if (a == "--cpu-slot") o.cpu_slot = atoi(argv[i + 1]);
  }
  const bool ours = o.server == "ours";
  const bool anchor = o.server == "anchor" || o.server == "anchorhost";
  const bool limit = o.server == "limit" || o.server == "limithost";
  if ((!ours && !anchor && !limit) ||
      (o.part != "paired" && o.part != "hostile" && o.part != "stream" && o.part != "flood" &&
       o.part != "poll") ||
      (o.part != "paired" && o.part != "flood" && o.part != "poll" && !ours) ||
      (!ours && o.reply_file.empty()) || (o.server == "anchor" && !*WENDAL_ANCHOR_PATH) ||
      (o.server == "anchorhost" && !*WENDAL_ANCHOR_PLUGIN_PATH) || o.window_s <= 0 ||
      o.hostile_s <= 0 || o.slowloris_s <= 0) {
    fprintf(stderr,
            "usage: %s --server ours|anchor|anchorhost|limit|limithost "
            "[--part paired|hostile|stream|flood|poll] "
            "[--window-s S] [--soak N] [--workdir DIR] [--reply-file FILE] [--reply-out FILE] "
            "[--hostile-s S] [--slowloris-s S] [--syscalls 0|1] [--host FILE --plugin FILE] "
            "[--only LOAD] [--cpu-slot 0-4]\n"
            "(the anchors and the limits need --reply-file; --part hostile and stream are ours "
            "only)\n",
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
  auto cleanup = [&] {
    if (o.workdir.empty()) system(("rm -rf '" + dir + "'").c_str());
  };

  if (o.part == "hostile") {
    hostile_loads(o, dir);
    if (o.only.empty() || o.only == "slowloris") slowloris(o, dir);
    if (o.only.empty() || o.only == "guesses") guesses(o, dir, 5.0);
    cleanup();
    return 0;
  }
  if (o.part == "stream") {
    const bool ok = streams(o, dir);
    cleanup();
    return ok ? 0 : 1;
  }

  const char *prefix = ours                       ? ""
                       : o.server == "anchor"     ? "anchor_"
                       : o.server == "anchorhost" ? "anchorhost_"
                       : o.server == "limithost"  ? "limithost_"
                                                  : "limit_";
  g_whole_reply = !anchor;
  Server s;
  if (!s.start(o, ServerSetup(), dir)) {
    fprintf(stderr, "bench_load: the server did not start: %s\n", s.err().c_str());
    cleanup();
    return 1;
  }
  // Servers measured side by side keep a processor each: the last
  // kServerCpus are kept free of every load program's threads.
  std::unique_ptr<CpuApart> apart;
  if (o.cpu_slot >= 0) apart.reset(new CpuApart(s.pid(), o.cpu_slot, kServerCpus));
  // The reference reply: the meters of the stopped session have settled.
  sleep(2);
  const std::string want = fetch(s.port(), kCommand, 10000);
  if (want.empty()) {
    fprintf(stderr, "bench_load: no reply to %s\n", kCommand);
    s.stop();
    cleanup();
    return 1;
  }
  if (ours) row("", "command_reply_bytes", (double)reply_body(want).size(), "bytes");
  if (!o.reply_out.empty()) {
    std::ofstream(o.reply_out, std::ios::binary) << want;
    s.stop();
    cleanup();
    return 0;
  }

  if (o.part == "flood") {
    // The flood alone, over the whole window: for a profiler attached to
    // the server meanwhile.
    note("bench_load: %sflood: server pid %lld\n", prefix, (long long)s.pid());
    flood(s, prefix, want, o.window_s);
    s.stop();
    cleanup();
    return 0;
  }
  if (o.part == "poll") note("bench_load: %spoll: server pid %lld\n", prefix, (long long)s.pid());
  bool ok = idle_and_poll(s, o, prefix, want, dir);
  if (o.part == "poll") {
    // The idle and polling windows alone: for a profiler, or to compare
    // servers one at a time on a quiet machine.
    s.stop();
    cleanup();
    return ok ? 0 : 1;
  }
  if (!limit) file_rate(s, prefix, content);
  if (anchor) {
    // The same file from a memory buffer, in an anchor of its own.
    ServerSetup mem;
    mem.files = "memory";
    Server m;
    if (m.start(o, mem, dir)) {
      file_rate(m, prefix, content, "_mem");
      m.stop();
    }
  }
  pipeline(s, prefix, want);
  burst(s, prefix, want);
  flood(s, prefix, want, std::min(o.window_s, 3.0));
  if (o.soak > 0 && ours) {
    // The server first sees the flood's connections go.
    fetch(s.port(), kCommand, 60000);
    soak(s, o.soak, want);
  }
  s.stop();
  cleanup();
  return ok ? 0 : 1;
}
