// ZUB_FileRead on POSIX: the ways of reading, the block's first-refill
// rotation, files that change under the reader, and paths it must refuse.
//
// Several tests tell how a reader buffers by rewriting the file while it is
// being read: every byte is replaced by its complement (same size), so the
// bytes a reader hands out afterwards show where its buffered data ended.
#include "support/fileread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes that do not repeat with any short period, so that a misplaced block
// shows up as a mismatch.
Bytes Pattern(size_t n, size_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    const unsigned int h = (unsigned int)(start + i) * 2654435761u;
    b[i] = (unsigned char)(h >> 24);
  }
  return b;
}

Bytes Complement(const Bytes &b) {
  Bytes c(b);
  for (auto &x : c)
    x = (unsigned char)~x;
  return c;
}

void WriteAt(const std::string &path, const Bytes &b, off_t offset, bool truncate) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  if (!b.empty()) {
    EXPECT_EQ((ssize_t)b.size(), pwrite(fd, b.data(), b.size(), offset));
  }
  close(fd);
}

void WriteFile(const std::string &path, const Bytes &b) {
  WriteAt(path, b, 0, true);
}

// The lowest free descriptor: unchanged when a reader closed what it opened.
int LowestFreeFd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

bool IsMapped(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

class FileReadTest : public testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zub_fileread_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(tmpl.data())) << strerror(errno);
    dir = tmpl;
    path = dir + "/data.bin";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  std::string path;
};

struct Args {
  int async_mode, block_size, block_count;
  unsigned int map_min, map_max;
};
const Args kHandlerArgs = {0, 32768, 2, 0, 0};

ZUB_FileRead *Open(const std::string &path, const Args &a) {
  return new ZUB_FileRead(path.c_str(), a.async_mode, a.block_size, a.block_count, a.map_min,
                          a.map_max);
}

// Where a sequence of handed-out bytes switched from the old content to the
// complemented one; -1 when the bytes fit neither pattern that way.
long long SwitchPoint(const Bytes &got, const Bytes &old_bytes, const Bytes &new_bytes) {
  size_t i = 0;
  while (i < got.size() && i < old_bytes.size() && got[i] == old_bytes[i])
    i++;
  const size_t at = i;
  while (i < got.size() && i < new_bytes.size() && got[i] == new_bytes[i])
    i++;
  return i == got.size() ? (long long)at : -1;
}

// What one reader handed out while the file was rewritten after its first call.
struct Trace {
  std::vector<int> results; // every Read's result, up to and including the first 0
  Bytes got;
  long long switch_at;
};

// Reads the file (first call of first_len bytes, then calls of len bytes)
// rewriting it with its complement right after the first call.
Trace ReadWithRewrite(const std::string &path, const Args &a, const Bytes &content, int first_len,
                      int len) {
  Trace t;
  WriteFile(path, content);
  ZUB_FileRead *r = Open(path, a);
  EXPECT_TRUE(r->IsOpen());
  std::vector<unsigned char> buf(len > first_len ? len : first_len);
  const Bytes flipped = Complement(content);
  for (int call = 0; call < 1000; call++) {
    const int n = r->Read(buf.data(), call ? len : first_len);
    t.results.push_back(n);
    if (n <= 0) break;
    t.got.insert(t.got.end(), buf.begin(), buf.begin() + n);
    if (call == 0) WriteAt(path, flipped, 0, false);
  }
  delete r;
  t.switch_at = SwitchPoint(t.got, content, flipped);
  return t;
}

// The rotation of the first refill with 8 units: 65536, 32768, 16384, 8192.
int NextFirstRefill(int r) {
  return r == 8192 ? 65536 : r / 2;
}

// The handler's arguments on a 100000-byte file in 16384-byte calls: the
// same results whatever the first refill's size, for four readers in turn
// (each reader takes the next size of the rotation).
TEST_F(FileReadTest, HandlerArgsReadWholeFileForEachFirstRefill) {
  const Bytes content = Pattern(100000);
  const std::vector<int> want_results = {16384, 16384, 16384, 16384, 16384, 16384, 1696, 0};
  // Where the old bytes end after a first call of 16384 bytes: the first
  // refill alone, or (for 8192) the first plus one full 65536-byte refill.
  auto switch_for = [](int first) { return first == 8192 ? 8192 + 65536 : first; };
  int first_prev = 0;
  for (int reader = 0; reader < 4; reader++) {
    SCOPED_TRACE(testing::Message() << "reader " << reader);
    const Trace t = ReadWithRewrite(path, kHandlerArgs, content, 16384, 16384);
    EXPECT_EQ(want_results, t.results);
    ASSERT_EQ(100000u, t.got.size());
    int first = 0;
    for (int f : {65536, 32768, 16384, 8192})
      if (t.switch_at == switch_for(f)) first = f;
    ASSERT_NE(0, first) << "bytes switch at " << t.switch_at;
    if (reader) {
      EXPECT_EQ(NextFirstRefill(first_prev), first);
    }
    first_prev = first;
  }
}

