#include "tovlib/util.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// How readiness is asked (TOV_READY_POLL picks poll where another would be).
#if defined(_WIN32)
#define TOV_READY_SELECT 1
#elif defined(__linux__) && !defined(TOV_READY_POLL)
#define TOV_READY_EPOLL 1
#elif defined(__APPLE__) && !defined(TOV_READY_POLL)
#define TOV_READY_KQUEUE 1
#elif !defined(TOV_READY_POLL)
#define TOV_READY_POLL 1
#endif

#ifdef _WIN32
// Winsock 1.1. Its lookups keep their answers per thread, so the classic
// calls are safe on the resolver's worker.
typedef int tov_socklen;
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>
typedef socklen_t tov_socklen;
#endif
#ifdef TOV_READY_EPOLL
#include <sys/epoll.h>
#endif
#ifdef TOV_READY_KQUEUE
#include <sys/event.h>
#include <sys/time.h>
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
static int not_inherited(int s) {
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
static int not_inherited(int s) {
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

// ---- Readiness ------------------------------------------------------------

namespace {

struct ready_event {
  void *tag;
  int events;
};

// Grows *p, an array of *cap items of size bytes, to hold n; false when it
// cannot (the array is then unchanged).
bool grow_array(void **p, int *cap, int n, size_t size) {
  if (n <= *cap) return true;
  int c = *cap > 0 ? *cap : 16;
  while (c < n)
    c *= 2;
  void *q = realloc(*p, size * (size_t)c);
  if (!q) return false;
  *p = q;
  *cap = c;
  return true;
}

#if defined(TOV_READY_SELECT) || defined(TOV_READY_POLL)
// The registered sockets, asked one by one in each query.
struct ready_entry {
  int s;
  void *tag;
  int interests;
};
#endif

#ifdef TOV_READY_SELECT
// The layout of an fd_set, with room for any number of sockets: Winsock's
// select reads fd_count entries, whatever FD_SETSIZE says.
struct win_fd_set {
  u_int fd_count;
  SOCKET fd_array[1];
};
#endif

} // namespace

struct TOV_Readiness::Impl {
  ready_event *ev = nullptr; // the last query's answer
  int ev_cap = 0;
  int ev_count = 0;
  bool add_event(void *tag, int events) {
    if (!grow_array((void **)&ev, &ev_cap, ev_count + 1, sizeof(*ev))) return false;
    ev[ev_count].tag = tag;
    ev[ev_count].events = events;
    ev_count++;
    return true;
  }
#if defined(TOV_READY_EPOLL) || defined(TOV_READY_KQUEUE)
  int fd = -1;
  int registered = 0;
#ifdef TOV_READY_EPOLL
  struct epoll_event *sys = nullptr;
#else
  struct kevent *sys = nullptr;
#endif
  int sys_cap = 0;
#else
  ready_entry *tab = nullptr;
  int tab_cap = 0;
  int count = 0;
  int find(int s, void *tag) const {
    for (int i = 0; i < count; i++)
      if (tab[i].tag == tag && tab[i].s == s) return i;
    for (int i = 0; i < count; i++)
      if (tab[i].tag == tag) return i;
    return -1;
  }
  int find_socket(int s) const {
    for (int i = 0; i < count; i++)
      if (tab[i].s == s) return i;
    return -1;
  }
#ifdef TOV_READY_SELECT
  win_fd_set *rd = nullptr, *wr = nullptr;
  int set_cap = 0;
#else
  struct pollfd *pfd = nullptr;
  int pfd_cap = 0;
#endif
#endif
};

#ifdef TOV_READY_EPOLL

static unsigned int epoll_mask(int interests) {
  unsigned int m = 0;
  if (interests & TOV_Readiness::READ) m |= EPOLLIN | EPOLLRDHUP;
  if (interests & TOV_Readiness::WRITE) m |= EPOLLOUT;
  return m; // failures and hang-ups are always reported
}

TOV_Readiness::TOV_Readiness() : m(new Impl) {
  m->fd = epoll_create1(EPOLL_CLOEXEC);
  if (m->fd < 0 && (errno == EINVAL || errno == ENOSYS))
    m->fd = TOV::not_inherited(epoll_create(64));
}

TOV_Readiness::~TOV_Readiness() {
  if (m->fd >= 0) ::close(m->fd);
  free(m->sys);
  free(m->ev);
  delete m;
}

bool TOV_Readiness::ok() const {
  return m->fd >= 0;
}

// Registers s (EPOLL_CTL_ADD) or changes what it is registered for.
static int epoll_apply(int ep, int op, int s, void *tag, int interests) {
  if (ep < 0 || s < 0) return -1;
  struct epoll_event e;
  memset(&e, 0, sizeof(e));
  e.events = epoll_mask(interests);
  e.data.ptr = tag;
  return epoll_ctl(ep, op, s, &e) == 0 ? 0 : -1;
}

int TOV_Readiness::add(int s, void *tag, int interests) {
  if (epoll_apply(m->fd, EPOLL_CTL_ADD, s, tag, interests) != 0) return -1;
  m->registered++;
  return 0;
}

int TOV_Readiness::modify(int s, void *tag, int interests) {
  return epoll_apply(m->fd, EPOLL_CTL_MOD, s, tag, interests);
}

void TOV_Readiness::remove(int s, void *, bool open) {
  if (m->fd < 0 || s < 0) return;
  // A closed socket has left the set by itself; its number may be another's.
  if (open) {
    struct epoll_event e; // old kernels want one even here
    memset(&e, 0, sizeof(e));
    epoll_ctl(m->fd, EPOLL_CTL_DEL, s, &e);
  }
  if (m->registered > 0) m->registered--;
}

int TOV_Readiness::query() {
  m->ev_count = 0;
  if (m->fd < 0) return -1;
  int want = m->registered > 0 ? m->registered : 1;
  if (!grow_array((void **)&m->sys, &m->sys_cap, want, sizeof(*m->sys))) return -1;
  int n = epoll_wait(m->fd, m->sys, m->sys_cap, 0);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; i++) {
    const unsigned int r = m->sys[i].events;
    int events = 0;
    if (r & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) events |= READ;
    if (r & EPOLLOUT) events |= WRITE;
    if (!m->add_event(m->sys[i].data.ptr, events)) return -1;
  }
  return m->ev_count;
}

#elif defined(TOV_READY_KQUEUE)

TOV_Readiness::TOV_Readiness() : m(new Impl) {
  m->fd = TOV::not_inherited(kqueue());
}

TOV_Readiness::~TOV_Readiness() {
  if (m->fd >= 0) ::close(m->fd);
  free(m->sys);
  free(m->ev);
  delete m;
}

bool TOV_Readiness::ok() const {
  return m->fd >= 0;
}

// Both filters stay registered; an interest enables or disables its filter.
static int kqueue_apply(int kq, int s, void *tag, int interests) {
  struct kevent ch[2];
  EV_SET(&ch[0], (uintptr_t)s, EVFILT_READ,
         EV_ADD | ((interests & TOV_Readiness::READ) ? EV_ENABLE : EV_DISABLE), 0, 0, tag);
  EV_SET(&ch[1], (uintptr_t)s, EVFILT_WRITE,
         EV_ADD | ((interests & TOV_Readiness::WRITE) ? EV_ENABLE : EV_DISABLE), 0, 0, tag);
  struct timespec zero = {0, 0};
  return kevent(kq, ch, 2, NULL, 0, &zero) == 0 ? 0 : -1;
}

int TOV_Readiness::add(int s, void *tag, int interests) {
  if (m->fd < 0 || s < 0) return -1;
  if (kqueue_apply(m->fd, s, tag, interests) != 0) return -1;
  m->registered++;
  return 0;
}

int TOV_Readiness::modify(int s, void *tag, int interests) {
  if (m->fd < 0 || s < 0) return -1;
  return kqueue_apply(m->fd, s, tag, interests);
}

void TOV_Readiness::remove(int s, void *, bool open) {
  if (m->fd < 0 || s < 0) return;
  // Closing a socket drops its filters; its number may be another's now.
  if (open) {
    struct kevent ch[2];
    EV_SET(&ch[0], (uintptr_t)s, EVFILT_READ, EV_DELETE, 0, 0, NULL);
    EV_SET(&ch[1], (uintptr_t)s, EVFILT_WRITE, EV_DELETE, 0, 0, NULL);
    struct timespec zero = {0, 0};
    kevent(m->fd, ch, 2, NULL, 0, &zero);
  }
  if (m->registered > 0) m->registered--;
}

int TOV_Readiness::query() {
  m->ev_count = 0;
  if (m->fd < 0) return -1;
  // One entry per filter: a socket may come twice, readable and writable.
  int want = m->registered > 0 ? 2 * m->registered : 1;
  if (!grow_array((void **)&m->sys, &m->sys_cap, want, sizeof(*m->sys))) return -1;
  struct timespec zero = {0, 0};
  int n = kevent(m->fd, NULL, 0, m->sys, m->sys_cap, &zero);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; i++) {
    const struct kevent &k = m->sys[i];
    int events = k.filter == EVFILT_WRITE ? WRITE : READ;
    if (k.flags & (EV_EOF | EV_ERROR)) events |= READ;
    if (!m->add_event(k.udata, events)) return -1;
  }
  return m->ev_count;
}

