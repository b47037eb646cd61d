#include "tovlib/util.h"

#include <new>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
// Winsock 1.1. Its lookups keep their answers per thread, so the classic
// calls are safe on the resolver's worker.
typedef int tov_socklen;
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
typedef socklen_t tov_socklen;
#endif

namespace TOV {

int open_socketlib() {
#ifdef _WIN32
  WSADATA wsa;
  return WSAStartup(MAKEWORD(1, 1), &wsa) == 0 ? 0 : 1;
#else
  return 0;
#endif
}

void close_socketlib() {
#ifdef _WIN32
  WSACleanup();
#endif
}

void addr_to_ipstr(unsigned long addr, char *buffer, int buffer_length) {
  if (!buffer || buffer_length <= 0) return;
  char text[16] = "";
  struct in_addr a;
  a.s_addr = (unsigned int)(addr & 0xffffffffUL);
#ifdef _WIN32
  const char *t = inet_ntoa(a); // per-thread storage on Windows
  if (t) strncpy(text, t, sizeof(text) - 1);
#else
  if (!inet_ntop(AF_INET, &a, text, sizeof(text))) text[0] = 0;
#endif
  // Padding bounded copy; a buffer too short for the whole text still ends
  // in a NUL, so callers never get an unterminated text.
  strncpy(buffer, text, (size_t)buffer_length);
  buffer[buffer_length - 1] = 0;
}

unsigned long ipstr_to_addr(const char *text) {
  if (!text) return 0xffffffffUL;
  return (unsigned long)(unsigned int)inet_addr(text);
}

#ifdef _WIN32

// Winsock 1.1 creates inheritable handles; the flag is cleared at once.
int not_inherited(int s) {
  if (s >= 0) SetHandleInformation((HANDLE)(UINT_PTR)(SOCKET)s, HANDLE_FLAG_INHERIT, 0);
  return s;
}
int socket_create() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : not_inherited((int)s);
}
int socket_set_nonblocking(int s) {
  u_long on = 1;
  return ioctlsocket((SOCKET)s, FIONBIO, &on) == 0 ? 0 : -1;
}
void socket_set_reuseaddr(int) {} // Windows lets a second socket steal the port
void socket_no_sigpipe(int) {}    // Windows has no broken-pipe signal
// Winsock 1.1 has the switch only; the system's own timing applies.
void socket_keepalive(int s) {
  BOOL on = TRUE;
  setsockopt((SOCKET)s, SOL_SOCKET, SO_KEEPALIVE, (const char *)&on, sizeof(on));
}
void socket_no_delay(int s) {
  BOOL on = TRUE;
  setsockopt((SOCKET)s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof(on));
}
void socket_close(int s) {
  closesocket((SOCKET)s);
}
int socket_would_block() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
int socket_connect_in_progress() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
int socket_send(int s, const void *data, int length) {
  return ::send((SOCKET)s, (const char *)data, length, 0);
}
int socket_recv(int s, void *data, int length) {
  return ::recv((SOCKET)s, (char *)data, length, 0);
}

#else

// Close-on-exec where the system can set it at creation; else at once after.
int not_inherited(int s) {
  if (s >= 0) {
    int flags = fcntl(s, F_GETFD);
    if (flags != -1 && !(flags & FD_CLOEXEC)) fcntl(s, F_SETFD, flags | FD_CLOEXEC);
  }
  return s;
}
int socket_create() {
#ifdef SOCK_CLOEXEC
  int s = (int)::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 || errno != EINVAL) return s;
#endif
  return not_inherited((int)::socket(AF_INET, SOCK_STREAM, 0));
}
int socket_set_nonblocking(int s) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags == -1) return -1;
  return fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : 0;
}
void socket_set_reuseaddr(int s) {
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}
void socket_no_sigpipe(int s) {
#if defined(__APPLE__) && defined(SO_NOSIGPIPE)
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#else
  (void)s; // Linux: MSG_NOSIGNAL on every send instead
#endif
}
void socket_no_delay(int s) {
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}
// Probes after 10 s of silence, every 5 s, 3 of them: a peer that vanished
// without a word is seen within about 25 s.
void socket_keepalive(int s) {
  int on = 1, idle = 10, interval = 5, count = 3;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
#if defined(TCP_KEEPIDLE)
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
#elif defined(TCP_KEEPALIVE)
  setsockopt(s, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof(idle));
#endif
#if defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
#endif
  (void)idle, (void)interval, (void)count;
}
void socket_close(int s) {
  ::close(s);
}
int socket_would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
int socket_connect_in_progress() {
  return errno == EINPROGRESS || errno == EINTR;
}
int socket_send(int s, const void *data, int length) {
#ifdef MSG_NOSIGNAL
  return (int)::send(s, data, (size_t)length, MSG_NOSIGNAL);
#else
  return (int)::send(s, data, (size_t)length, 0);
#endif
}
int socket_recv(int s, void *data, int length) {
  return (int)::recv(s, data, (size_t)length, 0);
}

#endif

void socket_shutdown_close(int s) {
  shutdown(s, 2); // both directions: SHUT_RDWR and SD_BOTH alike
  socket_close(s);
}

