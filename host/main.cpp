// wendal-host: a stand-in host that loads a plug-in on a simulated session
// and drives it as the real host does, from one event loop on its main
// thread: the plug-in's timers, the terminal output and the signals that
// end it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/hostfuncs.h"
#include "host/monitor.h"
#include "host/session.h"
#include "host/settings.h"
#include "host/startup.h"
#include "host/statuswatch.h"
#include "host/timers.h"

// The host side of the platform binding: a plug-in's binding finds this
// function by name when it is loaded and asks it for the lookup of the
// Windows-style functions. The program exports this symbol and no other.
extern "C" __attribute__((visibility("default"))) void *mirkoGetAPPAPIFunc() {
  void *(*lookup)(const char *) = whost::win_api_lookup;
  void *p;
  memcpy(&p, &lookup, sizeof p);
  return p;
}

namespace {

std::string program_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  char *slash = strrchr(buf, '/');
  if (!slash) return ".";
  *slash = 0;
  return buf;
}

std::string default_ini() {
  const char *xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/wendal/wendal.ini";
  const char *home = getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config/wendal/wendal.ini";
}

// Signals only wake the event loop, through a pipe.
int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
  int saved = errno;
  char c = 1;
  ssize_t w = write(g_signal_pipe[1], &c, 1);
  (void)w;
  errno = saved;
}

bool install_signals() {
  if (pipe(g_signal_pipe) != 0) return false;
  for (int fd : g_signal_pipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A peer or terminal that goes away must not end the host.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// The longest sleep without a look at the signals: a signal that comes just
// before the sleep begins is seen this much later at the most.
const whost::Micros kMaxSleep = 100000;
// Sleeps until the next timer is due, to the microsecond (the timer's slot,
// not a whole millisecond after it), or kMaxSleep, or at most `most`
// microseconds; a signal ends it early.
void sleep_to_next_timer(const whost::TimerQueue &timers, whost::Micros now, whost::Micros most) {
  whost::Micros until = now + (most < kMaxSleep ? most : kMaxSleep), due;
  if (timers.next_due(&due) && due < until) until = due;
  if (until <= now) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(until / 1000000u);
  ts.tv_nsec = static_cast<long>(until % 1000000u) * 1000;
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// Runs until SIGINT or SIGTERM: the plug-in's timers, the terminal output.
// With nothing for the terminal, the wait is a plain sleep to the timer's
// slot: it is the cheapest wake-up the system has, and the tick the plug-in
// sees is then as exact as the host's own timer.
// With --verbose, the plug-in's status is asked on the same turns, on a
// socket that is never waited on.
void event_loop(whost::TimerQueue &timers, whost::Monitor &monitor, whost::StatusWatch *status) {
  while (!g_stop) {
    whost::Micros now = whost::monotonic_now();
    if (status) status->tick(now);
    int mw = monitor.wait_ms(now);
    const int sw = status ? status->wait_ms(now) : -1;
    if (mw < 0 && !monitor.has_output()) {
      sleep_to_next_timer(timers, now, sw < 0 ? kMaxSleep : (whost::Micros)sw * 1000);
      if (g_stop) break;
      timers.run_due(whost::monotonic_now());
      continue;
    }
    int wait = timers.wait_ms(now);
    if (mw >= 0 && (wait < 0 || mw < wait)) wait = mw;
    if (sw >= 0 && (wait < 0 || sw < wait)) wait = sw;
    struct pollfd fds[2];
    fds[0] = {g_signal_pipe[0], POLLIN, 0};
    fds[1] = {1, POLLOUT, 0};
    nfds_t n = monitor.has_output() ? 2 : 1;
    int r = poll(fds, n, wait);
    if (r < 0 && errno != EINTR) break;
    if (g_stop) break;
    if (n == 2 && (fds[1].revents & POLLOUT)) monitor.write_some(1);
    if (n == 2 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) monitor.write_some(1);
    now = whost::monotonic_now();
    timers.run_due(now);
    monitor.tick(whost::monotonic_now());
  }
}

} // namespace

int main(int argc, char **argv) {
  whost::Options opt;
  const int done = whost::read_command_line(argc, argv, opt);
  if (done >= 0) return done;
  if (opt.ini.empty()) opt.ini = default_ini();
  if (opt.plugin.empty()) opt.plugin = program_dir() + "/libwendal_www.so";
  if (!install_signals()) {
    fprintf(stderr, "wendal-host: cannot set up signal handling\n");
    return 1;
  }

  whost::TimerQueue timers;
  whost::Session session(opt.tracks, whost::monotonic_now());
  whost::Monitor monitor(session, opt.quiet);
  session.set_listener(&monitor);
  whost::HostContext ctx;
  ctx.session = &session;
  ctx.timers = &timers;
  ctx.ini_path = opt.ini;
  ctx.commands = &monitor;
  whost::set_host_context(&ctx);

  // An absolute path, so that the plug-in learns where its own file lies.
  char real[PATH_MAX];
  std::string path = realpath(opt.plugin.c_str(), real) ? real : opt.plugin;
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "wendal-host: cannot open the plug-in %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  ctx.modules.push_back(module);
  whost::PluginEntry entry;
  void *sym = dlsym(module, "WendalPluginEntry");
  memcpy(&entry, &sym, sizeof entry);
  if (!sym) {
    fprintf(stderr, "wendal-host: %s has no WendalPluginEntry\n", path.c_str());
    dlclose(module);
    return 1;
  }
  HINSTANCE instance = static_cast<HINSTANCE>(module);
  const bool color = isatty(1) != 0;
  // What the plug-in prints while it loads is read for its word about the
  // port, and then shown as it would have been.
  whost::StdoutCapture capture;
  capture.begin();
  const bool loaded = whost::enter_plugin(entry, instance, path);
  const std::string said = capture.end();
  fputs(said.c_str(), stdout);
  if (!loaded) {
    timers = whost::TimerQueue();
    dlclose(module);
    return 1;
  }

  whost::StartupFacts facts;
  facts.plugin = path;
  facts.tracks = opt.tracks;
  whost::read_startup_settings(opt.ini, path, &facts);
  facts.report = whost::find_listen_report(said);
  facts.listening = whost::own_listening_ports();
  facts.addresses = whost::ranked_addresses();
  const int stop = whost::print_startup(facts, opt.qr, color);
  if (stop >= 0) {
    entry(instance, nullptr);
    timers = whost::TimerQueue();
    dlclose(module);
    return stop;
  }

  // Only a port this process is seen to listen on is asked: with the port
  // taken, the settings' port would be another program's.
  std::unique_ptr<whost::StatusWatch> status;
  if (opt.verbose && !facts.listening.empty())
    status.reset(new whost::StatusWatch(facts.listening[0], facts.userpass,
                                        [&monitor](const std::string &s) { monitor.verbose(s); }));
  else if (opt.verbose)
    monitor.verbose("--verbose shows nothing: this process has no listening socket to ask");
  event_loop(timers, monitor, status.get());

  entry(instance, nullptr);
  // Nothing of the module may run once it is closed.
  timers = whost::TimerQueue();
  dlclose(module);
  if (!opt.quiet) printf("wendal-host: plug-in unloaded\n");
  return 0;
}
