#include "support/fileread.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// System layer: every call into the operating system that the reader makes
// is in this block. The Windows build replaces it (opening with its sharing
// rules and UTF-8 names, size queries, sequential and overlapped reads,
// file mappings); the reader's logic below stays as it is.
#if defined(_WIN32)
#error "ZUB_FileRead: the Windows file layer is not written yet"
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

// Opens path read-only when it names a regular file, else returns -1.
// The reader runs on the host's UI thread: opening a FIFO without a writer
// (or some devices) would wait, so the open is non-blocking and the type is
// checked on the descriptor before anything else is done with it.
int SysOpenRegular(const char *path) {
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

} // namespace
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

  if (!path) return;
  fd = SysOpenRegular(path);
  if (fd == -1) return;

  locked = SysLockShared(fd);
  size_may_change = !locked; // another process may be writing the file

  if (async_mode == 1 || async_mode == -1) SysNoCache(fd);

  file_size = SysSeekSize(fd);
  if (file_size < 0) file_size = SysStatSize(fd);
  if (file_size < 0) file_size = 0;

  // Mapping and preloading serve files below 2 GiB (their counts are 32-bit,
  // and the copy is filled by a single read); larger files go in blocks.
  if (file_size < (long long)map_max_size && file_size < kIntMax) {
    if (file_size < (long long)map_min_size) {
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
}

ZUB_FileRead::~ZUB_FileRead() {
  free(file_copy);
  file_copy = nullptr;
  if (mapping) {
    SysUnmap(mapping, file_size);
    mapping = nullptr;
  }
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
  if (fd == -1) return -1;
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
  if (n > 0) {
    file_offset += n;
    position += n;
  }
  return (int)n;
}
