// Socket-library helpers: start-up and dotted-address conversion.
#include "tovlib/util.h"

#include <gtest/gtest.h>
#include <string.h>

// Two opens without a close between them must both succeed, and each gets its own close.
TEST(SocketLib, OpenTwiceSucceedsTwiceAndBalances) {
  ASSERT_EQ(0, TOV::open_socketlib());
  ASSERT_EQ(0, TOV::open_socketlib());
  TOV::close_socketlib();
  TOV::close_socketlib();
}

TEST(IpStrToAddr, LoopbackIsNetworkByteOrder) {
  unsigned long a = TOV::ipstr_to_addr("127.0.0.1");
  // Narrowing first makes memcpy copy the low 32 bits whatever the size or byte order of unsigned
  // long. Network order puts 127 first in memory.
  unsigned int low = (unsigned int)a;
  unsigned char bytes[4];
  memcpy(bytes, &low, 4);
  EXPECT_EQ(127, bytes[0]);
  EXPECT_EQ(0, bytes[1]);
  EXPECT_EQ(0, bytes[2]);
  EXPECT_EQ(1, bytes[3]);
  // Shifting by 16 twice stays defined where unsigned long has 32 bits; a single shift by 32 would
  // not.
  EXPECT_EQ(0UL, a >> 16 >> 16); // zero-extended
}

TEST(IpStrToAddr, NotAnAddressGivesAllOnes) {
  const char *cases[] = {"localhost", "", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "10.0.0.1x"};
  for (const char *text : cases)
    EXPECT_EQ(0xffffffffUL, TOV::ipstr_to_addr(text)) << text;
}

TEST(AddrToIpStr, RoundTripsIntoSixteenChars) {
  const char *cases[] = {"127.0.0.1", "0.0.0.0", "10.1.2.3", "192.168.100.200", "255.255.255.254"};
  for (const char *text : cases) {
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    TOV::addr_to_ipstr(TOV::ipstr_to_addr(text), buf, sizeof(buf));
    EXPECT_STREQ(text, buf);
    // The copy pads: everything after the text is NUL.
    for (size_t i = strlen(text); i < sizeof(buf); i++)
      EXPECT_EQ(0, buf[i]) << text << " at " << i;
  }
}

// Fifteen characters and the terminator use the buffer exactly. The address is given as a number
// because all ones is also the result for text that is no address.
TEST(AddrToIpStr, LongestTextFillsSixteenChars) {
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  TOV::addr_to_ipstr(0xffffffffUL, buf, sizeof(buf));
  EXPECT_STREQ("255.255.255.255", buf);
}

TEST(AddrToIpStr, ShortBufferIsCutAndTerminated) {
  unsigned long a = TOV::ipstr_to_addr("192.168.100.200");
  // The text has 15 characters, so even a length of 15 drops its last digit, and a length of 1
  // leaves just the terminator. The 20-byte array keeps buf[len] readable.
  for (int len = 1; len < 16; len++) {
    char buf[20];
    memset(buf, 'x', sizeof(buf));
    TOV::addr_to_ipstr(a, buf, len);
    EXPECT_EQ((size_t)len - 1, strlen(buf)) << len;
    EXPECT_EQ(0, strncmp(buf, "192.168.100.200", (size_t)len - 1)) << len;
    EXPECT_EQ('x', buf[len]) << "wrote past the buffer of " << len;
  }
  // With length 0 there is no room even for a terminator, so nothing may be written.
  char untouched = 'x';
  TOV::addr_to_ipstr(a, &untouched, 0);
  EXPECT_EQ('x', untouched);
}

TEST(AddrToIpStr, UsesOnlyTheLow32Bits) {
  unsigned long a = TOV::ipstr_to_addr("10.0.0.7");
  // Sets bits above the low 32 where unsigned long has them; elsewhere the test is a plain
  // conversion.
  if (sizeof(unsigned long) > 4) a |= (0xabcdUL << 16) << 16;
  char buf[16];
  TOV::addr_to_ipstr(a, buf, sizeof(buf));
  EXPECT_STREQ("10.0.0.7", buf);
}

// The machine's name fits its buffer; a buffer too small for it still holds
// a text (the name cut, or nothing), never unterminated bytes.
TEST(LocalHostName, IsATextInAnyBuffer) {
  char name[256];
  ASSERT_EQ(0, TOV::local_host_name(name, sizeof(name)));
  EXPECT_GT(strlen(name), 0u);
  for (int size : {1, 2, 3}) {
    SCOPED_TRACE(size);
    char small[4] = {'x', 'x', 'x', 'x'};
    TOV::local_host_name(small, size);
    // strnlen stops at 4, so a missing terminator fails the check instead of reading past the
    // array.
    EXPECT_LT(strnlen(small, 4), (size_t)size);
  }
  EXPECT_EQ(-1, TOV::local_host_name(nullptr, 16));
}
