// stringToTypedRes and typedResToString: the attribute's first letter gives
// the stored type; only "GUID", "G_GUID" and "P_NAME" are compared whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/hostfuncs.h"
#include "plugin/trackattr.h"
#include "tests/fakehost.h"

namespace {

// What a stored value looks like, for the write table.
enum Kind { NOT_WRITABLE, BYTE, DOUBLE, FLOAT, INT, TEXT };

// For TEXT and NOT_WRITABLE rows `number` is a filler 0 that is not read, since the switch checks
// just the returned pointer there.
struct Stored {
  Kind kind;
  double number; // BYTE holds the byte 0..255; INT, DOUBLE, FLOAT the value
};

class TrackAttrTest : public ::testing::Test {
protected:
  // Fills the global function pointer from the fake host before each test body; the GUID rows of
  // ReadAsText depend on it.
  void SetUp() override {
    guidToString = reinterpret_cast<guidToString_t>(host.lookup("guidToString"));
  }
  FakeHost host{2};
};

TEST_F(TrackAttrTest, WriteFromText) {
  struct Case {
    const char *name;
    const char *text;
    Stored expected;
  };
  // The B_ rows parse a number and store 0 or 1, so "7" and "-1" both give 1, while "x" parses as
  // 0. The C_ rows keep the number modulo 256: 300 - 256 = 44 and -129 + 256 = 127. Characters
  // after a number are ignored, as in "1e3x" and "12abc".
  const Case cases[] = {
      {"B_MUTE", "7", {BYTE, 1}},
      {"B_MUTE", "x", {BYTE, 0}},
      {"B_MUTE", "0", {BYTE, 0}},
      {"B_X", "-1", {BYTE, 1}},
      {"C_X", "300", {BYTE, 44}}, // the low 8 bits
      {"C_X", "-1", {BYTE, 255}},
      {"C_X", "-129", {BYTE, 127}},
      {"D_VOL", "0.5", {DOUBLE, 0.5}},
      {"D_VOL", "1e3x", {DOUBLE, 1000}},
      {"D_VOL", "", {DOUBLE, 0}},
      {"F_X", "0.25", {FLOAT, 0.25}},
      {"I_SOLO", "-5", {INT, -5}},
      {"I_SOLO", "12abc", {INT, 12}},
      {"I", " 3", {INT, 3}},
      {"P_NAME", "a/b", {TEXT, 0}},
      {"P_NAMEX", "a", {NOT_WRITABLE, 0}},
      {"P_OTHER", "a", {NOT_WRITABLE, 0}},
      {"GUID", "{00}", {NOT_WRITABLE, 0}},
      {"G_GUID", "{00}", {NOT_WRITABLE, 0}},
      {"E_X", "1", {NOT_WRITABLE, 0}},
      {"Z", "1", {NOT_WRITABLE, 0}},
      {"b_mute", "1", {NOT_WRITABLE, 0}},
      {"d_vol", "1", {NOT_WRITABLE, 0}},
      {"", "1", {NOT_WRITABLE, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- \"" + c.text + "\"");
    // A separate array, so that TEXT rows can check for this exact pointer. A row's text must stay
    // below 64 characters to fit with its terminator.
    char text[64];
    strcpy(text, c.text);
    alignas(double) unsigned char buffer[16];
    // The fill marks bytes the call must leave alone: buffer[1] is the first byte past a one-byte
    // value, buffer[4] the first past a four-byte one.
    memset(buffer, 0xAA, sizeof(buffer));
    void *r = stringToTypedRes(c.name, text, buffer);
    switch (c.expected.kind) {
    case NOT_WRITABLE:
      EXPECT_EQ(nullptr, r);
      break;
    case TEXT:
      EXPECT_EQ((void *)text, r); // the text itself, not a copy
      break;
    case BYTE:
      // A null or foreign pointer ends the test here, because the value check below would then
      // read just the 0xAA fill.
      ASSERT_EQ((void *)buffer, r);
      EXPECT_EQ((int)c.expected.number, buffer[0]);
      EXPECT_EQ(0xAA, buffer[1]); // one byte only
      break;
    case DOUBLE: {
      ASSERT_EQ((void *)buffer, r);
      double d;
      memcpy(&d, buffer, sizeof(d));
      // Exact comparison works because 0.5, 1000 and 0 all have exact binary forms.
      EXPECT_EQ(c.expected.number, d);
      break;
    }
    case FLOAT: {
      ASSERT_EQ((void *)buffer, r);
      float f;
      memcpy(&f, buffer, sizeof(f));
      EXPECT_EQ((float)c.expected.number, f);
      EXPECT_EQ(0xAA, buffer[4]);
      break;
    }
    case INT: {
      ASSERT_EQ((void *)buffer, r);
      int i;
      memcpy(&i, buffer, sizeof(i));
      EXPECT_EQ((int)c.expected.number, i);
      EXPECT_EQ(0xAA, buffer[4]);
      break;
    }
    }
  }
}

TEST_F(TrackAttrTest, ReadAsText) {
  const int minus_five = -5;
  const double half = 0.5;
  const float quarter = 0.25f;
  const unsigned char seven = 7, b255 = 255, c200 = 200, c44 = 44;
  WendalGUID guid{};
  guid.Data1 = 0x12345678;
  guid.Data2 = 0x9ABC;
  guid.Data3 = 0xDEF0;
  guid.Data4[0] = 0x01;
  // The first two bytes of Data4 print as the fourth group and the other six as the last, so 01
  // and FF at the two ends give 0100-0000000000FF.
  guid.Data4[7] = 0xFF;
  const char *name = "Lead\tvox";
#if defined(_WIN32)
  // On this platform a nonzero B_ byte is expected to read as "1"; elsewhere it reads as its
  // unsigned decimal value.
  const char *b7 = "1", *b255_text = "1";
#else
  const char *b7 = "7", *b255_text = "255";
#endif
  struct Case {
    const char *name;
    const void *value;
    std::string expected;
  };
  const Case cases[] = {
      {"I_PEAKINFO", &minus_five, "-5"},
      {"I", &minus_five, "-5"},
      {"D_VOL", &half, "0.500000"},
      {"F_X", &quarter, "0.250000"},
      {"B_MUTE", &seven, b7},
      {"B_MUTE", &b255, b255_text},
      {"C_X", &c200, "-56"}, // a signed byte
      {"C_X", &c44, "44"},
      {"GUID", &guid, "{12345678-9ABC-DEF0-0100-0000000000FF}"},
      {"G_GUID", &guid, "{12345678-9ABC-DEF0-0100-0000000000FF}"},
      {"G_OTHER", &guid, ""},
      {"P_NAME", name, "Lead\tvox"}, // verbatim: only TRACK lines replace tabs
      {"P_OTHER", name, ""},
      {"I_PEAKINFO", nullptr, ""},
      {"P_NAME", nullptr, ""},
      {"GUID", nullptr, ""},
      {"E_X", &minus_five, ""},
      {"H_X", &minus_five, ""},
      {"i_x", &minus_five, ""},
      {"d_vol", &half, ""},
      {"p_name", name, ""},
      {"", &minus_five, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[1024];
    // Rows that expect an empty text pass only if the call writes a terminator itself; a buffer
    // left untouched would still read "stale".
    strcpy(buffer, "stale");
    typedResToString(c.value, c.name, buffer, sizeof(buffer));
    EXPECT_EQ(c.expected, buffer);
  }
}

TEST_F(TrackAttrTest, TextIsCutToTheBuffer) {
  const std::string long_name(1500, 'n');
  struct Case {
    int buffer_size;
    size_t expected_length;
  };
  // The expected length is one less than the buffer size, the last place going to the terminator;
  // a size of 1 leaves an empty text.
  const Case cases[] = {{1024, 1023}, {5, 4}, {1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.buffer_size);
    // The extra element lies just past the size passed to the call, so an overrun by one shows up
    // as a lost 'z'.
    std::vector<char> buffer((size_t)c.buffer_size + 1, 'z');
    typedResToString(long_name.c_str(), "P_NAME", buffer.data(), c.buffer_size);
    EXPECT_EQ(long_name.substr(0, c.expected_length), buffer.data());
    EXPECT_EQ('z', buffer[(size_t)c.buffer_size]); // nothing past the buffer
  }
  // Numbers are cut like names: four chars hold "-12" and the terminator.
  char small[4];
  const int big = -1234567;
  typedResToString(&big, "I_X", small, sizeof(small));
  EXPECT_STREQ("-12", small);
}

} // namespace
