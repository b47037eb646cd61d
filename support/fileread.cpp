#include "support/fileread.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// System layer: every call into the operating system that the reader makes
// is in this block. The Windows build replaces it (opening with its sharing
// rules and UTF-8 names, size queries, sequential and overlapped reads,
// file mappings); the reader's logic below stays as it is. Asynchronous
// reading (overlapped reads running ahead of the caller) is Windows's alone.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <windows.h>

#include <new>

namespace {

// The reader keeps an int descriptor: the Windows handle is wrapped in one of
// the C runtime, which hands the handle back and closes it with the
// descriptor. Reads are sequential (the handle's own file pointer); the
// reader's offset always equals it, since nothing else moves it.

// What the last SysOpenRegular of this thread learned: the file could only
// be opened sharing write access, so another process may be writing it.
thread_local bool t_opened_shared_write = false;

// GetSize of a reader that is not open, and Read of a failed direct read.
const long long kSizeNotOpen = 0;
const int kDirectReadFailed = 0;
// An empty file is never preloaded (it goes to block or direct reading).
const bool kPreloadEmpty = false;

HANDLE SysHandle(int fd) {
  return (HANDLE)_get_osfhandle(fd);
}

// True when path holds a UTF-8 multi-byte sequence: a lead byte 0xC2-0xDF
// with one continuation byte, or 0xC2-0xF4 with two.
bool HasUtf8Sequence(const char *path) {
  const unsigned char *p = (const unsigned char *)path;
  for (; *p; p++) {
    if (*p < 0xC2 || *p > 0xF4 || (p[1] & 0xC0) != 0x80) continue;
    if (*p <= 0xDF) return true;
    if ((p[2] & 0xC0) == 0x80) return true;
  }
  return false;
}

HANDLE OpenNarrow(const char *path, DWORD share, DWORD flags) {
  return CreateFileA(path, GENERIC_READ, share, NULL, OPEN_EXISTING, flags, NULL);
}

// A name with UTF-8 sequences that is strict UTF-8 opens through the wide
// interface only (systems of the NT family): the same bytes read in the ANSI
// code page would name another file. Anything else, a name that is not
// strict UTF-8 included, opens unchanged through the narrow one.
// *sharing_violation tells whether the attempt met error 32.
HANDLE OpenPath(const char *path, DWORD share, DWORD flags, bool *sharing_violation) {
  *sharing_violation = false;
  const bool nt = (GetVersion() & 0x80000000u) == 0;
  if (nt && HasUtf8Sequence(path)) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    if (n > 0) {
      WCHAR local[1024];
      WCHAR *wide = local;
      // Names beyond 1000 characters go into a heap buffer of 2n + 20 bytes.
      if (n > 1000) wide = (WCHAR *)malloc((size_t)n * sizeof(WCHAR) + 20);
      HANDLE h = INVALID_HANDLE_VALUE;
      if (wide && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, n) == n) {
        h = CreateFileW(wide, GENERIC_READ, share, NULL, OPEN_EXISTING, flags, NULL);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
          *sharing_violation = true;
      }
      if (wide && wide != local) free(wide);
      return h;
    }
  }
  HANDLE h = OpenNarrow(path, share, flags);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    *sharing_violation = true;
  return h;
}

// Opens path for reading, sharing read access only, so nobody writes the
// file while it is served. A file that another process already holds open
// for writing refuses that with a sharing violation: it is opened sharing
// write access too, and its size may then change. A directory fails to open;
// anything that is not a disk file (a pipe, a console, a device) is refused.
// A positive async_mode opens the file for overlapped reads, and mode 1
// also without the system's buffering.
int SysOpenRegular(const char *path, int async_mode) {
  t_opened_shared_write = false;
  DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
  if (async_mode > 0) flags = FILE_FLAG_OVERLAPPED | (async_mode == 1 ? FILE_FLAG_NO_BUFFERING : 0);
  bool violation = false;
  HANDLE h = OpenPath(path, FILE_SHARE_READ, flags, &violation);
  if (h == INVALID_HANDLE_VALUE && violation) {
    h = OpenPath(path, FILE_SHARE_READ | FILE_SHARE_WRITE, flags, &violation);
    if (h != INVALID_HANDLE_VALUE) t_opened_shared_write = true;
  }
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return -1;
  }
  const int fd = _open_osfhandle((intptr_t)h, _O_RDONLY | _O_BINARY);
  if (fd == -1) CloseHandle(h);
  return fd;
}

