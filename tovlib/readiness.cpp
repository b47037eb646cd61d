/*
 * Keeps the events of the last query: each form's query sets m_ev_count to zero, then refills the
 * array through add_event, so its memory is reused between passes.
 */
#include "tovlib/readiness.h"

#include "tovlib/readiness_form.h"
#include "support/hotpath.h"

#include <stdlib.h>

namespace TOV {

ZUB_HOT_PATH bool ready_grow(void **p, int *cap, int n, size_t size) {
  if (n <= *cap) return true;
  int c = *cap > 0 ? *cap : 16;
  // Doubling keeps reallocations rare: from an empty array, 40 items take 16 to 32 to 64.
  while (c < n)
    c *= 2;
  void *q = realloc(*p, size * (size_t)c);
  if (!q) return false;
  *p = q;
  *cap = c;
  return true;
}

} // namespace TOV

TOV_Readiness::~TOV_Readiness() {
  release();
  free(m_ev);
}

bool TOV_Readiness::add_event(void *tag, int events) {
  if (!TOV::ready_grow((void **)&m_ev, &m_ev_cap, m_ev_count + 1, sizeof(*m_ev))) return false;
  m_ev[m_ev_count].tag = tag;
  m_ev[m_ev_count].events = events;
  m_ev_count++;
  return true;
}

void *TOV_Readiness::tag(int i) const {
  return i >= 0 && i < m_ev_count ? m_ev[i].tag : nullptr;
}

int TOV_Readiness::events(int i) const {
  return i >= 0 && i < m_ev_count ? m_ev[i].events : 0;
}
