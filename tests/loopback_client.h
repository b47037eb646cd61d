// Loopback helpers for tests and benchmarks: a port that was free a moment
// ago, a listening socket of the test's own, and plain TCP clients.
#ifndef TESTS_LOOPBACK_CLIENT_H
#define TESTS_LOOPBACK_CLIENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

// 127.0.0.1 in the network byte order the listeners take.
inline unsigned long loopback_addr() {
  return htonl(INADDR_LOOPBACK);
}

// A loopback port that was free a moment ago: below the range the kernel
// hands out to outgoing connections, so that no client socket of a test
// running beside this one can be holding it (any free port when that range
// leaves no room). 0 on failure.
inline int free_port() {
  auto can_bind = [](int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
  };
  int low = 32768, high = 60999;
  FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  if (f) {
    if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    fclose(f);
  }
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned seed =
      (unsigned)getpid() * 2654435761u ^ (unsigned)(now.tv_sec * 1000 + now.tv_nsec / 1000000);
  if (low > 12000) {
    for (int tries = 0; tries < 200; ++tries) {
      seed = seed * 1103515245u + 12345u;
      int port = 10000 + (int)((seed >> 8) % (unsigned)(low - 10000));
      if (can_bind(port)) return port;
    }
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A listening socket of the test's own on 127.0.0.1 (on every interface when
// asked), on `port` or, for 0, on one the system picks; fd is -1 and port 0
// when it could not be had.
class RawListener {
public:
  explicit RawListener(int port = 0, bool every_interface = false, int backlog = 8) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(every_interface ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    this->port = ntohs(a.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) close(fd);
  }
  RawListener(const RawListener &) = delete;
  RawListener &operator=(const RawListener &) = delete;

  // Accepts one client, waiting at most wait_ms; -1 on time-out.
  int accept_one(sockaddr_in *peer = nullptr, int wait_ms = 5000) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return -1;
    sockaddr_in a;
    socklen_t len = sizeof(a);
    int c = accept(fd, (sockaddr *)&a, &len);
    if (peer) *peer = a;
    return c;
  }

  int fd = -1;
  unsigned short port = 0;
};

// A blocking client connected to 127.0.0.1:port whose reads and writes give
// up after wait_ms; -1 when the connect fails.
inline int raw_client(unsigned short port, int wait_ms = 5000) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

// Writing to a socket the server has reset must not end the test process.
inline void ignore_sigpipe() {
  signal(SIGPIPE, SIG_IGN);
}

class LoopbackClient {
public:
  LoopbackClient() = default;
  ~LoopbackClient() { disconnect(); }
  LoopbackClient(const LoopbackClient &) = delete;
  LoopbackClient &operator=(const LoopbackClient &) = delete;

  // Blocking connect (loopback completes at once, accepted or queued), then
  // non-blocking for reads.
  bool connect_to(int port) {
    disconnect();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)port);
    if (connect(fd_, (sockaddr *)&a, sizeof(a)) != 0) {
      disconnect();
      return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    eof_ = false;
    reset_ = false;
    received.clear();
    return true;
  }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool connected() const { return fd_ >= 0; }

  // Sends everything (the server reads as it pumps; bounded retries).
  bool send_all(const std::string &data) {
    size_t off = 0;
    for (int tries = 0; off < data.size() && tries < 10000; tries++) {
      ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (r > 0) {
        off += (size_t)r;
      } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      } else {
        usleep(100);
      }
    }
    return off == data.size();
  }

  // Appends whatever has arrived to `received`; notes end of stream.
  void poll_read() {
    if (fd_ < 0) return;
    char buf[65536];
    for (;;) {
      ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r > 0) {
        received.append(buf, (size_t)r);
        continue;
      }
      if (r == 0) eof_ = true;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        eof_ = true;
        reset_ = true;
      }
      return;
    }
  }
  bool eof() const { return eof_; }
  bool reset() const { return reset_; }
  int fd() const { return fd_; }

  std::string received;

private:
  int fd_ = -1;
  bool eof_ = false;
  bool reset_ = false;
};

#endif