// No advisory lock on Windows: the sharing mode of the open plays its part.
// "Locked" means the open kept writers out; no lock is taken or released.
bool SysLockShared(int) {
  return !t_opened_shared_write;
}
void SysUnlock(int) {}

// Turning the system's buffering off needs aligned reads from the open on;
// the reader keeps the system's caching on Windows.
void SysNoCache(int) {}

// The system's file-size query; -1 when it fails.
long long SysStatSize(int fd) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(SysHandle(fd), &size)) return -1;
  return (long long)size.QuadPart;
}
long long SysSeekSize(int fd) {
  return SysStatSize(fd);
}

// One sequential read at the handle's file pointer (offset is where that
// pointer stands). Reads above 2^32 - 1 bytes never happen: len is an int.
long long SysPread(int fd, void *buf, size_t len, long long offset) {
  (void)offset;
  DWORD got = 0;
  if (!ReadFile(SysHandle(fd), buf, (DWORD)len, &got, NULL)) return -1;
  return (long long)got;
}

// Read-only view of the whole file. Files of 4 GiB or more and empty files
// are not mapped. The view keeps the mapping object alive by itself.
void *SysMap(int fd, long long size) {
  if (size <= 0 || size >= 0x100000000LL) return nullptr;
  HANDLE m = CreateFileMappingA(SysHandle(fd), NULL, PAGE_READONLY, 0, 0, NULL);
  if (!m) return nullptr;
  void *p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, (SIZE_T)size);
  CloseHandle(m);
  return p;
}

void SysUnmap(void *p, long long) {
  UnmapViewOfFile(p);
}
void SysClose(int fd) {
  _close(fd); // closes the handle too
}

// Asynchronous reading on systems of the NT family only; older ones read as
// with async_mode 0.
int SysAsyncMode(int async_mode) {
  return async_mode > 0 && (GetVersion() & 0x80000000u) == 0 ? async_mode : 0;
}

// One buffer of asynchronous reading: block_size bytes of the block, the
// overlapped record of its read (with a manual-reset event), and what it
// holds once the read is done.
struct AsyncBuffer {
  char *data;
  OVERLAPPED overlapped;
  long long offset; // file offset of its read
  int fill;         // bytes the finished read brought
};

// A list of buffer numbers, oldest first, in room for every buffer that is
// taken at construction: nothing here allocates.
struct BufferList {
  int *items = nullptr;
  int size = 0;
  bool empty() const { return size == 0; }
  int front() const { return items[0]; }
  int back() const { return items[size - 1]; }
  void push_back(int i) { items[size++] = i; }
  void pop_back() { size--; }
  void pop_front() {
    memmove(items, items + 1, (size_t)(size - 1) * sizeof(int));
    size--;
  }
  const int *begin() const { return items; }
  const int *end() const { return items + size; }
};

void MoveFront(BufferList &from, BufferList &to) {
  to.push_back(from.front());
  from.pop_front();
}

} // namespace

struct ZUB_AsyncReads {
  HANDLE file;
  int mode;        // 1: unbuffered, so reads start on 8192-byte boundaries
  int buffer_size; // bytes of each read
  int count = 0;
  AsyncBuffer *buffers = nullptr;
  int *list_room = nullptr; // the three lists' items, count each
  BufferList free_list, in_flight, filled;
  long long read_ahead = 0; // offset of the next read to issue
  bool error = false;       // the last call met a failed read
};

