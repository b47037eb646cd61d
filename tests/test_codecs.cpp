// The text codecs of WebServerBaseClass and the expiry date format. Every
// bounded codec is run with output buffers of exactly 0, 1, 2, ... bytes up
// to past the length it needs, each a heap block of that size, so that a
// write behind the buffer shows up under AddressSanitizer.
#include "tovlib/webserver.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <locale.h>
#include <memory>
#include <string>

#include "tests/fixtures/skip.h"

namespace {

typedef void (*BoundedCodec)(const char *, char *, int);

// Runs codec with an output buffer of exactly size bytes; returns the text.
std::string run_sized(BoundedCodec codec, const char *in, int size) {
  std::unique_ptr<char[]> out(new char[size]);
  if (size > 0) memset(out.get(), 'Z', (size_t)size);
  codec(in, out.get(), size);
  if (size < 1) return "(untouched)";
  const void *nul = memchr(out.get(), 0, (size_t)size);
  if (!nul) return "(no NUL)";
  return std::string(out.get());
}

// Output text for a buffer size: what fits of `full`, at most size - 1 bytes.
std::string cut(const std::string &full, int size) {
  if (size < 1) return "(untouched)";
  return full.substr(0, std::min(full.size(), (size_t)size - 1));
}

// The pieces of a URL encoding: one character or one %XX escape each.
std::vector<std::string> url_units(const std::string &encoded) {
  std::vector<std::string> units;
  for (size_t i = 0; i < encoded.size();) {
    size_t n = encoded[i] == '%' ? 3 : 1;
    units.push_back(encoded.substr(i, n));
    i += n;
  }
  return units;
}

} // namespace

// ---- url_encode -----------------------------------------------------------

TEST(UrlEncode, Cases) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"a b~c", "a%20b%7Ec"},
      {"\xE9", "%E9"},
      {"AZaz09._-", "AZaz09._-"},
      {"+/?&=%", "%2B%2F%3F%26%3D%25"},
      {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
      {"", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    const std::string full = c.out;
    EXPECT_EQ(full, run_sized(WebServerBaseClass::url_encode, c.in, 256));
    // Swept: whole pieces only, and stopped only when room fell to 4 or less.
    for (int size = 0; size <= (int)full.size() + 8; size++) {
      SCOPED_TRACE("size " + std::to_string(size));
      std::string got = run_sized(WebServerBaseClass::url_encode, c.in, size);
      if (size < 1) {
        EXPECT_EQ("(untouched)", got);
        continue;
      }
      std::string expect;
      for (const std::string &u : url_units(full)) {
        if (size - (int)expect.size() <= 4) break;
        expect += u;
      }
      EXPECT_EQ(expect, got);
      EXPECT_LT(got.size(), (size_t)size);
    }
  }
}

TEST(UrlEncode, RoomRule) {
  EXPECT_EQ("a", run_sized(WebServerBaseClass::url_encode, "ab", 5));
  EXPECT_EQ("ab", run_sized(WebServerBaseClass::url_encode, "ab", 6));
  for (int size = 1; size <= 4; size++) {
    EXPECT_EQ("", run_sized(WebServerBaseClass::url_encode, "ab", size)) << size;
  }
  // An escape is written while room is above 4, even at exactly 5.
  EXPECT_EQ("%20", run_sized(WebServerBaseClass::url_encode, "  ", 5));
  EXPECT_EQ("%20", run_sized(WebServerBaseClass::url_encode, "  ", 7));
  EXPECT_EQ("%20%20", run_sized(WebServerBaseClass::url_encode, "  ", 8));
}

// ---- url_decode -----------------------------------------------------------

TEST(UrlDecode, Cases) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"a+b%41", "a bA"}, {"%zz", "%zz"},   {"%%41", "%A"},  {"%4", "%4"},
      {"%", "%"},         {"%4g1", "%4g1"}, {"%e9", "\xE9"}, {"%41%4", "A%4"},
      {"%2", "%2"},       {"abc", "abc"},   {"", ""},        {"%7e%7E", "~~"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    const std::string full = c.out;
    EXPECT_EQ(full, run_sized(WebServerBaseClass::url_decode, c.in, 256));
    for (int size = 0; size <= (int)full.size() + 3; size++) {
      EXPECT_EQ(cut(full, size), run_sized(WebServerBaseClass::url_decode, c.in, size))
          << "size " << size;
    }
  }
}

TEST(UrlDecode, SmallBufferAndZeroByte) {
  EXPECT_EQ("ab", run_sized(WebServerBaseClass::url_decode, "abcd", 3));
  EXPECT_EQ("A", run_sized(WebServerBaseClass::url_decode, "%41%00%42", 16)); // text ends at 0
}

// ---- base64encode ---------------------------------------------------------

TEST(Base64Encode, Rfc4648Vectors) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\x80", "//6A"},
      {"\xE9", "6Q=="},
      {"\xFB\xFF", "+/8="},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.out);
    // Exactly the documented room: 4 per 3 bytes, rounded up, and the NUL.
    size_t need = (strlen(c.in) + 2) / 3 * 4 + 1;
    std::unique_ptr<char[]> out(new char[need]);
    WebServerBaseClass::base64encode(c.in, out.get());
    EXPECT_EQ(c.out, std::string(out.get()));
  }
}

// ---- base64decode ---------------------------------------------------------