// The first refill, seen after a 1-byte first call: the old bytes end where
// the block's first fill ended.
long long FirstRefill(const std::string &path, const Args &a, size_t file_len) {
  const Trace t = ReadWithRewrite(path, a, Pattern(file_len), 1, 4096);
  EXPECT_EQ(file_len, t.got.size());
  EXPECT_EQ(0, t.results.back());
  return t.switch_at;
}

// block_size 10000 rounds up to 16384: with 2 blocks, 4 units, and the first
// refill alternates between the whole space and half of it.
TEST_F(FileReadTest, BlockSizeRoundsUpAndFirstRefillAlternates) {
  const long long a = FirstRefill(path, {0, 10000, 2, 0, 0}, 100000);
  const long long b = FirstRefill(path, {0, 10000, 2, 0, 0}, 100000);
  const long long c = FirstRefill(path, {0, 10000, 2, 0, 0}, 100000);
  EXPECT_TRUE((a == 32768 && b == 16384) || (a == 16384 && b == 32768)) << a << " " << b;
  EXPECT_EQ(a, c);
}

// block_size 4096 rounds up to one 8 KiB unit: still block reading, no
// staggering, and the rotation of other readers does not move.
TEST_F(FileReadTest, SingleUnitBlockDoesNotStagger) {
  const long long before = FirstRefill(path, kHandlerArgs, 100000);
  EXPECT_EQ(8192, FirstRefill(path, {0, 4096, 1, 0, 0}, 100000));
  EXPECT_EQ(8192, FirstRefill(path, {0, 4096, 1, 0, 0}, 100000));
  EXPECT_EQ(8192, FirstRefill(path, {0, 8192, 1, 0, 0}, 100000));
  const long long after = FirstRefill(path, kHandlerArgs, 100000);
  EXPECT_EQ(NextFirstRefill((int)before), after);
}

// A block space whose unit count is not a power of two still reads whole
// units first: 3 units give 24576 or 8192 (half of 24576, cut to a unit).
TEST_F(FileReadTest, FirstRefillIsWholeUnits) {
  const long long a = FirstRefill(path, {0, 8192, 3, 0, 0}, 100000);
  const long long b = FirstRefill(path, {0, 8192, 3, 0, 0}, 100000);
  EXPECT_TRUE((a == 24576 && b == 8192) || (a == 8192 && b == 24576)) << a << " " << b;
}

// A size or count of 0 or less reads directly: nothing is buffered, and each
// Read is one positioned read of the asked length.
TEST_F(FileReadTest, DirectReading) {
  const Args cases[] = {
      {0, 0, 2, 0, 0}, {0, 32768, 0, 0, 0}, {0, -8192, -2, 0, 0}, {0, 32768, -1, 0, 0}};
  for (const Args &a : cases) {
    SCOPED_TRACE(testing::Message()
                 << "block_size " << a.block_size << ", block_count " << a.block_count);
    EXPECT_EQ(1, FirstRefill(path, a, 100000));
    const Trace t = ReadWithRewrite(path, a, Pattern(100000), 16384, 16384);
    const std::vector<int> want = {16384, 16384, 16384, 16384, 16384, 16384, 1696, 0};
    EXPECT_EQ(want, t.results);
    EXPECT_EQ(16384, t.switch_at);
  }
}

// One Read asking for more than the block space refills within the call.
TEST_F(FileReadTest, ReadLargerThanBlockSpace) {
  const Bytes content = Pattern(300000);
  WriteFile(path, content);
  ZUB_FileRead r(path.c_str(), 0, 32768, 2, 0, 0);
  ASSERT_TRUE(r.IsOpen());
  std::vector<unsigned char> buf(200000);
  ASSERT_EQ(200000, r.Read(buf.data(), 200000));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin()));
  ASSERT_EQ(100000, r.Read(buf.data(), 200000));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100000, content.begin() + 200000));
  EXPECT_EQ(0, r.Read(buf.data(), 200000));
}

enum Way { kCopy, kMapped, kBlock, kDirect };
const char *WayName(Way w) {
  static const char *names[] = {"preloaded", "mapped", "block", "direct"};
  return names[w];
}

