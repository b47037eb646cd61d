// The readiness set on the Mac: one kqueue with a read and a write filter per
// socket; a query asks it once.
#include "tovlib/readiness_form.h"

#ifdef TOV_READY_KQUEUE

#include "tovlib/readiness.h"

#include <new>
#include "tovlib/util.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

struct TOV_Readiness::Impl {
  int fd = -1;
  int registered = 0;
  struct kevent *sys = nullptr; // room for both filters of every socket
  int sys_cap = 0;
};

namespace {

// Both filters stay registered; an interest enables or disables its filter.
int kqueue_apply(int kq, int s, void *tag, int interests) {
  struct kevent ch[2];
  EV_SET(&ch[0], (uintptr_t)s, EVFILT_READ,
         EV_ADD | ((interests & TOV_Readiness::READ) ? EV_ENABLE : EV_DISABLE), 0, 0, tag);
  EV_SET(&ch[1], (uintptr_t)s, EVFILT_WRITE,
         EV_ADD | ((interests & TOV_Readiness::WRITE) ? EV_ENABLE : EV_DISABLE), 0, 0, tag);
  struct timespec zero = {0, 0};
  return kevent(kq, ch, 2, NULL, 0, &zero) == 0 ? 0 : -1;
}

} // namespace

TOV_Readiness::TOV_Readiness() : m(new (std::nothrow) Impl) {
  if (!m) return; // ok() is false: the server runs every connection
  m->fd = TOV::not_inherited(kqueue());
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
  m_ev_count = 0;
  if (!m || m->fd < 0) return -1;
  // One entry per filter: a socket may come twice, readable and writable.
  int want = m->registered > 0 ? 2 * m->registered : 1;
  if (want > m->sys_cap && !TOV::ready_grow((void **)&m->sys, &m->sys_cap, want, sizeof(*m->sys)))
    return -1;
  struct timespec zero = {0, 0};
  int n = kevent(m->fd, NULL, 0, m->sys, m->sys_cap, &zero);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; i++) {
    const struct kevent &k = m->sys[i];
    int events = k.filter == EVFILT_WRITE ? WRITE : READ;
    if (k.flags & (EV_EOF | EV_ERROR)) events |= READ;
    if (!add_event(k.udata, events)) return -1;
  }
  return m_ev_count;
}

#endif
