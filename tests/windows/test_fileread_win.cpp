// ZUB_FileRead on Windows: every way of reading, readers that are not open,
// a file that another process holds open for writing and extends, names
// that need the wide-character interface (a short one and one beyond 1000
// characters), and asynchronous reading compared with ordinary reading of
// the same file.
//
// Prints one line per check and exits 0 only when every check passed.
#include "support/fileread.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

int g_failures = 0;

void CheckEq(long long got, long long want, const std::string &what) {
  if (got == want) {
    printf("ok    %s\n", what.c_str());
    return;
  }
  g_failures++;
  printf("FAIL  %s\n      got:  %lld\n      want: %lld\n", what.c_str(), got, want);
}

// Bytes without a short period, so that a misplaced block shows.
std::string Pattern(size_t n, size_t start = 0) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; i++)
    b[i] = (char)(((unsigned)(start + i) * 2654435761u) >> 24);
  return b;
}

std::wstring Widen(const std::string &s) {
  std::wstring w(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], (int)w.size());
  w.resize(n > 0 ? (size_t)n - 1 : 0);
  return w;
}

// The name that the narrow (ANSI) functions see in the bytes s.
std::wstring AnsiWiden(const std::string &s) {
  std::wstring w(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], (int)w.size());
  w.resize(n > 0 ? (size_t)n - 1 : 0);
  return w;
}

bool WriteAll(HANDLE h, const std::string &bytes) {
  DWORD done = 0;
  return WriteFile(h, bytes.data(), (DWORD)bytes.size(), &done, nullptr) && done == bytes.size();
}

bool WriteFileBytes(const std::string &path, const std::string &bytes) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = WriteAll(h, bytes);
  CloseHandle(h);
  return ok;
}

// Reads the reader to its end in calls of `chunk` bytes; the counts of the
// calls go to *counts (at most 100 calls).
std::string ReadAll(ZUB_FileRead &r, int chunk, std::vector<int> *counts = nullptr) {
  std::string out;
  std::vector<char> buf((size_t)chunk);
  for (int i = 0; i < 100; i++) {
    const int n = r.Read(buf.data(), chunk);
    if (counts) counts->push_back(n);
    if (n <= 0) break;
    out.append(buf.data(), (size_t)n);
  }
  return out;
}

struct Way {
  const char *name;
  int async_mode, block_size, block_count;
  unsigned int map_min, map_max;
};

// What a reader hands out for a list of call sizes: the bytes, and each
// call's count.
struct Outcome {
  std::string bytes;
  std::vector<int> counts;
  bool operator==(const Outcome &o) const { return bytes == o.bytes && counts == o.counts; }
};

Outcome ReadCalls(ZUB_FileRead &r, const std::vector<int> &calls) {
  Outcome o;
  for (int len : calls) {
    std::vector<char> buf((size_t)(len > 0 ? len : 1));
    const int n = r.Read(buf.data(), len);
    o.counts.push_back(n);
    if (n > 0) o.bytes.append(buf.data(), (size_t)n);
  }
  return o;
}

std::string Describe(const std::vector<int> &v) {
  std::string s;
  for (int n : v)
    s += (s.empty() ? "" : ",") + std::to_string(n);
  return s;
}

// Asynchronous reading (async_mode 1, unbuffered, and 2) against ordinary
// reading (async_mode 0) with the same block size and count: the same bytes
// and the same count from every call, for several files and call patterns.
void CheckAsyncMatchesOrdinary(const std::string &dir) {
  struct File {
    const char *name;
    size_t size;
  } files[] = {{"async_100000.bin", 100000},
               {"async_300001.bin", 300001},
               {"async_3000.bin", 3000},
               {"async_8192.bin", 8192},
               {"async_empty.bin", 0}};
  struct Blocks {
    int size, count;
  } blocks[] = {{8192, 1}, {8192, 4}, {16384, 3}, {10000, 2}, {65536, 8}};
  const std::vector<int> plans[] = {
      std::vector<int>(25, 16384),                         // even calls to the end and past it
      {1, 7, 5000, 100000, 3, 65536, 8191, 200000, 17, 9}, // starts mid-block, crosses the end
      {400000, 5},                                         // all at once
      {0, -3, 8192, 0, 8192, 300000, 1},                   // len 0 and negative hand out nothing
  };
  for (const File &f : files) {
    const std::string path = dir + "\\" + f.name;
    const std::string content = Pattern(f.size, 11);
    CheckEq(WriteFileBytes(path, content), 1, std::string(f.name) + " written");
    for (const Blocks &b : blocks) {
      for (size_t p = 0; p < sizeof(plans) / sizeof(plans[0]); p++) {
        ZUB_FileRead plain(path.c_str(), 0, b.size, b.count, 0, 0);
        const Outcome want = ReadCalls(plain, plans[p]);
        CheckEq(want.bytes == content.substr(0, want.bytes.size()), 1,
                std::string(f.name) + ": ordinary reading gives the file's bytes");
        for (int mode : {1, 2}) {
          const std::string what = std::string(f.name) + ", async_mode " + std::to_string(mode) +
                                   ", " + std::to_string(b.size) + " x " + std::to_string(b.count) +
                                   ", plan " + std::to_string(p);
          ZUB_FileRead r(path.c_str(), mode, b.size, b.count, 0, 1u << 30);
          CheckEq(r.IsOpen(), 1, what + ": open");
          CheckEq(r.GetSize(), (long long)f.size, what + ": size");
          const Outcome got = ReadCalls(r, plans[p]);
          if (!(got == want)) {
            printf("      counts %s, ordinary %s\n", Describe(got.counts).c_str(),
                   Describe(want.counts).c_str());
          }
          CheckEq(got == want, 1, what + ": as ordinary reading");
        }
      }
    }
    DeleteFileW(Widen(path).c_str());
  }
}