namespace {

// Waits for every read still in flight (the buffers go with the reader),
// then closes the events.
void SysAsyncStop(ZUB_AsyncReads *a) {
  if (!a) return;
  for (int i : a->in_flight)
    WaitForSingleObject(a->buffers[i].overlapped.hEvent, INFINITE);
  for (int i = 0; i < a->count; i++)
    CloseHandle(a->buffers[i].overlapped.hEvent);
  delete[] a->buffers;
  delete[] a->list_room;
  delete a;
}

// Carves count buffers of buffer_size bytes out of block (8192-aligned),
// each with its event created signalled. Null when the events or the room
// for the lists cannot be had.
ZUB_AsyncReads *SysAsyncStart(int fd, char *block, int buffer_size, int count, int mode) {
  ZUB_AsyncReads *a = new (std::nothrow) ZUB_AsyncReads;
  if (!a) return nullptr;
  a->file = SysHandle(fd);
  a->mode = mode;
  a->buffer_size = buffer_size;
  a->buffers = new (std::nothrow) AsyncBuffer[(size_t)count];
  a->list_room = new (std::nothrow) int[3 * (size_t)count];
  bool ok = a->buffers && a->list_room;
  if (ok) {
    a->free_list.items = a->list_room;
    a->in_flight.items = a->list_room + count;
    a->filled.items = a->list_room + 2 * count;
  }
  for (int i = 0; ok && i < count; i++) {
    AsyncBuffer &b = a->buffers[i];
    memset(&b.overlapped, 0, sizeof b.overlapped);
    b.data = block + (size_t)i * (size_t)buffer_size;
    b.offset = 0;
    b.fill = 0;
    b.overlapped.hEvent = CreateEventA(NULL, TRUE, TRUE, NULL);
    if (!b.overlapped.hEvent) {
      ok = false;
      break;
    }
    a->count++; // the events to close
    a->free_list.push_back(i);
  }
  if (ok) return a;
  SysAsyncStop(a);
  return nullptr;
}

// Moves the reads that have finished, oldest first and without waiting,
// from in flight to filled; a read that failed or brought nothing puts its
// buffer back on the free list. False when one of them failed.
bool CollectReads(ZUB_AsyncReads *a) {
  bool ok = true;
  while (!a->in_flight.empty()) {
    AsyncBuffer &b = a->buffers[a->in_flight.front()];
    if (!HasOverlappedIoCompleted(&b.overlapped)) break;
    DWORD got = 0;
    if (GetOverlappedResult(a->file, &b.overlapped, &got, FALSE) && got > 0) {
      b.fill = (int)got;
      MoveFront(a->in_flight, a->filled);
    } else {
      ok = false;
      MoveFront(a->in_flight, a->free_list);
    }
  }
  return ok;
}

// Issues one read into the last free buffer at the read-ahead offset (never
// behind position; on a boundary of 8192 bytes in unbuffered mode) unless
// that lies at or beyond the end of the file. False when the read could not
// be issued.
bool IssueRead(ZUB_AsyncReads *a, long long position, long long file_size) {
  if (a->free_list.empty()) return true;
  long long at = a->read_ahead > position ? a->read_ahead : position;
  if (a->mode == 1) at &= ~8191LL;
  if (at >= file_size) return true;
  const int i = a->free_list.back();
  AsyncBuffer &b = a->buffers[i];
  b.offset = at;
  b.fill = 0;
  HANDLE event = b.overlapped.hEvent;
  memset(&b.overlapped, 0, sizeof b.overlapped);
  b.overlapped.hEvent = event;
  b.overlapped.Offset = (DWORD)(at & 0xffffffffLL);
  b.overlapped.OffsetHigh = (DWORD)(at >> 32);
  if (!ReadFile(a->file, b.data, (DWORD)a->buffer_size, NULL, &b.overlapped) &&
      GetLastError() != ERROR_IO_PENDING)
    return false; // the buffer stays free
  a->free_list.pop_back();
  a->in_flight.push_back(i);
  a->read_ahead = at + a->buffer_size;
  return true;
}

// Copies from the filled buffers that cover *position; filled buffers that
// do not cover it (passed or behind a gap) go back to the free list.
int CopyFilled(ZUB_AsyncReads *a, char *out, int len, long long *position) {
  int copied = 0;
  while (!a->filled.empty() && copied < len) {
    AsyncBuffer &b = a->buffers[a->filled.front()];
    const long long end = b.offset + b.fill;
    if (b.offset <= *position && *position < end) {
      long long take = end - *position;
      if (take > len - copied) take = len - copied;
      memcpy(out + copied, b.data + (*position - b.offset), (size_t)take);
      copied += (int)take;
      *position += take;
      if (*position < end) break; // the rest of it waits for the next call
    }
    MoveFront(a->filled, a->free_list);
  }
  return copied;
}

// Up to len bytes from *position on (len already limited to the file's end).
int SysAsyncRead(ZUB_AsyncReads *a, void *buf, int len, long long *position, long long file_size) {
  char *out = (char *)buf;
  const bool single_pass = a->error;
  bool failed = false;
  int copied = 0;
  for (;;) {
    copied += CopyFilled(a, out + copied, len - copied, position);
    if (copied >= len) break;
    bool covered = false;
    for (int i : a->in_flight) {
      const AsyncBuffer &b = a->buffers[i];
      if (b.offset <= *position && *position < b.offset + a->buffer_size) covered = true;
    }
    if (!covered) a->read_ahead = *position;
    if (!CollectReads(a) || !IssueRead(a, *position, file_size)) {
      failed = true;
      break;
    }
    if (single_pass && a->filled.empty()) break;
    if (single_pass) {
      copied += CopyFilled(a, out + copied, len - copied, position);
      break;
    }
    if (!a->filled.empty()) continue;
    if (a->in_flight.empty()) break; // nothing more to come
    WaitForSingleObject(a->buffers[a->in_flight.front()].overlapped.hEvent, INFINITE);
  }
  if (!failed && !IssueRead(a, *position, file_size)) failed = true;
  a->error = failed;
  return copied;
}

} // namespace

