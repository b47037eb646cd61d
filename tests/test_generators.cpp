// The two page generators: a text fixed at the first GetData, and a file
// read through its owned reader.
#include "tovlib/webserver.h"

#include "support/fileread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// ---- TOV_StringPageGenerator ----------------------------------------------

TEST(StringPageGenerator, EmptyTextEndsAtOnce) {
  // The text is never set, so the length taken at the first call is 0. The second call checks that
  // the end is answered again, not just once.
  TOV_StringPageGenerator g;
  char buf[8];
  EXPECT_EQ(0, g.IsNonBlocking());
  EXPECT_EQ(0, g.GetData(buf, sizeof(buf)));
  EXPECT_EQ(0, g.GetData(buf, sizeof(buf)));
}

TEST(StringPageGenerator, PiecesOf16384) {
  std::string text;
  // The letters repeat every 23 characters and 16384 is not a multiple of 23 (8 are left over), so
  // a piece handed out twice or from the wrong place would not match the text.
  for (int i = 0; i < 40000; i++)
    text += (char)('a' + i % 23);
  TOV_StringPageGenerator g;
  g.text.Set(text.c_str());
  std::vector<char> buf(16384);
  std::string got;
  std::vector<int> counts;
  // 40000 is 2 * 16384 + 7232, so three calls carry text; the other three check that the end stays
  // the end.
  for (int i = 0; i < 6; i++) {
    int n = g.GetData(buf.data(), 16384);
    counts.push_back(n);
    if (n > 0) got.append(buf.data(), (size_t)n);
  }
  EXPECT_EQ((std::vector<int>{16384, 16384, 7232, 0, 0, 0}), counts);
  EXPECT_EQ(text, got);
}

TEST(StringPageGenerator, SizeZeroAndRemainder) {
  TOV_StringPageGenerator g;
  g.text.Set("hello");
  char buf[16];
  memset(buf, '#', sizeof(buf));
  // This 0 comes from the size asked, not from the end of the text: the calls below still get all
  // five characters.
  EXPECT_EQ(0, g.GetData(buf, 0));
  EXPECT_EQ('#', buf[0]); // nothing copied
  EXPECT_EQ(2, g.GetData(buf, 2));
  EXPECT_EQ(3, g.GetData(buf + 2, 16)); // only what remains
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_EQ('#', buf[5]); // no NUL added
  EXPECT_EQ(0, g.GetData(buf, 16));
}

TEST(StringPageGenerator, LengthFixedAtFirstCall) {
  TOV_StringPageGenerator g;
  g.text.Set("abc");
  char buf[16];
  // Reading a single byte is enough to fix the length at 3, so after the Append two bytes are
  // left, not six.
  EXPECT_EQ(1, g.GetData(buf, 1));
  g.text.Append("defg"); // too late: never handed out
  EXPECT_EQ(2, g.GetData(buf, 16));
  EXPECT_EQ("bc", std::string(buf, 2));
  EXPECT_EQ(0, g.GetData(buf, 16));
}

// PeekData shows the rest of the text in place; SkipData hands out no more
// than what is left, and the length is fixed at the first call of either.
TEST(StringPageGenerator, PeekAndSkipInPlace) {
  TOV_StringPageGenerator g;
  g.text.Set("hello");
  const char *data = nullptr;
  // The limit of 3 cuts only this answer. The length fixed here is the whole 5, and nothing is
  // handed out, so the next peek starts at the 'h' again.
  ASSERT_EQ(3, g.PeekData(&data, 3));
  EXPECT_EQ("hel", std::string(data, 3));
  g.text.Append(" world"); // too late
  ASSERT_EQ(5, g.PeekData(&data, 16));
  EXPECT_EQ("hello", std::string(data, 5));
  // Moves to offset 2; GetData then takes the 'l' there, which leaves "lo" from offset 3.
  g.SkipData(2);
  char buf[16];
  EXPECT_EQ(1, g.GetData(buf, 1));
  EXPECT_EQ('l', buf[0]);
  ASSERT_EQ(2, g.PeekData(&data, 16));
  EXPECT_EQ("lo", std::string(data, 2));
  g.SkipData(10); // only the two that are left
  EXPECT_EQ(0, g.PeekData(&data, 16));
  EXPECT_EQ(0, g.GetData(buf, 16));
}

// ---- TOV_FilePageGenerator ------------------------------------------------