#else // a table of the registered sockets: select on Windows, poll elsewhere

TOV_Readiness::TOV_Readiness() : m(new Impl) {}

TOV_Readiness::~TOV_Readiness() {
  free(m->tab);
#ifdef TOV_READY_SELECT
  free(m->rd);
  free(m->wr);
#else
  free(m->pfd);
#endif
  free(m->ev);
  delete m;
}

bool TOV_Readiness::ok() const {
  return true;
}

int TOV_Readiness::add(int s, void *tag, int interests) {
  if (s < 0) return -1;
  // A number still held under an earlier tag belongs to a socket that was
  // closed meanwhile: the new one takes the entry over.
  int i = m->find_socket(s);
  if (i < 0) {
    if (!grow_array((void **)&m->tab, &m->tab_cap, m->count + 1, sizeof(*m->tab))) return -1;
    i = m->count++;
  }
  m->tab[i].s = s;
  m->tab[i].tag = tag;
  m->tab[i].interests = interests;
  return 0;
}

int TOV_Readiness::modify(int s, void *tag, int interests) {
  int i = m->find(s, tag);
  if (i < 0) return -1;
  m->tab[i].interests = interests;
  return 0;
}

void TOV_Readiness::remove(int s, void *tag, bool) {
  int i = m->find(s, tag);
  if (i < 0) return;
  m->tab[i] = m->tab[--m->count]; // the order does not matter
}