void ZUB_AnsiPathToUtf8(const char *in, char *out, int out_size) {
  if (out_size < 1) return;
  out[0] = 0;
  bool ascii = true;
  for (const unsigned char *p = (const unsigned char *)in; *p && ascii; p++)
    ascii = *p < 0x80;
  if (ascii || (HasUtf8Sequence(in) &&
                MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in, -1, NULL, 0) > 0)) {
    if ((int)strlen(in) < out_size) memcpy(out, in, strlen(in) + 1);
    return;
  }
  const int n = MultiByteToWideChar(CP_ACP, 0, in, -1, NULL, 0);
  if (n <= 0) return;
  WCHAR *wide = (WCHAR *)malloc((size_t)n * sizeof(WCHAR));
  if (!wide) return;
  if (MultiByteToWideChar(CP_ACP, 0, in, -1, wide, n) == n &&
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, out_size, NULL, NULL) <= 0)
    out[0] = 0; // it does not fit: no name rather than a cut one
  free(wide);
}
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/mount.h>
#endif

namespace {

// GetSize of a reader that is not open, and Read of a failed direct read.
const long long kSizeNotOpen = -1;
const int kDirectReadFailed = -1;
const bool kPreloadEmpty = true;

// Opens path read-only when it names a regular file, else returns -1.
// The reader runs on the host's UI thread: opening a FIFO without a writer
// (or some devices) would wait, so the open is non-blocking and the type is
// checked on the descriptor before anything else is done with it.
int SysOpenRegular(const char *path, int) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// A shared advisory lock, without waiting. Refused while another process
// holds the file exclusively (typically because it is writing it).
bool SysLockShared(int fd) {
  return flock(fd, LOCK_SH | LOCK_NB) == 0;
}
void SysUnlock(int fd) {
  flock(fd, LOCK_UN);
}

// Asks the system not to keep the file's data cached.
void SysNoCache(int fd) {
#if defined(__APPLE__)
  // Remote file systems keep their caching: it is what makes them usable.
  struct statfs sfs;
  if (fstatfs(fd, &sfs) != 0 || (sfs.f_flags & MNT_LOCAL)) fcntl(fd, F_NOCACHE, 1);
#elif defined(POSIX_FADV_NOREUSE)
  // Linux has no per-descriptor switch; a hint is the closest it offers.
  posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
#else
  (void)fd;
#endif
}

// The size, by seeking to the end and back to the start; -1 on failure.
long long SysSeekSize(int fd) {
  const off_t end = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  return end < 0 ? -1 : (long long)end;
}

// The size in the file's status; -1 when the status cannot be read.
long long SysStatSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
}

// One positioned read (the descriptor's offset is never used).
long long SysPread(int fd, void *buf, size_t len, long long offset) {
  ssize_t n;
  do {
    n = pread(fd, buf, len, (off_t)offset);
  } while (n < 0 && errno == EINTR);
  return (long long)n;
}

