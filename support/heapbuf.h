// ZUB_HeapBuf: a heap block with a logical size that grows with slack, so
// that repeated appends cost amortised constant time.
#ifndef ZUB_HEAPBUF_H
#define ZUB_HEAPBUF_H

class ZUB_HeapBuf {
public:
  explicit ZUB_HeapBuf(int granularity = 4096) : m_granularity(granularity) {}
  ~ZUB_HeapBuf();
  ZUB_HeapBuf(const ZUB_HeapBuf &) = delete;
  ZUB_HeapBuf &operator=(const ZUB_HeapBuf &) = delete;

  // Sets the logical size to newsize, reallocating when the block is too
  // small (or, with shrink, much too large). Returns the block when the size
  // is not 0 afterwards, else null. On allocation failure nothing changes and
  // null is returned.
  void *Resize(int newsize, bool shrink);

  void *Get() const { return m_data; }
  int GetSize() const { return m_size; }
  int GetAllocated() const { return m_allocated; }
  int GetGranularity() const { return m_granularity; }
  void SetMinAllocation(int n) { m_min_allocation = n; }

private:
  void *m_data = nullptr;
  int m_granularity;
  int m_allocated = 0;
  int m_size = 0;
  int m_min_allocation = 0;
};

#endif