int socket_accept(int s, struct sockaddr_in *addr) {
#ifndef _WIN32
  // A listener is often asked when nobody waits (the last call of a burst,
  // every pass when it is not in a readiness set): a zero-timeout poll
  // answers that several times faster than a failing non-blocking accept.
  struct pollfd p;
  p.fd = s;
  p.events = POLLIN;
  p.revents = 0;
  if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return -1;
#endif
  struct sockaddr_in peer;
  tov_socklen len = (tov_socklen)sizeof(peer);
  memset(&peer, 0, sizeof(peer));
#if defined(__linux__) && defined(SOCK_CLOEXEC)
  int c = (int)accept4(s, (struct sockaddr *)&peer, &len, SOCK_CLOEXEC);
  if (c < 0 && errno == ENOSYS) c = not_inherited((int)accept(s, (struct sockaddr *)&peer, &len));
#else
  int c = not_inherited((int)accept(s, (struct sockaddr *)&peer, &len));
#endif
  if (c < 0) return -1;
  if (addr) *addr = peer;
  return c;
}

int socket_listen(int s) {
  int backlog = 128;
#ifndef _WIN32
  // Winsock 1.1 names 5 here, yet takes a longer queue when asked for one.
  if (SOMAXCONN < backlog) backlog = SOMAXCONN;
#endif
  return listen(s, backlog) == 0 ? 0 : -1;
}

unsigned long socket_local_addr(int s) {
  struct sockaddr_in local;
  tov_socklen len = (tov_socklen)sizeof(local);
  memset(&local, 0, sizeof(local));
  if (getsockname(s, (struct sockaddr *)&local, &len) != 0) return 0;
  return (unsigned long)local.sin_addr.s_addr;
}

int socket_local_port(int s) {
  struct sockaddr_in local;
  tov_socklen len = (tov_socklen)sizeof(local);
  memset(&local, 0, sizeof(local));
  if (getsockname(s, (struct sockaddr *)&local, &len) != 0) return -1;
  return ntohs(local.sin_port);
}

int socket_error_kind() {
#ifdef _WIN32
  const int e = WSAGetLastError();
  if (e == WSAEADDRINUSE) return SOCKERR_IN_USE;
  if (e == WSAEACCES) return SOCKERR_NOT_PERMITTED;
#else
  const int e = errno;
  if (e == EADDRINUSE) return SOCKERR_IN_USE;
  if (e == EACCES || e == EPERM) return SOCKERR_NOT_PERMITTED;
#endif
  return SOCKERR_OTHER;
}

int socket_poll_connect(int s) {
#ifdef _WIN32
  // Winsock reports a failed connect in the exception set only.
  fd_set wr, ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET((SOCKET)s, &wr);
  FD_SET((SOCKET)s, &ex);
  struct timeval tv = {0, 0};
  if (select(s + 1, NULL, &wr, &ex, &tv) < 0) return -1;
  if (FD_ISSET((SOCKET)s, &wr)) return 1;
  return FD_ISSET((SOCKET)s, &ex) ? 2 : 0;
#else
  // poll, not select: a host process may hold descriptors beyond FD_SETSIZE.
  // A failed connect shows as writable here, so its outcome is read from
  // SO_ERROR to tell it from a connect that succeeded.
  struct pollfd p;
  p.fd = s;
  p.events = POLLOUT;
  p.revents = 0;
  int r = poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 2;
  if (p.revents & (POLLERR | POLLNVAL)) return 2;
  return (p.revents & POLLOUT) ? 1 : 0;
#endif
}

#ifdef _WIN32

int lookup_name(const char *hostname, unsigned long *addr) {
  *addr = 0xffffffffUL;
  struct hostent *h = gethostbyname(hostname);
  if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) return -1;
  struct in_addr a;
  memcpy(&a, h->h_addr_list[0], 4);
  *addr = (unsigned long)a.s_addr;
  return 0;
}

int lookup_addr(unsigned long addr, char *hostname, int length) {
  hostname[0] = 0;
  unsigned int a = (unsigned int)addr;
  struct hostent *h = gethostbyaddr((const char *)&a, 4, AF_INET);
  if (!h || !h->h_name) return -1;
  strncpy(hostname, h->h_name, (size_t)length - 1);
  hostname[length - 1] = 0;
  return hostname[0] ? 0 : -1;
}

#else

int lookup_name(const char *hostname, unsigned long *addr) {
  *addr = 0xffffffffUL;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET; // IPv4 answers only
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = NULL;
  if (getaddrinfo(hostname, NULL, &hints, &res) != 0 || !res) return -1;
  int found = -1;
  for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
      const struct sockaddr_in *sin = (const struct sockaddr_in *)ai->ai_addr;
      *addr = (unsigned long)sin->sin_addr.s_addr;
      found = 0;
      break;
    }
  }
  freeaddrinfo(res);
  return found;
}

int lookup_addr(unsigned long addr, char *hostname, int length) {
  hostname[0] = 0;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = (in_addr_t)addr;
  char host[NI_MAXHOST];
  // NI_NAMEREQD: an address without a name fails instead of coming back as text.
  if (getnameinfo((const struct sockaddr *)&sin, sizeof(sin), host, sizeof(host), NULL, 0,
                  NI_NAMEREQD) != 0)
    return -1;
  strncpy(hostname, host, (size_t)length - 1);
  hostname[length - 1] = 0;
  return hostname[0] ? 0 : -1;
}

#endif

int local_host_name(char *buffer, int buffer_length) {
  if (!buffer || buffer_length <= 0) return -1;
  buffer[0] = 0;
  // Winsock and POSIX share this call (Winsock once the library is started).
  if (gethostname(buffer, buffer_length) != 0) {
    buffer[0] = 0;
    return -1;
  }
  buffer[buffer_length - 1] = 0; // a cut name need not be terminated
  return buffer[0] ? 0 : -1;
}

} // namespace TOV
