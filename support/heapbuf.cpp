#include "support/heapbuf.h"

#include <cstdlib>
#include <cstring>

ZUB_HeapBuf::~ZUB_HeapBuf() {
  free(m_data);
}

void *ZUB_HeapBuf::Resize(int newsize, bool shrink) {
  // A negative size has no meaning; refusing it keeps size within the block.
  if (newsize < 0) return nullptr;
  if (newsize == m_size) return m_size ? m_data : nullptr;

  const bool grow = newsize > m_allocated;
  const bool shrink_now = shrink && newsize < m_size && newsize < m_allocated / 2 &&
                          newsize < m_allocated - 4 * m_granularity;
  if (!grow && !shrink_now) {
    m_size = newsize;
    return m_size ? m_data : nullptr;
  }

  // At least half the requested size again as slack, so that growth is
  // geometric. Computed in 64 bits: near INT_MAX the sum must not overflow.
  long long slack = newsize / 2 > m_granularity ? newsize / 2 : m_granularity;
  long long alloc;
  if (m_granularity > 4095) {
    slack &= ~4095LL;
    if (slack < 4096) slack = 4096;
    if (slack > 4194304) slack = 4194304;
    // Blocks end 96 bytes short of a page multiple, leaving room for the
    // allocator's own bookkeeping inside whole pages.
    alloc = ((newsize + slack + 96) & ~4095LL) - 96;
  } else {
    alloc = newsize + slack;
  }
  if (alloc < m_min_allocation) alloc = m_min_allocation;
  if (alloc > 0x7fffffffLL) return nullptr; // not representable: a failure, nothing changes

  if (alloc == m_allocated) {
    m_size = newsize;
    return m_size ? m_data : nullptr;
  }

  void *nb;
  if (alloc == 0) {
    // realloc(p, 0) differs between C libraries; an empty block is no block.
    free(m_data);
    nb = nullptr;
  } else {
    nb = realloc(m_data, (size_t)alloc);
    if (!nb) {
      // realloc left the old block alone; try a fresh one and copy over.
      nb = malloc((size_t)alloc);
      if (!nb) return nullptr; // everything stays as it was
      const int keep = m_size < newsize ? m_size : newsize;
      if (keep > 0) memcpy(nb, m_data, (size_t)keep);
      free(m_data);
    }
  }
  m_data = nb;
  m_allocated = (int)alloc;
  m_size = newsize;
  return m_size ? m_data : nullptr;
}