// A read that fails: the reader's handle is closed underneath it. Its
// descriptor is the lowest free one of the C runtime, found by opening and
// closing a probe just before. Asynchronous reading then gives what
// ordinary reading gives: the bytes read before, then nothing.
void CheckAsyncReadError(const std::string &dir) {
  const std::string path = dir + "\\async_closed.bin";
  const std::string content = Pattern(50000, 3);
  CheckEq(WriteFileBytes(path, content), 1, "async_closed.bin written");
  for (int mode : {0, 1, 2}) {
    const std::string what = "handle closed underneath, async_mode " + std::to_string(mode);
    const int probe = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    _close(probe);
    ZUB_FileRead r(path.c_str(), mode, 8192, 1, 0, 0); // one buffer: no read-ahead
    CheckEq(r.IsOpen(), 1, what + ": open");
    char buf[20000];
    CheckEq(r.Read(buf, 1000), 1000, what + ": the first 1000 bytes");
    std::string got(buf, 1000);
    Sleep(20); // nothing of the reader's is in flight when its handle goes
    const HANDLE h = (HANDLE)_get_osfhandle(probe);
    LARGE_INTEGER size;
    const bool is_reader = h != INVALID_HANDLE_VALUE && GetFileSizeEx(h, &size) &&
                           size.QuadPart == (long long)content.size();
    CheckEq(is_reader, 1, what + ": the reader's handle found");
    if (!is_reader) continue;
    CloseHandle(h);
    std::vector<int> counts;
    for (int i = 0; i < 4; i++) {
      const int n = r.Read(buf, 20000);
      counts.push_back(n);
      if (n > 0) got.append(buf, (size_t)n);
    }
    CheckEq(got == content.substr(0, 8192), 1, what + ": the block read before, nothing after");
    CheckEq(counts[0] == 7192 && counts[1] == 0 && counts[3] == 0, 1,
            what + ": counts " + Describe(counts));
  }
  DeleteFileW(Widen(path).c_str());
}