// The way a reader was built, told by what it hands out after a 1-byte call
// when every byte of the file is complemented and more bytes are appended:
//   preloaded - only old bytes, nothing appended;
//   mapped    - new bytes after the first, nothing appended;
//   block     - old bytes to the end of the first fill, then new, appended too;
//   direct    - new bytes from the second on, appended too.
TEST_F(FileReadTest, WayOfReadingChosenBySize) {
  struct {
    size_t file_len;
    Args args;
    Way want;
  } cases[] = {
      {1000, {0, 32768, 2, 0, 0}, kBlock},        // map_max 0: neither map nor copy
      {1000, {0, 32768, 2, 0, 1000}, kBlock},     // not below map_max
      {1000, {0, 32768, 2, 0, 1001}, kMapped},    // below map_max, not below map_min
      {1000, {0, 32768, 2, 1000, 1001}, kMapped}, //
      {1000, {0, 32768, 2, 1001, 1001}, kCopy},   // below map_min too
      {1000, {0, 32768, 2, 5000, 100000}, kCopy}, //
      {1000, {0, 0, 0, 0, 0}, kDirect},           // no block space
      {1000, {0, 0, 0, 0, 1001}, kMapped},        //
      {1000, {1, 32768, 2, 0, 0}, kBlock},        // asking not to cache changes no way
      {1000, {-1, 32768, 2, 0, 0}, kBlock},       //
      {200000, {0, 32768, 2, 0, 0xffffffffu}, kMapped},
  };
  const Bytes extra = Pattern(777, 5000000);
  for (const auto &c : cases) {
    const Args &a = c.args;
    SCOPED_TRACE(testing::Message() << c.file_len << " bytes, (" << a.async_mode << ", "
                                    << a.block_size << ", " << a.block_count << ", " << a.map_min
                                    << ", " << a.map_max << "): want " << WayName(c.want));
    const Bytes content = Pattern(c.file_len);
    const Bytes flipped = Complement(content);
    WriteFile(path, content);
    const int free_fd = LowestFreeFd();
    {
      ZUB_FileRead r(path.c_str(), a.async_mode, a.block_size, a.block_count, a.map_min, a.map_max);
      ASSERT_TRUE(r.IsOpen());
      EXPECT_EQ((long long)c.file_len, r.GetSize());
      EXPECT_EQ(c.want == kMapped, IsMapped(path));
      unsigned char b[1];
      EXPECT_EQ(0, r.Read(b, 0)); // hands out nothing
      EXPECT_EQ(0, r.Read(b, -7));
      ASSERT_EQ(1, r.Read(b, 1));
      EXPECT_EQ(content[0], b[0]);

      WriteAt(path, flipped, 0, false);
      WriteAt(path, extra, (off_t)c.file_len, false);
      // The reader holds its shared lock: the size it learned stands.
      EXPECT_EQ((long long)c.file_len, r.GetSize());

      Bytes got(content.begin(), content.begin() + 1);
      std::vector<unsigned char> buf(4096);
      int n = 0;
      for (int call = 0; call < 1000 && (n = r.Read(buf.data(), 4096)) > 0; call++)
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      EXPECT_EQ(0, n);

      const bool appended = c.want == kBlock || c.want == kDirect;
      ASSERT_EQ(c.file_len + (appended ? extra.size() : 0), got.size());
      if (appended) {
        EXPECT_TRUE(std::equal(extra.begin(), extra.end(), got.begin() + (long)c.file_len));
      }
      got.resize(c.file_len);
      const long long switch_at = SwitchPoint(got, content, flipped);
      const long long want_switch = c.want == kCopy || c.want == kBlock ? (long long)c.file_len : 1;
      EXPECT_EQ(want_switch, switch_at);
    }
    EXPECT_FALSE(IsMapped(path));
    EXPECT_EQ(free_fd, LowestFreeFd());
  }
}

TEST_F(FileReadTest, EmptyFile) {
  const Args cases[] = {kHandlerArgs, {0, 0, 0, 0, 0}, {0, 32768, 2, 0, 10}, {0, 32768, 2, 1, 10}};
  WriteFile(path, {});
  for (const Args &a : cases) {
    SCOPED_TRACE(testing::Message()
                 << "block_size " << a.block_size << ", map " << a.map_min << ".." << a.map_max);
    ZUB_FileRead *r = Open(path, a);
    ASSERT_TRUE(r->IsOpen());
    EXPECT_EQ(0, r->GetSize());
    unsigned char buf[64];
    EXPECT_EQ(0, r->Read(buf, sizeof buf));
    EXPECT_EQ(0, r->Read(buf, sizeof buf));
    delete r;
  }
}

