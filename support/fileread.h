// ZUB_FileRead: reads one file forward, from its first byte to its end,
// through a mapping, a preloaded copy, an aligned block or directly. The way
// of reading is chosen at construction and kept for the reader's life.
#ifndef ZUB_FILEREAD_H
#define ZUB_FILEREAD_H

#include "support/heapbuf.h"

// The overlapped reads of asynchronous reading (Windows builds only).
struct ZUB_AsyncReads;

// A path that the system's ANSI functions gave (a setting, a module's path)
// as UTF-8, the form in which the reader opens names with non-ASCII
// characters (through the wide interface): on the Windows builds converted
// from the ANSI code page unless it is ASCII or strict UTF-8 already;
// elsewhere copied. Empty when it does not fit in out_size bytes.
void ZUB_AnsiPathToUtf8(const char *in, char *out, int out_size);

class ZUB_FileRead {
public:
  // Opens path (a regular file only; never waits on a FIFO or device).
  // block_size is rounded up to a multiple of 8192; block_size * block_count
  // of at least 8192 selects block reading, less selects direct reading.
  // Files below map_max_size are mapped, or preloaded when also below
  // map_min_size. async_mode 1 or -1 asks the system not to cache the data.
  // On the Windows builds a positive async_mode with a block space of at
  // least 8192 bytes reads asynchronously: block_count overlapped reads of
  // block_size bytes run ahead of the caller (never mapped or preloaded).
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
  // Direct reading returns the read's negative result when it fails.
  int Read(void *buf, int len);
  // The next bytes without a copy: *data points to up to len of them, valid
  // until the next Read, Peek or Skip, and the count is returned (refilling
  // the block first when it is used up). They stay unread until Skip hands
  // them out. 0 at the end of the file, on a failed read, when not open or
  // len <= 0; -1 when this way of reading holds no bytes in memory (direct
  // and asynchronous reading): then only Read serves the file.
  int Peek(const char **data, int len);
  // Hands out n of the bytes the last Peek showed; n is never more than it
  // showed (within the block it is cut at the block's end).
  void Skip(int n);

private:
  // The block: the first 8192-byte boundary inside block_space; its length
  // is block_space's size minus the 8191 bytes of alignment room.
  char *Block() const;
  int Refill();

  ZUB_HeapBuf block_space{4096};
  int block_fill = 0; // valid bytes in the block
  int block_pos = 0;  // next byte of the block to hand out
  long long position = 0;
  long long file_size = 0;
  void *mapping = nullptr;
  void *file_copy = nullptr;
  long long file_offset = 0; // offset of the next positioned read
  int fd = -1;
  bool locked = false;
  bool size_may_change = false;
  bool first_refill = true;
  ZUB_AsyncReads *async_reads = nullptr; // asynchronous reading only

  // Rotates the first refill's size across the readers of the process, so
  // that many replies started together do not all read in lockstep.
  static unsigned int rrs;
};

#endif
