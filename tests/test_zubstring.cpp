// ZUB_String. This file is built twice: once as the POSIX build has it, and
// once with ZUB_FORMAT_DROPS_OVERLONG set, the Windows runtime's handling of
// a formatted text longer than its bound.
#include "support/zubstring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

#if ZUB_FORMAT_DROPS_OVERLONG
#define STRING_SUITE ZUB_StringDropping
static const bool kDrops = true;
#else
#define STRING_SUITE ZUB_String
static const bool kDrops = false;
#endif

namespace {

TEST(STRING_SUITE, NewStringIsEmptyWithoutBlock) {
  ZUB_String s;
  ASSERT_NE(nullptr, s.Get());
  EXPECT_STREQ("", s.Get());
  EXPECT_EQ(0, s.GetLength());
  EXPECT_EQ(nullptr, s.GetHeapBuf().Get());
  EXPECT_EQ(0, s.GetHeapBuf().GetAllocated());
}

TEST(STRING_SUITE, EmptyTextsAllocateNothing) {
  ZUB_String s;
  s.Append("");
  s.Append("abc", 0); // 0 is no limit: appends all
  EXPECT_STREQ("abc", s.Get());
  ZUB_String t;
  t.Append("");
  t.Set("");
  t.Set("abc", -1); // a negative limit counts nothing
  EXPECT_EQ(nullptr, t.GetHeapBuf().Get());
  EXPECT_STREQ("", t.Get());
}

TEST(STRING_SUITE, AppendSizesAndLimits) {
  ZUB_String s; // granularity 128
  s.Append("0123456789");
  EXPECT_STREQ("0123456789", s.Get());
  EXPECT_EQ(11, s.GetHeapBuf().GetSize());
  EXPECT_EQ(139, s.GetHeapBuf().GetAllocated());
  s.Append("abcdef", 2);
  EXPECT_STREQ("0123456789ab", s.Get());
  EXPECT_EQ(13, s.GetHeapBuf().GetSize());
  s.Append("xy", 5); // a limit above the length changes nothing
  EXPECT_STREQ("0123456789abxy", s.Get());
}

TEST(STRING_SUITE, SetReplaces) {
  ZUB_String s;
  s.Set("hello world", 5);
  EXPECT_STREQ("hello", s.Get());
  EXPECT_EQ(6, s.GetHeapBuf().GetSize());
  s.Set("hi");
  EXPECT_STREQ("hi", s.Get());
  s.Set("abc", 10); // the NUL ends the count before the limit
  EXPECT_STREQ("abc", s.Get());
  s.Set(""); // on a written string: empties it, the block stays
  EXPECT_STREQ("", s.Get());
  EXPECT_EQ(1, s.GetHeapBuf().GetSize());
  EXPECT_NE(nullptr, s.GetHeapBuf().Get());
}

// AppendFormatted reserves its whole bound: size runs past the text, and the
// next Append continues right after the text, not after size.
TEST(STRING_SUITE, AppendFormattedLeavesSizePastText) {
  ZUB_String s;
  s.AppendFormatted(64, "%d\t%s", 42, "ok");
  EXPECT_STREQ("42\tok", s.Get());
  EXPECT_EQ(5, s.GetLength());
  EXPECT_EQ(65, s.GetHeapBuf().GetSize());
  s.Append("\n");
  EXPECT_STREQ("42\tok\n", s.Get());
  EXPECT_EQ(7, s.GetHeapBuf().GetSize());
  s.AppendFormatted(16, "%s", "more");
  EXPECT_STREQ("42\tok\nmore", s.Get());
  EXPECT_EQ(6 + 16 + 1, s.GetHeapBuf().GetSize());
  s.AppendFormatted(0, "%s", "nothing"); // bound 0 stores nothing
  EXPECT_STREQ("42\tok\nmore", s.Get());
  EXPECT_EQ(10 + 0 + 1, s.GetHeapBuf().GetSize());

  // Bound 0 on a new string: a fresh block, and still the empty text.
  ZUB_String t;
  t.AppendFormatted(0, "%s", "nothing");
  EXPECT_STREQ("", t.Get());
  EXPECT_EQ(1, t.GetHeapBuf().GetSize());
}

// Formatted texts at and around the bound. The POSIX build cuts to bound-1
// characters; the Windows build leaves an over-long text out entirely and
// keeps one of exactly bound characters whole.
TEST(STRING_SUITE, AppendFormattedAtTheBound) {
  struct {
    int maxlen;
    int textlen;
    int want_posix;
    int want_dropping;
  } cases[] = {
      {256, 300, 255, 0}, {256, 257, 255, 0}, {256, 256, 255, 256}, {256, 255, 255, 255},
      {256, 0, 0, 0},     {1, 1, 0, 1},       {1, 5, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "bound " << c.maxlen << ", text " << c.textlen);
    const std::string text(c.textlen, 'x');
    ZUB_String s;
    s.Append("old:");
    s.AppendFormatted(c.maxlen, "%s", text.c_str());
    const int want = kDrops ? c.want_dropping : c.want_posix;
    EXPECT_EQ("old:" + std::string(want, 'x'), std::string(s.Get()));
    EXPECT_EQ(4 + c.maxlen + 1, s.GetHeapBuf().GetSize());
    s.Append("|");
    EXPECT_EQ("old:" + std::string(want, 'x') + "|", std::string(s.Get()));
  }
}

TEST(STRING_SUITE, FormattingErrorAppendsNothing) {
  setlocale(LC_ALL, "C"); // a non-ASCII wide character cannot be converted
  const wchar_t wide[] = {0x20ac, 0};
  ZUB_String s;
  s.Append("keep");
  s.AppendFormatted(32, "%ls", wide);
  EXPECT_STREQ("keep", s.Get());
  s.Append("!");
  EXPECT_STREQ("keep!", s.Get());
}

// A request that no block can satisfy leaves the string as it was.
TEST(STRING_SUITE, FailureLeavesStringUnchanged) {
  ZUB_String s;
  s.Append("abc");
  const void *block = s.GetHeapBuf().Get();
  const int allocated = s.GetHeapBuf().GetAllocated();
  s.AppendFormatted(0x7fffffff - 10, "%s", "tail");
  s.AppendFormatted(0x7fffffff, "%s", "tail");
  s.AppendFormatted(-5, "%s", "tail");
  EXPECT_STREQ("abc", s.Get());
  EXPECT_EQ(4, s.GetHeapBuf().GetSize());
  EXPECT_EQ(allocated, s.GetHeapBuf().GetAllocated());
  EXPECT_EQ(block, s.GetHeapBuf().Get());
}

// Get's empty text is shared; a caller that wrote into it does not leak the
// write into other empty strings.
TEST(STRING_SUITE, EmptyTextIsReset) {
  ZUB_String a, b;
  a.Get()[0] = 'Z';
  EXPECT_STREQ("", b.Get());
  EXPECT_EQ(a.Get(), b.Get());
}

// The length the string keeps agrees with its text after every kind of write.
TEST(STRING_SUITE, KeptLengthFollowsEveryWrite) {
  ZUB_String s;
  std::string model;
  auto check = [&](const char *step) {
    EXPECT_EQ((int)model.size(), s.GetLength()) << step;
    EXPECT_EQ(model, std::string(s.Get())) << step;
  };
  s.Append("TRACK\t1\n");
  model += "TRACK\t1\n";
  check("append");
  s.AppendFormatted(64, "NTRACK\t%d\n", 512);
  model += "NTRACK\t512\n";
  check("formatted");
  s.AppendFormatted(8, "%s", "0123456789"); // cut, or left out by the Windows rule
  model += kDrops ? "" : "0123456";
  check("formatted past its bound");
  s.AppendFormatted(0, "%s", "nothing");
  check("formatted with bound 0");
  s.Append("abcdef", 3);
  model += "abc";
  check("append with a limit");
  s.Set("xy");
  model = "xy";
  check("set");
  s.Set("", 0);
  model.clear();
  check("set empty");
}

// Code that writes into the buffer itself and then says how long the text is.
TEST(STRING_SUITE, SetLengthAfterWritingIntoTheBuffer) {
  ZUB_String s;
  s.Append("head:");
  char *p = (char *)s.GetHeapBuf().Resize(5 + 4 + 1, false);
  ASSERT_NE(nullptr, p);
  memcpy(p + 5, "body", 4);
  s.SetLength(9);
  EXPECT_EQ(9, s.GetLength());
  EXPECT_STREQ("head:body", s.Get());
  s.Append("!");
  EXPECT_STREQ("head:body!", s.Get());

  s.SetLength(4); // shorter: the text is cut
  EXPECT_STREQ("head", s.Get());
  EXPECT_EQ(4, s.GetLength());

  s.Get()[2] = 0; // a NUL written among the bytes still ends the text
  s.SetLength(4);
  EXPECT_EQ(2, s.GetLength());

  ZUB_String t;
  t.SetLength(0); // nothing to end: no block
  EXPECT_EQ(nullptr, t.GetHeapBuf().Get());
  t.SetLength(3); // bytes it gains are zero: the text stays empty
  EXPECT_EQ(0, t.GetLength());
  EXPECT_GE(t.GetHeapBuf().GetSize(), 4);
}

// A write through Get() without SetLength: the length is measured again.
TEST(STRING_SUITE, WriteThroughGetIsMeasuredAgain) {
  ZUB_String s;
  s.Append("abcdef");
  EXPECT_EQ(6, s.GetLength());
  s.Get()[2] = 0;
  EXPECT_EQ(2, s.GetLength());
  s.Append("X");
  EXPECT_STREQ("abX", s.Get());
  EXPECT_EQ(3, s.GetLength());
}

} // namespace