// The reader holds a shared lock for its life: a writer's exclusive lock is
// refused meanwhile and granted once the reader is gone.
TEST_F(FileReadTest, SharedLockHeldUntilDestroyed) {
  WriteFile(path, Pattern(5000));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    ZUB_FileRead r(path.c_str(), 0, 32768, 2, 0, 0);
    ASSERT_TRUE(r.IsOpen());
    EXPECT_EQ(-1, flock(fd, LOCK_EX | LOCK_NB));
  }
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  close(fd);
}

// A second process that holds the file under an exclusive lock and appends
// to it on command. Every wait on either side is bounded.
class Appender {
public:
  explicit Appender(const std::string &path) {
    int to_child[2], to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(to_child[1]);
      close(to_parent[0]);
      RunChild(path, to_child[0], to_parent[1]);
    }
    close(to_child[0]);
    close(to_parent[1]);
    out = to_child[1];
    in = to_parent[0];
  }
  ~Appender() {
    if (pid <= 0) return;
    Command('q', 0);
    close(out);
    close(in);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; i++)
      usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  // True once the child holds its lock.
  bool Ready() { return Reply() == 'L'; }
  // Appends n bytes (continuing the pattern); true when the child confirms.
  bool Append(int n) { return Command('a', n) && Reply() == 'd'; }

private:
  struct Msg {
    char op;
    int n;
  };
  bool Command(char op, int n) {
    const Msg m = {op, n};
    return write(out, &m, sizeof m) == (ssize_t)sizeof m;
  }
  char Reply() {
    pollfd p = {in, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return 0;
    char c = 0;
    return read(in, &c, 1) == 1 ? c : 0;
  }
  [[noreturn]] static void RunChild(const std::string &path, int in, int out) {
    alarm(30); // never outlives a stuck parent by long
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
    if (write(out, "L", 1) != 1) _exit(1);
    struct stat st;
    for (;;) {
      pollfd p = {in, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) _exit(1);
      Msg m;
      if (read(in, &m, sizeof m) != (ssize_t)sizeof m || m.op == 'q') _exit(0);
      if (fstat(fd, &st) != 0) _exit(1);
      const Bytes b = Pattern((size_t)m.n, (size_t)st.st_size);
      if (write(fd, b.data(), b.size()) != (ssize_t)b.size()) _exit(1);
      if (write(out, "d", 1) != 1) _exit(1);
    }
  }

  pid_t pid = -1;
  int out = -1;
  int in = -1;
};

// Another process holds the file exclusively and keeps extending it. Block
// and direct reading cannot lock, so GetSize reports the current size at
// each call and Read hands out the appended bytes once they exist. A mapping
// or a preloaded copy holds what the file had at construction and no more.
TEST_F(FileReadTest, FileExtendedByLockingWriter) {
  struct {
    const char *label;
    Args args;
    bool follows;
  } cases[] = {
      {"block reading", kHandlerArgs, true},
      {"direct reading", {0, 0, 0, 0, 0}, true},
      {"mapped", {0, 32768, 2, 0, 0xffffffffu}, false},
      {"preloaded", {0, 32768, 2, 0xffffffffu, 0xffffffffu}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(path, Pattern(10000));
    Appender writer(path);
    ASSERT_TRUE(writer.Ready());
    ZUB_FileRead *r = Open(path, c.args);
    ASSERT_TRUE(r->IsOpen());
    EXPECT_EQ(10000, r->GetSize());

    Bytes got;
    std::vector<unsigned char> buf(16384);
    auto drain = [&] {
      int n = 0;
      for (int call = 0; call < 100 && (n = r->Read(buf.data(), 16384)) > 0; call++)
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      EXPECT_EQ(0, n);
    };
    drain();
    EXPECT_EQ(10000u, got.size());

    ASSERT_TRUE(writer.Append(5000));
    const long long size_then = c.follows ? 15000 : 10000;
    EXPECT_EQ(size_then, r->GetSize());
    drain();
    EXPECT_EQ((size_t)size_then, got.size());

    ASSERT_TRUE(writer.Append(70000));
    ASSERT_TRUE(writer.Append(1));
    const long long size_last = c.follows ? 85001 : 10000;
    EXPECT_EQ(size_last, r->GetSize());
    drain();
    EXPECT_EQ((size_t)size_last, got.size());
    EXPECT_EQ(Pattern((size_t)size_last), got);
    delete r;
  }
}

// Paths that name no regular file: not open, size -1, nothing read, and no
// descriptor left behind.
TEST_F(FileReadTest, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
  struct {
    const char *label;
    std::string path;
  } cases[] = {
      {"missing path", dir + "/missing.bin"},
      {"missing folder", dir + "/nowhere/data.bin"},
      {"directory", dir + "/sub"},
      {"empty path", ""},
      {"character device", "/dev/null"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const int free_fd = LowestFreeFd();
    {
      ZUB_FileRead r(c.path.c_str(), 0, 32768, 2, 0, 0);
      EXPECT_FALSE(r.IsOpen());
      EXPECT_EQ(-1, r.GetSize());
      unsigned char buf[16];
      EXPECT_EQ(0, r.Read(buf, sizeof buf));
    }
    EXPECT_EQ(free_fd, LowestFreeFd());
  }
}

// A FIFO without a writer: an open that waited for one would hang the
// host's UI thread. The reader is built in a child process so that a hang
// fails the test instead of stalling it; the wait for the child is bounded.
TEST_F(FileReadTest, RefusesFifoAtOnce) {
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644)) << strerror(errno);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    ZUB_FileRead r(fifo.c_str(), 0, 32768, 2, 0, 0);
    unsigned char buf[16];
    const bool refused = !r.IsOpen() && r.GetSize() == -1 && r.Read(buf, sizeof buf) == 0;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; i++)
    usleep(10000);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "constructing a reader on a FIFO did not return";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the FIFO was not refused";
}

} // namespace