// Readers destroyed with their read-ahead still in flight: each waits for
// it, so the heap stays whole.
void CheckAsyncDestroyedInFlight(const std::string &dir) {
  const std::string path = dir + "\\async_inflight.bin";
  CheckEq(WriteFileBytes(path, Pattern(1 << 20)), 1, "async_inflight.bin written");
  int first_bytes = 0;
  for (int i = 0; i < 40; i++) {
    ZUB_FileRead r(path.c_str(), 1 + i % 2, 65536, 8, 0, 0);
    char b[100];
    first_bytes += r.Read(b, sizeof b);
  }
  CheckEq(first_bytes, 40 * 100, "destroyed in flight: every first read complete");
  CheckEq(HeapValidate(GetProcessHeap(), 0, nullptr) != 0, 1, "destroyed in flight: heap whole");
  DeleteFileW(Widen(path).c_str());
}

} // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  char tmp[MAX_PATH];
  GetTempPathA(sizeof(tmp), tmp);
  char name[64];
  snprintf(name, sizeof(name), "wendal_fileread_test_%lu_%lu", GetCurrentProcessId(),
           GetTickCount());
  const std::string dir = std::string(tmp) + name;
  CreateDirectoryA(dir.c_str(), nullptr);

  // ---- Every way of reading hands out the file's bytes in order.
  const std::string file = dir + "\\data.bin";
  const std::string data = Pattern(100000);
  CheckEq(WriteFileBytes(file, data), 1, "data.bin written");
  const Way ways[] = {
      {"block (request handler's arguments)", 0, 32768, 2, 0, 0},
      {"block of one 8 KiB unit (4096 rounded up)", 0, 4096, 1, 0, 0},
      {"mapped", 0, 32768, 2, 0, 1u << 30},
      {"preloaded", 0, 32768, 2, 1u << 30, 1u << 30},
      {"direct", 0, 0, 0, 0, 0},
  };
  for (const Way &w : ways) {
    ZUB_FileRead r(file.c_str(), w.async_mode, w.block_size, w.block_count, w.map_min, w.map_max);
    const std::string way = w.name;
    CheckEq(r.IsOpen(), 1, way + ": open");
    CheckEq(r.GetSize(), 100000, way + ": size");
    std::vector<int> counts;
    const std::string got = ReadAll(r, 16384, &counts);
    CheckEq(got == data, 1, way + ": every byte in order");
    // Six calls of 16384, one of 1696, then the end.
    CheckEq((long long)counts.size(), 8, way + ": number of calls");
    if (counts.size() == 8) {
      CheckEq(counts[6], 1696, way + ": last count");
      CheckEq(counts[7], 0, way + ": end");
    }
    char b[16];
    CheckEq(r.Read(b, 0), 0, way + ": len 0 reads nothing");
  }
  {
    // One call larger than the block space refills within the call.
    ZUB_FileRead r(file.c_str(), 0, 32768, 2, 0, 0);
    std::vector<char> buf(100000);
    CheckEq(r.Read(buf.data(), 100000), 100000, "block: one call of 100000 bytes");
    CheckEq(std::string(buf.data(), buf.size()) == data, 1, "block: those bytes in order");
  }

  // ---- Empty files.
  const std::string empty = dir + "\\empty.bin";
  WriteFileBytes(empty, "");
  for (const Way &w : ways) {
    ZUB_FileRead r(empty.c_str(), w.async_mode, w.block_size, w.block_count, w.map_min, w.map_max);
    char b[64];
    CheckEq(r.IsOpen() * 100 + r.GetSize() * 10 + r.Read(b, 64), 100,
            std::string("empty file, ") + w.name + ": open, size 0, read 0");
  }

  // ---- Readers that are not open: GetSize is 0 on Windows.
  const std::string missing = dir + "\\missing.bin";
  const std::string not_open[] = {missing, dir, dir + "\\"};
  for (const std::string &p : not_open) {
    ZUB_FileRead r(p.c_str(), 0, 32768, 2, 0, 0);
    char b[64];
    CheckEq(r.IsOpen() * 100 + r.GetSize() * 10 + r.Read(b, 64), 0,
            "not open (" + p.substr(dir.size()) + "): IsOpen 0, GetSize 0, Read 0");
  }
  {
    ZUB_FileRead r(nullptr, 0, 32768, 2, 0, 0);
    CheckEq(r.IsOpen(), 0, "null path: not open");
  }

  // ---- A file another process is writing: opened sharing write access,
  // its size followed, the appended bytes read.
  const Way growing_ways[] = {ways[0],
                              ways[4],
                              {"asynchronous", 2, 8192, 4, 0, 0},
                              {"asynchronous, unbuffered", 1, 16384, 2, 0, 0}};
  for (const Way &w : growing_ways) {
    const std::string grow = dir + "\\grow.bin";
    HANDLE writer = CreateFileW(Widen(grow).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    const std::string way = std::string("held by a writer, ") + w.name;
    CheckEq(writer != INVALID_HANDLE_VALUE, 1, way + ": writer opened");
    WriteAll(writer, Pattern(10000));
    ZUB_FileRead r(grow.c_str(), w.async_mode, w.block_size, w.block_count, w.map_min, w.map_max);
    CheckEq(r.IsOpen(), 1, way + ": open");
    CheckEq(r.GetSize(), 10000, way + ": size");
    CheckEq(ReadAll(r, 4096) == Pattern(10000), 1, way + ": first 10000 bytes");
    WriteAll(writer, Pattern(5000, 10000));
    CheckEq(r.GetSize(), 15000, way + ": size after the writer appended");
    CheckEq(ReadAll(r, 4096) == Pattern(5000, 10000), 1, way + ": the appended bytes");
    CloseHandle(writer);
  }

  // ---- Names with UTF-8 sequences: the wide-character open, with a short
  // name and with one beyond 1000 characters (the heap buffer).
  const std::string umlaut = dir + "\\\xC3\xBC"
                                   "ber.bin";
  CheckEq(WriteFileBytes(umlaut, Pattern(3000)), 1, "ueber.bin written");
  {
    ZUB_FileRead r(umlaut.c_str(), 0, 32768, 2, 0, 0);
    CheckEq(r.IsOpen(), 1, "UTF-8 name: open");
    CheckEq(ReadAll(r, 65536) == Pattern(3000), 1, "UTF-8 name: its bytes");
  }
  {
    // Five folders of 220 characters each behind the \\?\ prefix.
    std::string deep = "\\\\?\\" + dir;
    std::string component;
    for (int i = 0; i < 110; i++)
      component += "\xC3\xA9"
                   "e"; // "ée"
    bool made = true;
    std::vector<std::string> folders;
    for (int i = 0; i < 5 && made; i++) {
      deep += "\\" + component;
      made = CreateDirectoryW(Widen(deep).c_str(), nullptr) != 0;
      folders.push_back(deep);
    }
    const std::string long_file = deep + "\\long.bin";
    CheckEq(made && WriteFileBytes(long_file, Pattern(777)), 1, "a name of 1100+ characters made");
    CheckEq((long long)Widen(long_file).size() > 1000, 1, "that name is beyond 1000 characters");
    {
      ZUB_FileRead r(long_file.c_str(), 0, 32768, 2, 0, 0);
      CheckEq(r.IsOpen(), 1, "long UTF-8 name: open");
      CheckEq(ReadAll(r, 65536) == Pattern(777), 1, "long UTF-8 name: its bytes");
    } // closed before the file is deleted
    DeleteFileW(Widen(long_file).c_str());
    for (size_t i = folders.size(); i-- > 0;)
      RemoveDirectoryW(Widen(folders[i]).c_str());
  }
  {
    // A name that is not strict UTF-8 (a lead byte, then an invalid one)
    // falls back to the narrow open, which finds nothing here.
    const std::string bad = dir + "\\\xC3\xBC\xFF.bin";
    ZUB_FileRead r(bad.c_str(), 0, 32768, 2, 0, 0);
    CheckEq(r.IsOpen(), 0, "invalid UTF-8 name of no file: not open");
  }
  {
    // A strict UTF-8 name of no file opens nothing, though its bytes read in
    // the ANSI code page name a file that exists: the narrow open would have
    // taken that one.
    const std::string name = dir + "\\\xC3\xA9t\xC3\xA9.bin"; // "ete" with accents, UTF-8
    const std::wstring ansi_reading = AnsiWiden(name);
    CheckEq(ansi_reading != Widen(name), 1, "the name reads otherwise in the ANSI code page");
    HANDLE decoy =
        CreateFileW(ansi_reading.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CheckEq(decoy != INVALID_HANDLE_VALUE && WriteAll(decoy, "decoy"), 1, "decoy written");
    if (decoy != INVALID_HANDLE_VALUE) CloseHandle(decoy);
    {
      ZUB_FileRead r(name.c_str(), 0, 32768, 2, 0, 0);
      CheckEq(r.IsOpen(), 0, "UTF-8 name of no file: the ANSI reading is not opened");
    }
    DeleteFileW(ansi_reading.c_str());
  }
  {
    // Paths that the ANSI functions give, as UTF-8.
    char out[64];
    ZUB_AnsiPathToUtf8("C:\\plain\\root", out, sizeof(out));
    CheckEq(std::string(out) == "C:\\plain\\root", 1, "ASCII path: unchanged");
    ZUB_AnsiPathToUtf8("C:\\\xC3\xBC", out, sizeof(out));
    CheckEq(std::string(out) == "C:\\\xC3\xBC", 1, "UTF-8 path: unchanged");
    const std::string ansi = "C:\\r\xE9s";
    const std::wstring wide = AnsiWiden(ansi);
    char want[64] = "";
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, want, sizeof(want), nullptr, nullptr);
    ZUB_AnsiPathToUtf8(ansi.c_str(), out, sizeof(out));
    CheckEq(std::string(out) == want && std::string(out) != ansi, 1,
            "ANSI path: converted from the ANSI code page");
    ZUB_AnsiPathToUtf8(ansi.c_str(), out, (int)ansi.size() + 1);
    CheckEq(out[0], 0, "ANSI path that does not fit once converted: empty");
  }

  CheckAsyncMatchesOrdinary(dir);
  CheckAsyncReadError(dir);
  CheckAsyncDestroyedInFlight(dir);

  DeleteFileW(Widen(file).c_str());
  DeleteFileW(Widen(empty).c_str());
  DeleteFileW(Widen(dir + "\\grow.bin").c_str());
  DeleteFileW(Widen(umlaut).c_str());
  RemoveDirectoryA(dir.c_str());

  printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
  return g_failures ? 1 : 0;
}