void *SysMap(int fd, long long size) {
  if (size <= 0) return nullptr;
  // Shared and read-only: never written, and it sees what the file holds.
  void *p = mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void SysUnmap(void *p, long long size) {
  munmap(p, (size_t)size);
}
void SysClose(int fd) {
  close(fd);
}

// No asynchronous reading here: async_mode 1 and -1 only ask for no caching.
int SysAsyncMode(int) {
  return 0;
}
ZUB_AsyncReads *SysAsyncStart(int, char *, int, int, int) {
  return nullptr;
}
void SysAsyncStop(ZUB_AsyncReads *) {}
int SysAsyncRead(ZUB_AsyncReads *, void *, int, long long *, long long) {
  return 0;
}

} // namespace

// Names are bytes here, whatever gave them.
void ZUB_AnsiPathToUtf8(const char *in, char *out, int out_size) {
  if (out_size < 1) return;
  const size_t n = strlen(in);
  if (n < (size_t)out_size)
    memcpy(out, in, n + 1);
  else
    out[0] = 0;
}
#endif
// ---------------------------------------------------------------------------

namespace {
const int kUnit = 8192;      // block reads are aligned to and sized in these
const int kAlignRoom = 8191; // extra bytes in block_space to reach the boundary
const long long kIntMax = 0x7fffffffLL;
} // namespace

unsigned int ZUB_FileRead::rrs = 0;

ZUB_FileRead::ZUB_FileRead(const char *path, int async_mode, int block_size, int block_count,
                           unsigned int map_min_size, unsigned int map_max_size) {
  // Whole 8 KiB units (10000 becomes 16384); sizes of 0 or less mean no block.
  long long unit_size = block_size;
  if (unit_size > 0 && unit_size % kUnit) unit_size += kUnit - unit_size % kUnit;
  long long space = (unit_size > 0 && block_count > 0) ? unit_size * block_count : 0;
  if (space > kIntMax - kAlignRoom) space = 0; // beyond a heap buffer: read directly

  // Asynchronous reading needs buffers to read into.
  const int async = space > kAlignRoom ? SysAsyncMode(async_mode) : 0;

  if (!path) return;
  fd = SysOpenRegular(path, async);
  if (fd == -1) return;

  locked = SysLockShared(fd);
  size_may_change = !locked; // another process may be writing the file

  if (async_mode == 1 || async_mode == -1) SysNoCache(fd);

  file_size = SysSeekSize(fd);
  if (file_size < 0) file_size = SysStatSize(fd);
  if (file_size < 0) file_size = 0;

  // Mapping and preloading serve files below 2 GiB (their counts are 32-bit,
  // and the copy is filled by a single read); larger files go in blocks.
  if (async <= 0 && file_size < (long long)map_max_size && file_size < kIntMax) {
    if (file_size < (long long)map_min_size && (file_size > 0 || kPreloadEmpty)) {
      file_copy = malloc((size_t)file_size);
      if (file_copy) {
        const long long n = SysPread(fd, file_copy, (size_t)file_size, 0);
        if (n >= 0) {
          file_size = n;
          size_may_change = false;
        } else {
          // A failed read would leave a copy of nothing with a size of -1:
          // fall back to reading the file as it goes instead.
          free(file_copy);
          file_copy = nullptr;
        }
      }
    } else {
      mapping = SysMap(fd, file_size);
      if (mapping) size_may_change = false;
    }
  }

  // Shrinking allowed: the block space is sized exactly once.
  if (!mapping && !file_copy && space > kAlignRoom)
    block_space.Resize((int)space + kAlignRoom, true);

  if (async > 0) {
    if (block_space.GetSize() == (int)space + kAlignRoom)
      async_reads = SysAsyncStart(fd, Block(), (int)unit_size, block_count, async);
    // The handle reads overlapped only: without its buffers it cannot read.
    if (!async_reads) {
      SysClose(fd);
      fd = -1;
    }
  }
}

ZUB_FileRead::~ZUB_FileRead() {
  free(file_copy);
  file_copy = nullptr;
  if (mapping) {
    SysUnmap(mapping, file_size);
    mapping = nullptr;
  }
  SysAsyncStop(async_reads); // waits for the reads still in flight
  async_reads = nullptr;
  if (fd != -1) {
    if (locked) SysUnlock(fd); // before the close that would drop it anyway
    SysClose(fd);
  }
  fd = -1;
  // block_space frees its block as the last member destroyed.
}