TEST(FilePageGenerator, WithoutReader) {
  TOV_FilePageGenerator g(nullptr);
  char buf[8];
  EXPECT_EQ(0, g.IsNonBlocking());
  EXPECT_EQ(-1, g.GetData(buf, sizeof(buf)));
  EXPECT_EQ(-1, g.GetData(buf, sizeof(buf)));
  // Starts out non-null so that the check below proves PeekData itself cleared the pointer.
  const char *data = buf;
  EXPECT_EQ(-1, g.PeekData(&data, 8));
  EXPECT_EQ(nullptr, data);
}

namespace {

// A file that lives as long as the object. The process id and the counter keep names apart between
// test processes and within one. Declare it before the generator that reads it, so that the reader
// is gone before the file is removed.
class TempFile {
public:
  explicit TempFile(const std::string &content) {
    path_ = (std::filesystem::temp_directory_path() /
             ("wendal_gen_" + std::to_string(getpid()) + "_" + std::to_string(counter_++)))
                .string();
    FILE *f = fopen(path_.c_str(), "wb");
    // A failed open is not reported here; the tests notice it when they assert that the reader is
    // open.
    if (f) {
      fwrite(content.data(), 1, content.size(), f);
      fclose(f);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char *path() const { return path_.c_str(); }

private:
  std::string path_;
  static int counter_;
};
int TempFile::counter_ = 0;

// True when another descriptor can take the file's exclusive lock now.
bool can_lock_exclusively(const char *path) {
  // An flock lock belongs to the open file description, so a fresh open conflicts with the
  // reader's lock even inside one process. LOCK_NB makes a conflict answer at once instead of
  // waiting, and the close drops a lock that was granted.
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return ok;
}

} // namespace

TEST(FilePageGenerator, ServesTheFileInOrder) {
  std::string content;
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is 1
  // and a misplaced piece shows.
  for (int i = 0; i < 100000; i++)
    content += (char)(i * 7 + i / 251);
  TempFile file(content);
  ZUB_FileRead *reader = new ZUB_FileRead(file.path(), 0, 32768, 2, 0, 0);
  ASSERT_TRUE(reader->IsOpen());
  // The generator owns the reader from here on and deletes it, so the test must not.
  TOV_FilePageGenerator g(reader);
  std::vector<char> buf(16384);
  std::string got;
  // Full pieces need seven calls (six of 16384, then 1696); the bound only keeps a generator that
  // never ends from hanging the test.
  for (int i = 0; i < 20; i++) {
    int n = g.GetData(buf.data(), 16384);
    if (n <= 0) break;
    got.append(buf.data(), (size_t)n);
  }
  EXPECT_EQ(content, got);
  EXPECT_EQ(0, g.GetData(buf.data(), 16384));
}

// From the reader's block: the same bytes in order, mixed with GetData.
TEST(FilePageGenerator, PeekAndSkipFromTheReadersBlock) {
  std::string content;
  // More than two fills of the 65536-byte block, so peeking has to carry on across refills.
  for (int i = 0; i < 150000; i++)
    content += (char)(i * 13 + i / 509);
  TempFile file(content);
  ZUB_FileRead *reader = new ZUB_FileRead(file.path(), 0, 32768, 2, 0, 0);
  ASSERT_TRUE(reader->IsOpen());
  TOV_FilePageGenerator g(reader);
  std::vector<char> buf(3000);
  std::string got;
  for (int i = 0; i < 200; i++) {
    const char *data = nullptr;
    int n = g.PeekData(&data, 10000);
    if (n == 0) break;
    ASSERT_GT(n, 0);
    // Odd steps take the peeked bytes and skip them. Even steps leave them unskipped, so GetData
    // must hand out the same bytes again; a peek that moved the position would leave a gap in the
    // result.
    if (i % 2) {
      got.append(data, (size_t)n);
      g.SkipData(n);
    } else {
      n = g.GetData(buf.data(), (int)buf.size());
      got.append(buf.data(), (size_t)n);
    }
  }
  EXPECT_EQ(content, got);
}

TEST(FilePageGenerator, DeletingClosesTheFileAndReleasesTheLock) {
  TempFile file("some bytes");
  ZUB_FileRead *reader = new ZUB_FileRead(file.path(), 0, 32768, 2, 0, 0);
  ASSERT_TRUE(reader->IsOpen());
  // Held by its base type, so the delete below must get through the interface to the generator's
  // destructor and on to the reader.
  IPageGenerator *g = new TOV_FilePageGenerator(reader);
  EXPECT_FALSE(can_lock_exclusively(file.path())); // the reader holds a shared lock
  delete g;
  EXPECT_TRUE(can_lock_exclusively(file.path()));
}
