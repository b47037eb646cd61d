// ZUB_FileRead: reads one file forward, from its first byte to its end,
// through a mapping, a preloaded copy, an aligned block or directly.
#ifndef ZUB_FILEREAD_H
#define ZUB_FILEREAD_H

#include "support/heapbuf.h"

class ZUB_FileRead {
public:
  ZUB_FileRead(const char *path, int async_mode, int block_size, int block_count,
               unsigned int map_min_size, unsigned int map_max_size);
  ~ZUB_FileRead();
  ZUB_FileRead(const ZUB_FileRead &) = delete;
  ZUB_FileRead &operator=(const ZUB_FileRead &) = delete;

  bool IsOpen() const { return fd != -1; }
  // -1 when not open; the current size otherwise.
  long long GetSize();
  // Copies up to len bytes, continuing where the last call stopped.
  // 0 at the end of the file, on a failed read, when not open or len <= 0.
  int Read(void *buf, int len);

private:
  // (fields as the implementation needs them; see fileread.cpp)
  ZUB_HeapBuf block_space{4096};
  int block_fill = 0;
  int block_pos = 0;
  long long position = 0;
  long long file_size = 0;
  void *mapping = nullptr;
  void *file_copy = nullptr;
  long long file_offset = 0;
  int fd = -1;
  bool locked = false;
  bool size_may_change = false;
  bool first_refill = true;

  static unsigned int rrs;
};

#endif
