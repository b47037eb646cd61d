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
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>

#include "bench/pass_stats.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

const size_t kRecv = 8192;

struct Conn {
  char in[kRecv];
  size_t have = 0;
  std::string out; // what a send left
  size_t out_at = 0;
  bool want_out = false; // registered for writability instead of reading
};

class Limit {
public:
  Limit(int listener, std::string reply) : lfd_(listener), reply_(std::move(reply)) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = lfd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &ev);
  }
  void pass() {
    epoll_event evs[256];
    const int n = epoll_wait(ep_, evs, 256, 0);
    for (int i = 0; i < n; i++) {
      const int fd = evs[i].data.fd;
      if (fd == lfd_) {
        accept_all();
        continue;
      }
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Conn &c = *it->second;
      if (!c.out.empty()) {
        if (!flush(fd, c)) drop(fd);
        continue;
      }
      if (!serve(fd, c)) drop(fd);
    }
  }

private:
  void accept_all() {
    for (;;) {
      const int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      epoll_event ev = {};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      conns_[fd] = new Conn;
    }
  }
  // A read, a reply for each whole request in it, one send of them; again
  // only while a read filled all the room (a short read took everything).
  bool serve(int fd, Conn &c) {
    for (;;) {
      const size_t room = kRecv - c.have;
      const ssize_t r = recv(fd, c.in + c.have, room, 0);
      if (r == 0) return false;
      if (r < 0) return errno == EAGAIN || errno == EINTR;
      const size_t scan_from = c.have >= 3 ? c.have - 3 : 0;
      c.have += (size_t)r;
      size_t done = 0, replies = 0;
      for (size_t i = scan_from; i + 4 <= c.have; i++) {
        if (c.in[i] == '\r' && c.in[i + 1] == '\n' && c.in[i + 2] == '\r' && c.in[i + 3] == '\n') {
          replies++;
          done = i + 4;
          i += 3;
        }
      }
      if (done) {
        memmove(c.in, c.in + done, c.have - done);
        c.have -= done;
      } else if (c.have == kRecv) {
        return false; // no request fits
      }
      if (replies == 1) {
        const ssize_t w = send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        const size_t sent = w > 0 ? (size_t)w : 0;
        if (sent < reply_.size()) {
          c.out.assign(reply_, sent, std::string::npos);
          c.out_at = 0;
          watch(fd, c, true);
          return true;
        }
      } else if (replies > 1) {
        c.out.reserve(replies * reply_.size());
        for (size_t k = 0; k < replies; k++)
          c.out += reply_;
        c.out_at = 0;
        if (!flush(fd, c)) return false;
        if (!c.out.empty()) return true;
      }
      if ((size_t)r < room) return true;
    }
  }
  bool flush(int fd, Conn &c) {
    const ssize_t w = send(fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (w > 0) c.out_at += (size_t)w;
    const bool waiting = c.out_at < c.out.size();
    if (!waiting) {
      c.out.clear();
      c.out_at = 0;
    }
    watch(fd, c, waiting);
    return true;
  }
  // Waits for writability only while something is left; reads again after.
  void watch(int fd, Conn &c, bool out) {
    if (out == c.want_out) return;
    epoll_event ev = {};
    ev.events = out ? EPOLLOUT : EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    c.want_out = out;
  }
  void drop(int fd) {
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      delete it->second;
      conns_.erase(it);
    }
    close(fd); // leaves the epoll set with its last descriptor
  }

  int lfd_, ep_;
  std::string reply_;
  std::unordered_map<int, Conn *> conns_;
};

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
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(lfd, (sockaddr *)&a, sizeof a) != 0 || listen(lfd, 128) != 0) {
    fprintf(stderr, "bench_limit: could not listen on port %d\n", port);
    return 1;
  }
  Limit limit(lfd, reply);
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