char *ZUB_FileRead::Block() const {
  const uintptr_t p = (uintptr_t)block_space.Get();
  return (char *)((p + kAlignRoom) & ~(uintptr_t)kAlignRoom);
}

long long ZUB_FileRead::GetSize() {
  if (fd == -1) return kSizeNotOpen;
  if (size_may_change) {
    const long long s = SysStatSize(fd);
    if (s >= 0) file_size = s;
  }
  return file_size;
}

// Empties the block and fills it with one positioned read at file_offset.
// Returns the read's result; the block holds that many bytes when positive.
int ZUB_FileRead::Refill() {
  const int space = block_space.GetSize() - kAlignRoom;
  block_fill = 0;
  block_pos = 0;
  int want = space;
  if (first_refill) {
    first_refill = false;
    const int units = space / kUnit;
    if (units > 1) {
      want = space >> (units >= 8 ? (rrs & 3) : (rrs & 1));
      rrs++;
      // Keep reads in whole units when the unit count is not a power of two.
      want &= ~kAlignRoom;
    }
  }
  const long long n = SysPread(fd, Block(), (size_t)want, file_offset);
  if (n <= 0) return n < 0 ? -1 : 0;
  file_offset += n;
  block_fill = (int)n;
  return block_fill;
}

int ZUB_FileRead::Read(void *buf, int len) {
  if (mapping || file_copy) {
    long long count = file_size - position;
    if (count > len) count = len;
    if (count <= 0) return 0;
    memcpy(buf, (const char *)(mapping ? mapping : file_copy) + position, (size_t)count);
    position += count;
    return (int)count;
  }

  if (size_may_change) {
    if (fd == -1) return 0;
    const long long s = SysStatSize(fd);
    if (s >= 0) file_size = s;
  }
  if (fd == -1 || len <= 0) return 0;

  if (async_reads) {
    if (len > file_size - position) len = (int)(file_size > position ? file_size - position : 0);
    return SysAsyncRead(async_reads, buf, len, &position, file_size);
  }

  if (block_space.GetSize() > 2 * kUnit - 2) {
    char *out = (char *)buf;
    int copied = 0;
    for (;;) {
      int take = block_fill - block_pos;
      if (take > len - copied) take = len - copied;
      if (take > 0) {
        memcpy(out + copied, Block() + block_pos, (size_t)take);
        copied += take;
        block_pos += take;
        position += take;
        if (copied >= len) break;
      }
      // A failed or empty read ends the call; the next call tries again at
      // the same offset, so bytes appended meanwhile are still found.
      if (Refill() <= 0) break;
    }
    return copied;
  }

  const long long n = SysPread(fd, buf, (size_t)len, file_offset);
  if (n < 0) return kDirectReadFailed;
  file_offset += n;
  position += n;
  return (int)n;
}

int ZUB_FileRead::Peek(const char **data, int len) {
  *data = nullptr;
  if (mapping || file_copy) {
    long long count = file_size - position;
    if (count > len) count = len;
    if (count <= 0) return 0;
    *data = (const char *)(mapping ? mapping : file_copy) + position;
    return (int)count;
  }
  if (fd == -1 || len <= 0) return 0;
  if (async_reads || block_space.GetSize() <= 2 * kUnit - 2) return -1;
  if (size_may_change) {
    const long long s = SysStatSize(fd);
    if (s >= 0) file_size = s;
  }
  // As in Read: an empty or failed refill is tried again at the same offset
  // by the next call.
  if (block_pos >= block_fill && Refill() <= 0) return 0;
  int n = block_fill - block_pos;
  if (n > len) n = len;
  *data = Block() + block_pos;
  return n;
}

void ZUB_FileRead::Skip(int n) {
  if (n <= 0) return;
  if (mapping || file_copy) {
    if (n > file_size - position) n = (int)(file_size > position ? file_size - position : 0);
  } else {
    if (n > block_fill - block_pos) n = block_fill - block_pos;
    block_pos += n;
  }
  position += n;
}
