// The readiness set as a table of the registered sockets, all of them asked
// in each query: one select on Windows (Winsock has no other form), poll on
// systems that have neither epoll nor kqueue.
#include "tovlib/readiness_form.h"

#if defined(TOV_READY_SELECT) || defined(TOV_READY_POLL)

#include "tovlib/readiness.h"

#include <new>
#include "tovlib/util.h"

#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <errno.h>
#include <poll.h>
#endif

namespace {

struct ready_entry {
  int s;
  void *tag;
  int interests;
};

#ifdef TOV_READY_SELECT
// The layout of an fd_set, with room for any number of sockets: Winsock's
// select reads fd_count entries, whatever FD_SETSIZE says.
struct win_fd_set {
  u_int fd_count;
  SOCKET fd_array[1];
};

// A readable socket that holds no bytes: the peer closed or reset it, or it
// failed. Bytes waiting are only looked at, never taken.
bool socket_failed(int s) {
  char c;
  const int r = recv((SOCKET)s, &c, 1, MSG_PEEK);
  return r == 0 || (r < 0 && !TOV::socket_would_block());
}
#endif

} // namespace

struct TOV_Readiness::Impl {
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
  win_fd_set *rd = nullptr, *wr = nullptr, *ex = nullptr;
  int set_cap = 0;
#else
  struct pollfd *pfd = nullptr;
  int pfd_cap = 0;
#endif
};

TOV_Readiness::TOV_Readiness() : m(new (std::nothrow) Impl) {}

void TOV_Readiness::release() {
  if (!m) return;
  free(m->tab);
#ifdef TOV_READY_SELECT
  free(m->rd);
  free(m->wr);
  free(m->ex);
#else
  free(m->pfd);
#endif
  delete m;
}

bool TOV_Readiness::ok() const {
  return m != nullptr;
}

int TOV_Readiness::add(int s, void *tag, int interests) {
  if (s < 0) return -1;
  // A number still held under an earlier tag belongs to a socket that was
  // closed meanwhile: the new one takes the entry over.
  int i = m->find_socket(s);
  if (i < 0) {
    if (!TOV::ready_grow((void **)&m->tab, &m->tab_cap, m->count + 1, sizeof(*m->tab))) return -1;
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
  m_ev_count = 0;
  if (!m) return -1;
  if (m->count == 0) return 0;
#ifdef TOV_READY_SELECT
  // Every socket is in the read and the exception set, whatever it waits
  // for: with only write interest, Winsock would not tell a reset or a
  // failure until the socket had room again (for a client that stopped
  // reading, never).
  const size_t bytes = offsetof(win_fd_set, fd_array) + sizeof(SOCKET) * (size_t)m->count;
  if (m->set_cap < m->count) {
    win_fd_set **sets[3] = {&m->rd, &m->wr, &m->ex};
    for (win_fd_set **set : sets) {
      win_fd_set *grown = (win_fd_set *)realloc(*set, bytes);
      if (!grown) return -1;
      *set = grown;
    }
    m->set_cap = m->count;
  }
  m->rd->fd_count = m->wr->fd_count = m->ex->fd_count = 0;
  for (int i = 0; i < m->count; i++) {
    if (!m->tab[i].interests) continue;
    const SOCKET s = (SOCKET)m->tab[i].s;
    m->rd->fd_array[m->rd->fd_count++] = s;
    m->ex->fd_array[m->ex->fd_count++] = s;
    if (m->tab[i].interests & WRITE) m->wr->fd_array[m->wr->fd_count++] = s;
  }
  if (m->rd->fd_count == 0) return 0; // select refuses empty sets
  struct timeval zero = {0, 0};
  if (select(0, (fd_set *)m->rd, m->wr->fd_count ? (fd_set *)m->wr : NULL, (fd_set *)m->ex, &zero) <
      0)
    return -1;
  // select leaves only the ready sockets in each set.
  for (u_int k = 0; k < m->rd->fd_count; k++) {
    int i = m->find_socket((int)m->rd->fd_array[k]);
    if (i < 0) continue;
    // Readable without read interest: only a failure or the peer's close
    // counts, not bytes that wait to be read.
    if (!(m->tab[i].interests & READ) && !socket_failed(m->tab[i].s)) continue;
    if (!add_event(m->tab[i].tag, READ)) return -1;
  }
  for (u_int k = 0; k < m->ex->fd_count; k++) {
    int i = m->find_socket((int)m->ex->fd_array[k]);
    if (i >= 0 && !add_event(m->tab[i].tag, READ)) return -1;
  }
  for (u_int k = 0; k < m->wr->fd_count; k++) {
    int i = m->find_socket((int)m->wr->fd_array[k]);
    if (i >= 0 && !add_event(m->tab[i].tag, WRITE)) return -1;
  }
#else
  if (!TOV::ready_grow((void **)&m->pfd, &m->pfd_cap, m->count, sizeof(*m->pfd))) return -1;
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
    if (!add_event(m->tab[i].tag, events)) return -1;
  }
#endif
  return m_ev_count;
}

#endif
