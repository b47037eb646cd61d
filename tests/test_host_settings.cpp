// The host's settings-file reader: Windows meaning of sections, keys,
// defaults, truncation and integers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/settings.h"

namespace {

// Gives each test its own settings file on disk and reads it back through the two functions under
// test. GoogleTest builds a new fixture object per test, so SetUp, the test body and TearDown
// share one path and no test sees another's file.
class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkstemp replaces the X characters in
    // place; the real name is in it only after the call.
    char t[] = "/tmp/wendal-ini-XXXXXX";
    int fd = mkstemp(t);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = t;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any test reads it. The first section ends its lines in CRLF and the rest in LF,
    // so the expected values also prove that no carriage return is left on a value.
    std::ofstream(path_) << "top=ignored\r\n"
                            "[wendal_www]\r\n"
                            "userpass = user:secret  \r\n"
                            "PORT=9000\r\n"
                            "; port=1\r\n"
                            "quoted=\"  spaced  \"\r\n"
                            "single='x'\r\n"
                            "half=\"open\r\n"
                            "empty=\r\n"
                            "inline=5 ; not a comment\r\n"
                            "port=1\r\n"
                            "novalue\r\n"
                            "  [ Other ]  trailing\n"
                            "port=7\n"
                            "neg=-60\n"
                            "plus=+42\n"
                            "junk=12abc\n"
                            "word=abc\n"
                            "big=4294967297\n"
                            "spaces=   33\n"
                            "[WENDAL_WWW]\n"
                            "later=second section of the same name is not read\n";
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Size must be 1 to 256: the result is read as a C string from a 256-byte buffer. The '#' fill
  // means the terminating NUL has to come from the call, and the length check pins the return
  // value to the characters copied without that NUL.
  std::string get(const char *section, const char *key, const char *def, DWORD size = 256) {
    char buf[256];
    memset(buf, '#', sizeof buf);
    DWORD n = whost::profile_get_string(section, key, def, buf, size, path_.c_str());
    std::string s(buf);
    EXPECT_EQ(s.size(), n) << "returned length of " << (key ? key : "(null)");
    return s;
  }
  UINT get_int(const char *section, const char *key, int def) {
    return whost::profile_get_int(section, key, def, path_.c_str());
  }
  std::string path_;
};

} // namespace

TEST_F(Settings, Strings) {
  struct Case {
    const char *section, *key, *def, *want;
  } cases[] = {
      {"wendal_www", "userpass", "", "user:secret"}, // blanks around the value
      {"WENDAL_WWW", "UserPass", "", "user:secret"}, // names in any case
      {"wendal_www", "port", "", "9000"},            // first of two keys counts
      {"wendal_www", "quoted", "", "  spaced  "},    // one pair of quotes removed
      {"wendal_www", "single", "", "x"},
      {"wendal_www", "half", "", "\"open"},              // unmatched quote stays
      {"wendal_www", "empty", "dflt", ""},               // present but empty
      {"wendal_www", "inline", "", "5 ; not a comment"}, // no comments after values
      {"wendal_www", "absent", "fallback", "fallback"},
      {"wendal_www", "absent", "trailing   ", "trailing"}, // default's blanks dropped
      {"wendal_www", "absent", nullptr, ""},
      {"wendal_www", "novalue", "d", "d"}, // a line without "=" is no key
      {"wendal_www", "later", "d", "d"},   // only the first section counts
      {"other", "port", "", "7"},          // "[ Other ]" trimmed
      {"absent", "port", "d", "d"},
      {"wendal_www", "top", "d", "d"},    // keys before any section
      {"wendal_www", "; port", "d", "d"}, // comment lines are no keys
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    // The right side is a std::string, so this compares text, not pointers.
    EXPECT_EQ(c.want, get(c.section, c.key, c.def));
  }
}

TEST_F(Settings, TruncatesToTheBufferAndReturnsWhatWasCopied) {
  // Five bytes hold four characters and the NUL, so "user:secret" is cut to "user"; a default is
  // cut the same way below.
  EXPECT_EQ("user", get("wendal_www", "userpass", "", 5));
  EXPECT_EQ("", get("wendal_www", "userpass", "", 1));
  EXPECT_EQ("fal", get("wendal_www", "absent", "fallback", 4));
  char untouched = '#';
  // Called directly because the helper needs at least a terminator to read; with size 0 nothing
  // may be written, so one char is enough as the buffer.
  EXPECT_EQ(0u, whost::profile_get_string("wendal_www", "port", "", &untouched, 0, path_.c_str()));
  EXPECT_EQ('#', untouched);
}

TEST_F(Settings, MissingFileGivesDefaults) {
  char buf[16];
  EXPECT_EQ(3u, whost::profile_get_string("wendal_www", "port", "abc", buf, sizeof buf,
                                          "/nonexistent/dir/x.ini"));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(8808u, whost::profile_get_int("wendal_www", "port", 8808, "/nonexistent/dir/x.ini"));
  EXPECT_EQ(8808u, whost::profile_get_int("wendal_www", "port", 8808, nullptr));
}

TEST_F(Settings, ListsKeysAndSections) {
  char buf[256];
  DWORD n = whost::profile_get_string("other", nullptr, "", buf, sizeof buf, path_.c_str());
  // A null key lists the section's key names in file order, each with its NUL, then one more NUL.
  // The return value leaves out only that last one: 35 here, hence n + 1 bytes compared. The
  // explicit length keeps std::string from stopping at the first NUL.
  EXPECT_EQ(std::string("port\0neg\0plus\0junk\0word\0big\0spaces\0\0", 36),
            std::string(buf, n + 1));
  n = whost::profile_get_string(nullptr, nullptr, "", buf, sizeof buf, path_.c_str());
  // A null section lists every header, including the repeated name whose keys lookups never reach.
  EXPECT_EQ(std::string("wendal_www\0Other\0WENDAL_WWW\0\0", 29), std::string(buf, n + 1));
  n = whost::profile_get_string(nullptr, nullptr, "", buf, 8, path_.c_str());
  // The result is the size less two: 8 - 2 = 6.
  EXPECT_EQ(6u, n); // cut lists end in two NULs
  EXPECT_EQ(std::string("wendal\0\0", 8), std::string(buf, 8));
}

// The default passes through the same unsigned return type, so -1 comes back as 0xFFFFFFFF. For
// "big", 4294967297 is 2^32 + 1, which leaves 1.
TEST_F(Settings, Integers) {
  struct Case {
    const char *section, *key;
    int def;
    UINT want;
  } cases[] = {
      {"wendal_www", "port", 8808, 9000u},
      {"wendal_www", "absent", 8808, 8808u},
      {"wendal_www", "absent", -1, 0xFFFFFFFFu},
      {"wendal_www", "empty", 77, 77u},            // empty value: the default
      {"wendal_www", "inline", 0, 5u},             // digits up to the first other character
      {"other", "neg", 0, static_cast<UINT>(-60)}, // negatives wrap, read back as int: -60
      {"other", "plus", 0, 42u},
      {"other", "junk", 0, 12u},
      {"other", "word", 99, 0u}, // present but no number: 0
      {"other", "big", 0, 1u},   // wraps modulo 2^32
      {"other", "spaces", 0, 33u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.want, get_int(c.section, c.key, c.def));
  }
  EXPECT_EQ(-60, static_cast<int>(get_int("other", "neg", 0)));
}
