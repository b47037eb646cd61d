// Loopback helpers for tests and benchmarks of the server loop: a port that
// was free a moment ago, and a plain TCP client whose reads never block.
#ifndef TESTS_LOOPBACK_CLIENT_H
#define TESTS_LOOPBACK_CLIENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

// 127.0.0.1 in the network byte order the listeners take.
inline unsigned long loopback_addr() {
  return htonl(INADDR_LOOPBACK);
}

// A port on 127.0.0.1 that nobody listened on when asked (0 on failure).
inline int pick_free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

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
