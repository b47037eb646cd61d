// The limit's pass (see bench_limit.cpp): what the least server on a 20 ms
// pump does with its clients, here for the stand-alone program and for its
// plug-in form in the stand-in host (limit_plugin.cpp) alike.
#ifndef WENDAL_BENCH_LIMIT_LOOP_H
#define WENDAL_BENCH_LIMIT_LOOP_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <utility>

namespace limit_loop {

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
  // Closes its clients and its epoll set; the listener stays the caller's.
  ~Limit() {
    for (auto &c : conns_) {
      close(c.first);
      delete c.second;
    }
    close(ep_);
  }
  Limit(const Limit &) = delete;
  Limit &operator=(const Limit &) = delete;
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

// A listening socket on port (any address), or -1.
inline int listen_on(int port) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd < 0) return -1;
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(lfd, (sockaddr *)&a, sizeof a) != 0 || listen(lfd, 128) != 0) {
    close(lfd);
    return -1;
  }
  return lfd;
}

} // namespace limit_loop

#endif