int TOV_Readiness::query() {
  m->ev_count = 0;
  if (m->count == 0) return 0;
#ifdef TOV_READY_SELECT
  const size_t bytes = offsetof(win_fd_set, fd_array) + sizeof(SOCKET) * (size_t)m->count;
  if (m->set_cap < m->count) {
    win_fd_set *rd = (win_fd_set *)realloc(m->rd, bytes);
    if (rd) m->rd = rd;
    win_fd_set *wr = rd ? (win_fd_set *)realloc(m->wr, bytes) : nullptr;
    if (wr) m->wr = wr;
    if (!rd || !wr) return -1;
    m->set_cap = m->count;
  }
  m->rd->fd_count = m->wr->fd_count = 0;
  for (int i = 0; i < m->count; i++) {
    if (m->tab[i].interests & READ) m->rd->fd_array[m->rd->fd_count++] = (SOCKET)m->tab[i].s;
    if (m->tab[i].interests & WRITE) m->wr->fd_array[m->wr->fd_count++] = (SOCKET)m->tab[i].s;
  }
  if (m->rd->fd_count == 0 && m->wr->fd_count == 0) return 0; // select refuses empty sets
  struct timeval zero = {0, 0};
  if (select(0, m->rd->fd_count ? (fd_set *)m->rd : NULL, m->wr->fd_count ? (fd_set *)m->wr : NULL,
             NULL, &zero) < 0)
    return -1;
  // select leaves only the ready sockets in each set.
  for (u_int k = 0; k < m->rd->fd_count; k++) {
    int i = m->find_socket((int)m->rd->fd_array[k]);
    if (i >= 0 && !m->add_event(m->tab[i].tag, READ)) return -1;
  }
  for (u_int k = 0; k < m->wr->fd_count; k++) {
    int i = m->find_socket((int)m->wr->fd_array[k]);
    if (i >= 0 && !m->add_event(m->tab[i].tag, WRITE)) return -1;
  }
#else
  if (!grow_array((void **)&m->pfd, &m->pfd_cap, m->count, sizeof(*m->pfd))) return -1;
  for (int i = 0; i < m->count; i++) {
    m->pfd[i].fd = m->tab[i].s;
    m->pfd[i].events = (short)(((m->tab[i].interests & READ) ? POLLIN : 0) |
                               ((m->tab[i].interests & WRITE) ? POLLOUT : 0));
    m->pfd[i].revents = 0;
  }
  int n = poll(m->pfd, (nfds_t)m->count, 0);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < m->count && n > 0; i++) {
    const short r = m->pfd[i].revents;
    if (!r) continue;
    n--;
    int events = 0;
    if (r & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) events |= READ;
    if (r & POLLOUT) events |= WRITE;
    if (!m->add_event(m->tab[i].tag, events)) return -1;
  }
#endif
  return m->ev_count;
}

#endif

void *TOV_Readiness::tag(int i) const {
  return i >= 0 && i < m->ev_count ? m->ev[i].tag : nullptr;
}

int TOV_Readiness::events(int i) const {
  return i >= 0 && i < m->ev_count ? m->ev[i].events : 0;
}
