// The readiness set on Linux: one epoll set; a query asks it once.
#include "tovlib/readiness_form.h"
#include "support/hotpath.h"

#ifdef TOV_READY_EPOLL

#include "tovlib/readiness.h"

#include <new>
#include "tovlib/util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

struct TOV_Readiness::Impl {
  int fd = -1;
  int registered = 0;
  struct epoll_event *sys = nullptr; // room for every registered socket
  int sys_cap = 0;
};

namespace {

unsigned int epoll_mask(int interests) {
  unsigned int m = 0;
  if (interests & TOV_Readiness::READ) m |= EPOLLIN | EPOLLRDHUP;
  if (interests & TOV_Readiness::WRITE) m |= EPOLLOUT;
  return m; // failures and hang-ups are always reported
}

// Registers s (EPOLL_CTL_ADD) or changes what it is registered for.
int epoll_apply(int ep, int op, int s, void *tag, int interests) {
  if (ep < 0 || s < 0) return -1;
  struct epoll_event e;
  memset(&e, 0, sizeof(e));
  e.events = epoll_mask(interests);
  e.data.ptr = tag;
  return epoll_ctl(ep, op, s, &e) == 0 ? 0 : -1;
}

} // namespace

TOV_Readiness::TOV_Readiness() : m(new (std::nothrow) Impl) {
  if (!m) return; // ok() is false: the server runs every connection
  m->fd = epoll_create1(EPOLL_CLOEXEC);
  if (m->fd < 0 && (errno == EINVAL || errno == ENOSYS))
    m->fd = TOV::not_inherited(epoll_create(64));
}

void TOV_Readiness::release() {
  if (!m) return;
  if (m->fd >= 0) ::close(m->fd);
  free(m->sys);
  delete m;
}

bool TOV_Readiness::ok() const {
  return m && m->fd >= 0;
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

ZUB_HOT_PATH int TOV_Readiness::query() {
  m_ev_count = 0;
  if (!m || m->fd < 0) return -1;
  int want = m->registered > 0 ? m->registered : 1;
  // The array grows seldom: the call is skipped on the pass's path.
  if (want > m->sys_cap && !TOV::ready_grow((void **)&m->sys, &m->sys_cap, want, sizeof(*m->sys)))
    return -1;
  int n = epoll_wait(m->fd, m->sys, m->sys_cap, 0);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; i++) {
    const unsigned int r = m->sys[i].events;
    int events = 0;
    if (r & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) events |= READ;
    if (r & EPOLLOUT) events |= WRITE;
    if (!add_event(m->sys[i].data.ptr, events)) return -1;
  }
  return m_ev_count;
}

#endif