TEST(Base64Decode, Cases) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zg", "f"}, // no pad characters: the same bytes
      {"Zm8=", "fo"},
      {"Zm8", "fo"},
      {"Zm9v YmFy", "foo"},    // stops at a blank
      {"Zm9v\r\nYmFy", "foo"}, // and at a line end
      {"Zm=9v", "f"},          // and at the first "="
      {"//6A", "\xFF\xFE\x80"},
      {"+/8", "\xFB\xFF"},
      {"", ""},
      {"!Zm9v", ""},
      {"dXNlcjpwYXNz", "user:pass"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    const std::string full = c.out;
    EXPECT_EQ(full, run_sized(WebServerBaseClass::base64decode, c.in, 256));
    for (int size = 0; size <= (int)full.size() + 3; size++) {
      EXPECT_EQ(cut(full, size), run_sized(WebServerBaseClass::base64decode, c.in, size))
          << "size " << size;
    }
  }
}

TEST(Base64Decode, ThreeByteBufferKeepsTwoBytes) {
  EXPECT_EQ("ab", run_sized(WebServerBaseClass::base64decode, "YWJj", 3));
  EXPECT_EQ("a", run_sized(WebServerBaseClass::base64decode, "YQBi", 16)); // zero byte ends it
}

TEST(Base64, RoundTripOfEveryByteValue) {
  std::string all;
  for (int b = 1; b < 256; b++)
    all += (char)b;
  std::unique_ptr<char[]> enc(new char[(all.size() + 2) / 3 * 4 + 1]);
  WebServerBaseClass::base64encode(all.c_str(), enc.get());
  EXPECT_EQ(all, run_sized(WebServerBaseClass::base64decode, enc.get(), (int)all.size() + 1));
}

// ---- parseAuth ------------------------------------------------------------

TEST(ParseAuth, Cases) {
  struct {
    const char *in; // null for a null pointer
    int result;
    const char *out;
  } cases[] = {
      {nullptr, 0, ""},
      {"", 0, ""},
      {"   BASIC Zm9vOmJhcg==", 1, "foo:bar"},
      {"basic    Zm9vOmJhcg==", 1, "foo:bar"},
      {"Basic Zm9v YmFy", 1, "foo"},
      {"Basic\tZm9vOmJhcg==", 0, ""},
      {"Basic", 0, ""},
      {"Basicx Zm9v", 0, ""},
      {"Digest username=\"a\"", 0, ""},
      {"\tBasic Zm9v", 0, ""}, // only spaces are skipped
      {"Basic ", 1, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    for (int size = 0; size <= (int)strlen(c.out) + 3; size++) {
      std::unique_ptr<char[]> out(new char[size]);
      if (size > 0) memset(out.get(), 'Z', (size_t)size);
      EXPECT_EQ(c.result, WebServerBaseClass::parseAuth(c.in, out.get(), size)) << size;
      if (size > 0) {
        EXPECT_EQ(cut(c.out, size), std::string(out.get())) << size;
      }
    }
  }
}

// ---- TOV_Format_RFC1123 ---------------------------------------------------

namespace {

std::string rfc1123(long long t) {
  std::unique_ptr<char[]> buf(new char[69]); // the documented room
  memset(buf.get(), 'Z', 69);
  TOV_Format_RFC1123(t, buf.get());
  return std::string(buf.get());
}

} // namespace

TEST(FormatRfc1123, Dates) {
  EXPECT_EQ("Thu, 01 Jan 1970 01:00:00 GMT", rfc1123(3600));
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", rfc1123(0));
  EXPECT_EQ("Wed, 31 Dec 1969 23:59:59 GMT", rfc1123(-1));
  EXPECT_EQ("Tue, 29 Feb 2000 00:00:00 GMT", rfc1123(951782400));
  EXPECT_EQ("Tue, 19 Jan 2038 03:14:08 GMT", rfc1123(2147483648LL)); // past 32-bit time
  EXPECT_EQ("Fri, 31 Dec 9999 23:59:59 GMT", rfc1123(253402300799LL));
}

TEST(FormatRfc1123, EveryMonthAndWeekday) {
  // The first of each month of 1970, counted in days from Thursday 1 January.
  static const int first_day[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  static const char *mons[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char *days[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  for (int m = 0; m < 12; m++) {
    std::string expect =
        std::string(days[first_day[m] % 7]) + ", 01 " + mons[m] + " 1970 12:34:56 GMT";
    EXPECT_EQ(expect, rfc1123(first_day[m] * 86400LL + 45296));
  }
}

TEST(FormatRfc1123, UnrepresentableTimeGivesEmptyText) {
  EXPECT_EQ("", rfc1123(LLONG_MAX));
  EXPECT_EQ("", rfc1123(LLONG_MIN));
}

TEST(FormatRfc1123, NamesIgnoreTheLocale) {
  const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  const char *chosen = nullptr;
  for (const char *n : names) {
    if (setlocale(LC_TIME, n)) {
      chosen = n;
      break;
    }
  }
  if (!chosen) WENDAL_SKIP("no other locale installed (de_DE.UTF-8 or fr_FR.UTF-8)");
  std::string got = rfc1123(3600);
  setlocale(LC_TIME, "C");
  EXPECT_EQ("Thu, 01 Jan 1970 01:00:00 GMT", got);
}