// Peek shows the next bytes in the reader's own memory (block, mapping or
// copy) without handing them out; Skip hands out as many of them as asked.
// Mixed with Read, every byte comes once, in order. Direct reading has no
// such memory: Peek answers -1.
TEST_F(FileReadTest, PeekAndSkipHandOutTheBytesInOrder) {
  const struct {
    Args args;
    Way way;
  } cases[] = {
      {kHandlerArgs, kBlock},
      {{0, 32768, 2, 0, 0xffffffffu}, kMapped},
      {{0, 32768, 2, 0xffffffffu, 0xffffffffu}, kCopy},
      {{0, 0, 0, 0, 0}, kDirect},
  };
  const Bytes content = Pattern(200000);
  WriteFile(path, content);
  for (const auto &c : cases) {
    SCOPED_TRACE(WayName(c.way));
    ZUB_FileRead r(path.c_str(), c.args.async_mode, c.args.block_size, c.args.block_count,
                   c.args.map_min, c.args.map_max);
    ASSERT_TRUE(r.IsOpen());
    const char *data = nullptr;
    if (c.way == kDirect) {
      EXPECT_EQ(-1, r.Peek(&data, 100));
      EXPECT_EQ(nullptr, data);
      unsigned char b[100];
      ASSERT_EQ(100, r.Read(b, 100));
      EXPECT_TRUE(std::equal(b, b + 100, content.begin()));
      continue;
    }
    EXPECT_EQ(0, r.Peek(&data, 0));
    EXPECT_EQ(0, r.Peek(&data, -5));
    Bytes got;
    std::vector<unsigned char> buf(5000);
    for (int step = 0; step < 1000; step++) {
      const int n = r.Peek(&data, 70000);
      if (n == 0) break;
      ASSERT_GT(n, 0);
      // A block shows at most what one fill holds; shown twice, the same.
      if (c.way == kBlock) {
        EXPECT_LE(n, 65536);
      }
      const char *again = nullptr;
      ASSERT_EQ(n, r.Peek(&again, 70000));
      ASSERT_EQ(data, again);
      switch (step % 3) {
      case 0: // all of it
        got.insert(got.end(), data, data + n);
        r.Skip(n);
        break;
      case 1: // a part, then the rest of what was shown
      {
        const int part = n / 3;
        got.insert(got.end(), data, data + part);
        r.Skip(part);
        ASSERT_EQ(n - part, r.Peek(&data, n - part));
        got.insert(got.end(), data, data + (n - part));
        r.Skip(n - part);
        break;
      }
      default: // nothing skipped: Read hands out the same bytes
      {
        const int m = r.Read(buf.data(), (int)buf.size());
        ASSERT_GT(m, 0);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + m, (const unsigned char *)data));
        got.insert(got.end(), buf.begin(), buf.begin() + m);
        break;
      }
      }
    }
    ASSERT_EQ(content.size(), got.size());
    EXPECT_TRUE(got == content);
    EXPECT_EQ(0, r.Peek(&data, 100));
    EXPECT_EQ(0, r.Read(buf.data(), 100));
  }
  ZUB_FileRead missing((dir + "/none").c_str(), 0, 32768, 2, 0, 0);
  const char *data = nullptr;
  EXPECT_EQ(0, missing.Peek(&data, 100));
}
